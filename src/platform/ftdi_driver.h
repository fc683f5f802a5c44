#pragma once

// The FTDI driver table: the 20 functions the byte device needs of an FTDI
// driver, with our own C types, resolved by name from a shared library loaded
// at run time. The default library is ours, over libftdi1 (real hardware);
// TONVALE_D2XX_LIBRARY names another one (the simulated device in tests).
// Every function returns an FtStatus, 0 for success.

#include <cstddef>
#include <cstdint>
#include <type_traits>

extern "C" {

typedef uint32_t FtStatus;
typedef void *FtHandle;

enum : FtStatus {
    FT_OK = 0,
    FT_INVALID_HANDLE = 1,
    FT_DEVICE_NOT_FOUND = 2,
    FT_DEVICE_NOT_OPENED = 3,
    FT_IO_ERROR = 4,
    FT_INSUFFICIENT_RESOURCES = 5,
    FT_INVALID_PARAMETER = 6,
    FT_OTHER_ERROR = 18,
};

// Open flags of FT_OpenEx.
enum : uint32_t {
    FT_OPEN_BY_SERIAL_NUMBER = 1,
    FT_OPEN_BY_DESCRIPTION = 2,
};

// FT_Purge mask bits.
enum : uint32_t {
    FT_PURGE_RX = 1,
    FT_PURGE_TX = 2,
};

// FT_SetEventNotification mask bits.
enum : uint32_t {
    FT_EVENT_RXCHAR = 1,
    FT_EVENT_MODEM_STATUS = 2,
    FT_EVENT_LINE_STATUS = 4,
};

// Node flags of FT_GetDeviceInfoList.
enum : uint32_t {
    FT_FLAGS_OPENED = 1,
    FT_FLAGS_HISPEED = 2,
};

enum : uint8_t {
    FT_BITS_8 = 8,
    FT_STOP_BITS_1 = 0,
    FT_PARITY_NONE = 0,
};

enum : uint16_t {
    FT_FLOW_NONE = 0,
};

// One enumerated device, 104 bytes with fixed 32-bit fields.
struct FtDeviceListInfoNode
{
    uint32_t flags;
    uint32_t type;
    uint32_t id; // vendor id in the high half, product id in the low half
    uint32_t locId;
    char serialNumber[16];
    char description[64];
    FtHandle handle;
};
static_assert(sizeof(FtDeviceListInfoNode) == 104);
static_assert(offsetof(FtDeviceListInfoNode, serialNumber) == 16);
static_assert(offsetof(FtDeviceListInfoNode, description) == 32);
static_assert(offsetof(FtDeviceListInfoNode, handle) == 96);

// What FT_SetEventNotification is given in place of an OS event handle: the
// driver calls signal(context) whenever something of the mask happens. A
// driver that does so for every arrival, and when the device goes, sets
// signalsArrivals to 1; the caller, which hands it over as 0, then need not
// look at the device until signalled.
struct FtEventNotifier
{
    void (*signal)(void *context);
    void *context;
    uint32_t signalsArrivals;
};

typedef FtStatus (*FT_Open_t)(int index, FtHandle *handle);
typedef FtStatus (*FT_OpenEx_t)(const void *arg, uint32_t flags, FtHandle *handle);
typedef FtStatus (*FT_Close_t)(FtHandle handle);
typedef FtStatus (*FT_ListDevices_t)(void *arg1, void *arg2, uint32_t flags);
typedef FtStatus (*FT_CreateDeviceInfoList_t)(uint32_t *count);
// *count: on entry the room in nodes (the driver writes no more), on return the
// number of nodes written.
typedef FtStatus (*FT_GetDeviceInfoList_t)(FtDeviceListInfoNode *nodes, uint32_t *count);
typedef FtStatus (*FT_GetDeviceInfo_t)(FtHandle handle, uint32_t *type, uint32_t *id, char *serialNumber,
                                       char *description, void *reserved);
typedef FtStatus (*FT_Read_t)(FtHandle handle, void *buffer, uint32_t toRead, uint32_t *read);
typedef FtStatus (*FT_Write_t)(FtHandle handle, const void *buffer, uint32_t toWrite, uint32_t *written);
typedef FtStatus (*FT_ResetDevice_t)(FtHandle handle);
typedef FtStatus (*FT_SetBaudRate_t)(FtHandle handle, uint32_t baud);
typedef FtStatus (*FT_SetDataCharacteristics_t)(FtHandle handle, uint8_t wordLength, uint8_t stopBits,
                                                uint8_t parity);
typedef FtStatus (*FT_SetFlowControl_t)(FtHandle handle, uint16_t flow, uint8_t xon, uint8_t xoff);
typedef FtStatus (*FT_SetBreakOff_t)(FtHandle handle);
typedef FtStatus (*FT_Purge_t)(FtHandle handle, uint32_t mask);
typedef FtStatus (*FT_SetTimeouts_t)(FtHandle handle, uint32_t readTimeout, uint32_t writeTimeout);
typedef FtStatus (*FT_GetQueueStatus_t)(FtHandle handle, uint32_t *rxBytes);
typedef FtStatus (*FT_GetStatus_t)(FtHandle handle, uint32_t *rxBytes, uint32_t *txBytes,
                                   uint32_t *eventStatus);
typedef FtStatus (*FT_GetModemStatus_t)(FtHandle handle, uint32_t *modemStatus);
typedef FtStatus (*FT_SetEventNotification_t)(FtHandle handle, uint32_t mask, FtEventNotifier *notifier);

} // extern "C"

// The 20 function names, for code that does one thing for each: X(name) with
// name##_t its type.
#define TV_FT_FUNCTIONS(X)                                                                                   \
    X(FT_Write)                                                                                              \
    X(FT_Read)                                                                                               \
    X(FT_Open)                                                                                               \
    X(FT_OpenEx)                                                                                             \
    X(FT_ListDevices)                                                                                        \
    X(FT_CreateDeviceInfoList)                                                                               \
    X(FT_GetDeviceInfoList)                                                                                  \
    X(FT_Close)                                                                                              \
    X(FT_ResetDevice)                                                                                        \
    X(FT_SetBaudRate)                                                                                        \
    X(FT_SetDataCharacteristics)                                                                             \
    X(FT_SetFlowControl)                                                                                     \
    X(FT_SetBreakOff)                                                                                        \
    X(FT_Purge)                                                                                              \
    X(FT_SetTimeouts)                                                                                        \
    X(FT_GetQueueStatus)                                                                                     \
    X(FT_GetStatus)                                                                                          \
    X(FT_GetModemStatus)                                                                                     \
    X(FT_SetEventNotification)                                                                               \
    X(FT_GetDeviceInfo)

// A driver library's exported functions must match the table's types exactly.
#define TV_FT_SAME_TYPE(name) static_assert(std::is_same_v<decltype(&name), name##_t>);
#define TV_FT_CHECK_EXPORTS() TV_FT_FUNCTIONS(TV_FT_SAME_TYPE)
