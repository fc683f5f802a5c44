#include "protocol/io_device.h"

#include <atomic>
#include <mutex>

namespace vn {

struct IODevice::Private
{
    std::mutex mutex; // guards handler
    EventHandler handler;
    std::atomic<bool> open{false};
    std::atomic<uint32_t> errorFlags{0};
};

IODevice::IODevice()
    : d(std::make_unique<Private>())
{}

IODevice::~IODevice() = default;

bool IODevice::open()
{
    setOpen(true);
    return true;
}

bool IODevice::close()
{
    setOpen(false);
    return true;
}

bool IODevice::isOpen() const
{
    return d->open.load();
}

void IODevice::setOpen(bool open)
{
    d->open.store(open);
}

void IODevice::setEventHandler(EventHandler handler)
{
    std::lock_guard lock(d->mutex);
    d->handler = std::move(handler);
}

void IODevice::emitEvent(IODeviceEvent event)
{
    if (!isOpen())
        return;
    // Called on the I/O thread while the owner may replace the handler: call a
    // copy outside the lock so a handler that installs another cannot deadlock.
    EventHandler handler;
    {
        std::lock_guard lock(d->mutex);
        handler = d->handler;
    }
    if (handler)
        handler(event);
}

void IODevice::setErrorFlag(ErrorFlag flag)
{
    const uint32_t before = d->errorFlags.fetch_or(flag);
    if ((before & flag) == 0)
        emitEvent(Error);
}

uint32_t IODevice::unsentBytes() const
{
    return 0;
}

uint32_t IODevice::errorFlags() const
{
    return d->errorFlags.load();
}

} // namespace vn
