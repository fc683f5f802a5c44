#pragma once

// The simulated device behind the FTDI driver table: a shared library that
// exports the 20 driver functions over one simulated device per process, so
// the application's whole path from device search to device write can run in
// tests (TONVALE_D2XX_LIBRARY=<kSimDeviceDriverPath>). Enumeration lists that
// one device with the identity's USB serial number and description.
//
// Besides the driver functions the library exports one control entry point,
// kSimDeviceInstanceSymbol, that returns its simulated device; a test
// configures the device and inspects its logs through it. The pointer stays
// valid while the library is loaded. Do not replace the device's event
// handler: the library signals the driver's event notifier through it.

#include "simulated_device.h"

#include <dlfcn.h>

#include <string>

namespace vn::test {

inline constexpr const char *kSimDeviceInstanceSymbol = "tonvale_simdevice_instance";
using SimDeviceInstanceFn = SimulatedDevice *(*)();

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
    void *symbol(const char *name) const { return m_handle != nullptr ? dlsym(m_handle, name) : nullptr; }

private:
    void *m_handle = nullptr;
    SimulatedDevice *m_device = nullptr;
};

} // namespace vn::test
