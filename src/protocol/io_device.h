#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace vn {

// The abstract byte device the protocol client reads from and writes to. The
// FTDI device implements it over the USB-serial bridge; tests attach the
// simulated device instead.
class IODevice
{
public:
    enum IODeviceEvent : int32_t {
        DataArrived = 0,
        Error = 4,
    };

    enum ErrorFlag : uint32_t {
        ReceiveOverflow = 1,
        IoFailure = 4,
        WriteFailure = 8,
    };

    using EventHandler = std::function<void(IODeviceEvent)>;

    IODevice();
    virtual ~IODevice();

    IODevice(const IODevice &) = delete;
    IODevice &operator=(const IODevice &) = delete;

    virtual bool setBaudRate(uint32_t rate) = 0;
    virtual uint32_t baudRate() const = 0;
    virtual bool open();
    virtual bool close();
    virtual bool isOpen() const;
    virtual uint32_t bytesAvailable() const = 0;
    virtual uint32_t read(uint8_t *dest, uint32_t max) = 0;
    // Free room for writing now.
    virtual uint32_t writeSpace() const = 0;
    // Returns how many of the bytes were accepted.
    virtual uint32_t write(const uint8_t *bytes, uint32_t count) = 0;
    // Bytes accepted by write that the line has not yet taken (what a
    // transmit ring and the adapter still hold); 0 for a device that takes
    // them at once.
    virtual uint32_t unsentBytes() const;
    virtual void setEventHandler(EventHandler handler);
    // Calls the handler when the device is open and a handler is set.
    virtual void emitEvent(IODeviceEvent event);
    // Each kind of error is reported once per device object: the first time a
    // flag is set it emits Error; the flags are never cleared.
    virtual void setErrorFlag(ErrorFlag flag);

    uint32_t errorFlags() const;

protected:
    void setOpen(bool open);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace vn
