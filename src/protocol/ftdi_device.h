#pragma once

#include "protocol/io_device.h"

#include <cstdint>
#include <list>
#include <memory>
#include <string>

namespace vn {

// A byte device behind an FTDI USB-serial bridge, reached through the driver
// table loaded at run time. Its "ftdi" I/O thread moves bytes between the
// driver and two 64 KiB rings, applies baud-rate changes and reports arrivals
// (DataArrived) and errors (Error, once per kind) through the event handler,
// which therefore runs on that thread. One owner thread calls the operations.
class FtdiDevice : public IODevice
{
public:
    // One device found by enumeration.
    struct DeviceInfo
    {
        int32_t index = 0; // position in the driver's list
        bool opened = false;
        bool highSpeed = false;
        uint16_t vendorId = 0;
        uint16_t productId = 0; // the USB product id (low half of id)
        uint32_t id = 0;        // vendor id above product id
        uint32_t locationId = 0;
        void *handle = nullptr; // the driver's, when it holds the device open
        std::string serialNumber;
        std::string description;
    };

    // index: the device's position in the driver's list for open(); -1 for none.
    explicit FtdiDevice(int index = -1);
    ~FtdiDevice() override;

    // Lists the devices the driver finds, in its order, into list (emptied
    // first) when one is given. Returns their number: 0 without a loadable driver.
    static int deviceList(std::list<DeviceInfo> *list);

    // Closes the device, then opens the one with the record's serial number.
    bool openBySerial(const DeviceInfo &info);

    // Open: the I/O thread applies the rate on its next pass. Closed: changes
    // nothing and returns false.
    bool setBaudRate(uint32_t rate) override;
    // The rate last applied (115200 at first); the next open uses it.
    uint32_t baudRate() const override;
    // Opens the driver device and sets up the port (115200 or the rate last
    // applied, 8N1, no flow control, both buffers purged, time-outs 0, arrival
    // notification); the first failing step leaves the device closed.
    bool open() override;
    bool close() override;
    uint32_t bytesAvailable() const override;
    uint32_t read(uint8_t *dest, uint32_t max) override;
    uint32_t writeSpace() const override;
    // Accepts the bytes whole when they fit into the transmit ring, else
    // none: a frame is never cut.
    uint32_t write(const uint8_t *bytes, uint32_t count) override;
    // The transmit ring's bytes and what the adapter still holds by the
    // line's pace (or by its own word); once the adapter failed, what it
    // held then.
    uint32_t unsentBytes() const override;

private:
    class Private;
    std::unique_ptr<Private> d;
};

} // namespace vn
