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

    FtdiConnect();
    ~FtdiConnect() override;

    // The singleton: created without a parent on first use, then initialized.
    static FtdiConnect *instance();

protected:
    // For a connection with a worker of its own (a test stand-in), which
    // takes the singleton's place through installInstance.
    explicit FtdiConnect(AbstractVnpConnectPrivate *d);
    // Makes connection what instance() returns; only before first use or
    // after the previous one was deleted.
    static void installInstance(FtdiConnect *connection);
};

} // namespace vndsp::connect
