#pragma once

#include "connect/abstract_vnp_connect.h"
#include "protocol/ftdi_device.h"

namespace vndsp::connect {

// The application's connection: devices behind an FTDI USB-serial bridge,
// found by enumeration, opened by serial number and filtered by their USB
// description.
class FtdiConnect : public AbstractVnpConnect
{
    Q_OBJECT

public:
    // A product read from one FTDI device.
    struct FtdiProductInfo : ProductInfo
    {
        vn::FtdiDevice::DeviceInfo deviceInfo;
    };

    // The connection made last is the one instance() returns, until it is
    // deleted.
    FtdiConnect();
    ~FtdiConnect() override;

    // The singleton: made without a parent and initialized on first use
    // when no connection lives.
    static FtdiConnect *instance();
};

} // namespace vndsp::connect
