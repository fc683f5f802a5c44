#pragma once

#include "connect/abstract_vnp_connect_p.h"
#include "connect/ftdi_connect.h"

#include <QObject>

namespace vndsp::connect {

class FtdiConnectPrivate : public AbstractVnpConnectPrivate, public QObject
{
public:
    bool findDevice() override;
    int isSameDevice(ProductInfo *info) override;

private:
    bool openDevice(vn::FtdiDevice::DeviceInfo info);
    // Describes the open engine's product on info's device as currentProduct.
    void takeCurrentProduct(const vn::FtdiDevice::DeviceInfo &info);
};

} // namespace vndsp::connect
