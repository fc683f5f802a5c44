#pragma once

#include "platform/ftdi_driver.h"

#include <string>

namespace vn::platform {

// File name of our own driver library over libftdi1, looked for next to the
// running executable, then in the folder it was built in, then along the
// normal library search path.
inline constexpr const char *defaultFtdiDriverLibrary = "libtonvale-ftd2xx.so";

// Names another driver library (a path, or a file name for the normal search);
// the tests put the simulated device there.
inline constexpr const char *ftdiDriverLibraryVariable = "TONVALE_D2XX_LIBRARY";

// The 20 functions of a driver library; null until resolved.
struct FtdiDriverFunctions
{
    FT_Write_t FT_Write = nullptr;
    FT_Read_t FT_Read = nullptr;
    FT_Open_t FT_Open = nullptr;
    FT_OpenEx_t FT_OpenEx = nullptr;
    FT_ListDevices_t FT_ListDevices = nullptr;
    FT_CreateDeviceInfoList_t FT_CreateDeviceInfoList = nullptr;
    FT_GetDeviceInfoList_t FT_GetDeviceInfoList = nullptr;
    FT_Close_t FT_Close = nullptr;
    FT_ResetDevice_t FT_ResetDevice = nullptr;
    FT_SetBaudRate_t FT_SetBaudRate = nullptr;
    FT_SetDataCharacteristics_t FT_SetDataCharacteristics = nullptr;
    FT_SetFlowControl_t FT_SetFlowControl = nullptr;
    FT_SetBreakOff_t FT_SetBreakOff = nullptr;
    FT_Purge_t FT_Purge = nullptr;
    FT_SetTimeouts_t FT_SetTimeouts = nullptr;
    FT_GetQueueStatus_t FT_GetQueueStatus = nullptr;
    FT_GetStatus_t FT_GetStatus = nullptr;
    FT_GetModemStatus_t FT_GetModemStatus = nullptr;
    FT_SetEventNotification_t FT_SetEventNotification = nullptr;
    FT_GetDeviceInfo_t FT_GetDeviceInfo = nullptr;
};

// The driver table: the 20 functions resolved by name from a driver library
// loaded at run time. A library lacking any of them counts as not loaded, and
// then every pointer is null. Loading the same library again only raises the
// loader's reference count; the library stays mapped once loaded, because a
// driver may keep threads or callbacks of its own beyond its last handle.
class FtdiDriver : public FtdiDriverFunctions
{
public:
    // Loads the library named by TONVALE_D2XX_LIBRARY when that is set and not
    // empty, else the default driver library.
    FtdiDriver();
    ~FtdiDriver();

    FtdiDriver(const FtdiDriver &) = delete;
    FtdiDriver &operator=(const FtdiDriver &) = delete;

    bool isLoaded() const { return m_module != nullptr; }
    // Why loading failed (the loader's message or the missing name); empty when loaded.
    const std::string &errorText() const { return m_error; }

private:
    void load(const std::string &library);
    bool resolveAll();

    void *m_module = nullptr;
    std::string m_error;
};

} // namespace vn::platform
