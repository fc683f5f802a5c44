#pragma once

// The simulated device behind the FTDI driver table: a shared library that
// exports the 20 driver functions over the simulated devices plugged into one
// bus per process, so the application's whole path from device search to
// device write can run in tests (TONVALE_D2XX_LIBRARY=<kSimDeviceDriverPath>).
// Enumeration lists the plugged devices in the order they were added, each
// with its identity's USB serial number and description.
//
// Besides the driver functions the library exports two control entry points:
// kSimDeviceInstanceSymbol returns the first device (plugged in from the
// start), kSimDeviceBusSymbol the bus, through which a test adds, plugs and
// unplugs further devices. A test configures each device and inspects its
// logs through its pointer, which stays valid while the library is loaded.
// Do not replace a device's event handler: the library signals the driver's
// event notifier through it.

#include "simulated_device.h"

#include <dlfcn.h>

#include <string>

namespace vn::test {

inline constexpr const char *kSimDeviceInstanceSymbol = "tonvale_simdevice_instance";
using SimDeviceInstanceFn = SimulatedDevice *(*)();

// The devices behind the driver. Unplugging one closes its handle's device:
// every later driver call on the handle fails as on a removed device, and
// it leaves the enumeration. Plugging it in again powers it up afresh (its
// link state and rate restart; identity and settings stay).
class SimDeviceBus
{
public:
    // A new device, plugged in, with the default identity; flags are the
    // enumeration's node flags besides "opened", which the driver keeps.
    virtual SimulatedDevice *addDevice(uint32_t flags = 0) = 0;
    virtual void setPlugged(SimulatedDevice *device, bool plugged) = 0;
    virtual bool isPlugged(const SimulatedDevice *device) const = 0;
    // Back to the first device alone, plugged in and reset; the others are
    // unplugged and reused by later addDevice calls.
    virtual void reset() = 0;

protected:
    ~SimDeviceBus() = default;
};

inline constexpr const char *kSimDeviceBusSymbol = "tonvale_simdevice_bus";
using SimDeviceBusFn = SimDeviceBus *(*)();

#ifdef TONVALE_SIMDEVICE_D2XX_LIBRARY
// Where the build put the library; targets that link tv_simdevice_driver get it.
inline constexpr const char *kSimDeviceDriverPath = TONVALE_SIMDEVICE_D2XX_LIBRARY;
#endif

// Loads the library (it stays loaded while the object lives) and finds its device.
class SimDeviceDriverLibrary
{
public:
    explicit SimDeviceDriverLibrary(const std::string &path)
        : m_handle(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL))
    {
        if (m_handle == nullptr)
            return;
        if (auto instance = reinterpret_cast<SimDeviceInstanceFn>(symbol(kSimDeviceInstanceSymbol)))
            m_device = instance();
        if (auto bus = reinterpret_cast<SimDeviceBusFn>(symbol(kSimDeviceBusSymbol)))
            m_bus = bus();
    }
    ~SimDeviceDriverLibrary()
    {
        if (m_handle != nullptr)
            dlclose(m_handle);
    }
    SimDeviceDriverLibrary(const SimDeviceDriverLibrary &) = delete;
    SimDeviceDriverLibrary &operator=(const SimDeviceDriverLibrary &) = delete;

    bool isLoaded() const { return m_device != nullptr; }
    // Null when the library did not load.
    SimulatedDevice *device() const { return m_device; }
    SimDeviceBus *bus() const { return m_bus; }
    void *symbol(const char *name) const { return m_handle != nullptr ? dlsym(m_handle, name) : nullptr; }

private:
    void *m_handle = nullptr;
    SimulatedDevice *m_device = nullptr;
    SimDeviceBus *m_bus = nullptr;
};

} // namespace vn::test
