/*
 * Answers the FTDI D2XX calls in memory, from one shared state that the test reads and changes as
 * well. Set-up calls go through record(), which logs name and arguments as text and picks the
 * status; FT_Read, FT_Write and FT_GetStatus go through io(), which counts them and runs their
 * work under the lock. Both helpers then wake whoever waits on the state. The handles passed in
 * are not looked at, so data calls act on the same two byte queues whichever device was opened.
 */
#include "ftdi_test_driver.h"

#include <algorithm>
#include <cstring>

// C linkage keeps the names unmangled, so that dlsym finds them by their plain text; the
// visibility attribute exports them even where the build hides symbols by default.
#define TV_FT_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

FtdiTestDriverState &state()
{
    // Built on the first call, which the language makes safe between threads; the driver's entry
    // points and the test's pointer then share this object.
    static FtdiTestDriverState instance;
    return instance;
}

// Handles are one past the device's index, so that none is null.
FtHandle handleFor(size_t index)
{
    return reinterpret_cast<FtHandle>(index + 1);
}

// Records a set-up call under the lock and tells whether it succeeds.
FtStatus record(const std::string &name, const std::string &arguments)
{
    FtdiTestDriverState &s = state();
    FtStatus status;
    {
        // The inner scope releases the mutex before the notification, and before callers lock it
        // again: it is not recursive, so calling record() with it held would deadlock.
        std::lock_guard lock(s.mutex);
        s.calls.push_back(name + "(" + arguments + ")");
        status = s.failing == name ? FT_IO_ERROR : FT_OK;
    }
    s.changed.notify_all();
    return status;
}

// Runs one reading, writing or status call under the lock.
template <typename Body> FtStatus io(const char *name, int FtdiTestDriverState::*counter, Body body)
{
    FtdiTestDriverState &s = state();
    FtStatus status;
    {
        std::lock_guard lock(s.mutex);
        // A call made to fail still counts, but its body is skipped: nothing is taken from or
        // added to the queues.
        ++(s.*counter);
        status = s.failing == name ? FT_IO_ERROR : body(s);
    }
    s.changed.notify_all();
    return status;
}

} // namespace

TV_FT_EXPORT FtdiTestDriverState *tvFtdiTestDriverState()
{
    return &state();
}

TV_FT_EXPORT FtStatus FT_CreateDeviceInfoList(uint32_t *count)
{
    const FtStatus status = record("FT_CreateDeviceInfoList", "");
    std::lock_guard lock(state().mutex);
    *count = status == FT_OK ? uint32_t(state().devices.size()) : 0;
    return status;
}

TV_FT_EXPORT FtStatus FT_GetDeviceInfoList(FtDeviceListInfoNode *nodes, uint32_t *count)
{
    const FtStatus status = record("FT_GetDeviceInfoList", std::to_string(*count));
    if (status != FT_OK)
        return status;
    std::lock_guard lock(state().mutex);
    // On entry the count is the room in nodes, on return the number copied: room for 4 with 1
    // device listed gives 1.
    const size_t n = std::min<size_t>(*count, state().devices.size());
    std::copy_n(state().devices.begin(), n, nodes);
    *count = uint32_t(n);
    return FT_OK;
}

TV_FT_EXPORT FtStatus FT_ListDevices(void *, void *, uint32_t flags)
{
    record("FT_ListDevices", std::to_string(flags));
    return FT_INVALID_PARAMETER;
}

TV_FT_EXPORT FtStatus FT_Open(int index, FtHandle *handle)
{
    FtStatus status = record("FT_Open", std::to_string(index));
    std::lock_guard lock(state().mutex);
    // The sign is tested first, since a negative index cast to size_t would turn into a huge
    // value.
    if (status == FT_OK && (index < 0 || size_t(index) >= state().devices.size()))
        status = FT_DEVICE_NOT_FOUND;
    *handle = status == FT_OK ? handleFor(size_t(index)) : nullptr;
    return status;
}

TV_FT_EXPORT FtStatus FT_OpenEx(const void *arg, uint32_t flags, FtHandle *handle)
{
    const char *serial = static_cast<const char *>(arg);
    // The serial number becomes a string before any check, so arg must be a valid C string. With
    // duplicate serial numbers the lowest index wins below.
    FtStatus status = record("FT_OpenEx", std::string(serial) + "," + std::to_string(flags));
    *handle = nullptr;
    if (status != FT_OK)
        return status;
    std::lock_guard lock(state().mutex);
    for (size_t i = 0; i < state().devices.size(); ++i) {
        if (flags == FT_OPEN_BY_SERIAL_NUMBER && std::strcmp(state().devices[i].serialNumber, serial) == 0) {
            *handle = handleFor(i);
            return FT_OK;
        }
    }
    return FT_DEVICE_NOT_FOUND;
}

TV_FT_EXPORT FtStatus FT_Close(FtHandle)
{
    return record("FT_Close", "");
}

TV_FT_EXPORT FtStatus FT_GetDeviceInfo(FtHandle, uint32_t *, uint32_t *, char *, char *, void *)
{
    return record("FT_GetDeviceInfo", "");
}

TV_FT_EXPORT FtStatus FT_ResetDevice(FtHandle)
{
    return record("FT_ResetDevice", "");
}

TV_FT_EXPORT FtStatus FT_SetBaudRate(FtHandle, uint32_t baud)
{
    return record("FT_SetBaudRate", std::to_string(baud));
}

TV_FT_EXPORT FtStatus FT_SetDataCharacteristics(FtHandle, uint8_t wordLength, uint8_t stopBits,
                                                uint8_t parity)
{
    // std::to_string takes the bytes as integers, so a word length of 8 is logged as "8" and not
    // as a control character.
    return record("FT_SetDataCharacteristics",
                  std::to_string(wordLength) + "," + std::to_string(stopBits) + "," + std::to_string(parity));
}

TV_FT_EXPORT FtStatus FT_SetFlowControl(FtHandle, uint16_t flow, uint8_t xon, uint8_t xoff)
{
    return record("FT_SetFlowControl",
                  std::to_string(flow) + "," + std::to_string(xon) + "," + std::to_string(xoff));
}

TV_FT_EXPORT FtStatus FT_SetBreakOff(FtHandle)
{
    return record("FT_SetBreakOff", "");
}

TV_FT_EXPORT FtStatus FT_Purge(FtHandle, uint32_t mask)
{
    return record("FT_Purge", std::to_string(mask));
}

TV_FT_EXPORT FtStatus FT_SetTimeouts(FtHandle, uint32_t readTimeout, uint32_t writeTimeout)
{
    return record("FT_SetTimeouts", std::to_string(readTimeout) + "," + std::to_string(writeTimeout));
}

TV_FT_EXPORT FtStatus FT_GetQueueStatus(FtHandle, uint32_t *rxBytes)
{
    record("FT_GetQueueStatus", "");
    std::lock_guard lock(state().mutex);
    *rxBytes = uint32_t(state().incoming.size());
    return FT_OK;
}

TV_FT_EXPORT FtStatus FT_GetModemStatus(FtHandle, uint32_t *modemStatus)
{
    *modemStatus = 0;
    return record("FT_GetModemStatus", "");
}

TV_FT_EXPORT FtStatus FT_SetEventNotification(FtHandle, uint32_t mask, FtEventNotifier *notifier)
{
    const FtStatus status = record("FT_SetEventNotification", std::to_string(mask));
    if (status == FT_OK) {
        std::lock_guard lock(state().mutex);
        // Set before the copy, so that the caller's notifier and the stored one agree. A failed
        // call changes neither.
        notifier->signalsArrivals = state().signalsArrivals ? 1 : 0;
        state().notifier = *notifier;
    }
    return status;
}

TV_FT_EXPORT FtStatus FT_GetStatus(FtHandle, uint32_t *rxBytes, uint32_t *txBytes, uint32_t *eventStatus)
{
    return io("FT_GetStatus", &FtdiTestDriverState::statusCalls, [&](FtdiTestDriverState &s) {
        *rxBytes = uint32_t(s.incoming.size());
        *txBytes = 0;
        *eventStatus = 0;
        return FT_OK;
    });
}

TV_FT_EXPORT FtStatus FT_Read(FtHandle, void *buffer, uint32_t toRead, uint32_t *read)
{
    *read = 0;
    return io("FT_Read", &FtdiTestDriverState::readCalls, [&](FtdiTestDriverState &s) {
        // Never waits for more: asked for 8 bytes with 3 queued, it hands out 3 and still
        // succeeds. The rest of a longer queue keeps its order for the next read.
        const size_t n = std::min<size_t>(toRead, s.incoming.size());
        std::copy_n(s.incoming.begin(), n, static_cast<uint8_t *>(buffer));
        s.incoming.erase(s.incoming.begin(), s.incoming.begin() + long(n));
        *read = uint32_t(n);
        return FT_OK;
    });
}

TV_FT_EXPORT FtStatus FT_Write(FtHandle, const void *buffer, uint32_t toWrite, uint32_t *written)
{
    *written = 0;
    return io("FT_Write", &FtdiTestDriverState::writeCalls, [&](FtdiTestDriverState &s) {
        const auto *bytes = static_cast<const uint8_t *>(buffer);
        // Appends, so successive writes form one stream without marks between them; the whole
        // request is accepted at once.
        s.written.insert(s.written.end(), bytes, bytes + toWrite);
        *written = toWrite;
        return FT_OK;
    });
}
