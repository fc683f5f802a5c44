#pragma once

// A driver library for tests, loaded through the driver table like the real
// one (TONVALE_D2XX_LIBRARY). It holds a list of devices, records the set-up
// calls it receives, lets the test fail any one call, hands out the bytes the
// test makes the device send, keeps the bytes written to it, and signals the
// notifier it was given the way a driver signals arrivals. The test reaches
// the same state through the extra export tvFtdiTestDriverState.

#include "platform/ftdi_driver.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#ifdef TONVALE_FTDI_TEST_DRIVER
#include <dlfcn.h>

#include <stdexcept>
#endif

struct FtdiTestDriverState
{
    std::mutex mutex;
    std::condition_variable changed; // notified after every call
    // Calls other than reading, writing and status, with their arguments,
    // e.g. "FT_SetBaudRate(115200)".
    std::vector<std::string> calls;
    // The name of one call that fails with FT_IO_ERROR (empty: none fails).
    std::string failing;
    std::vector<FtDeviceListInfoNode> devices;
    std::vector<uint8_t> incoming; // sent by the device, not yet read
    std::vector<uint8_t> written;  // everything FT_Write accepted
    FtEventNotifier notifier{};
    // Whether FT_SetEventNotification promises a signal for every arrival.
    bool signalsArrivals = true;
    int statusCalls = 0;
    int readCalls = 0;
    int writeCalls = 0;

    // One device at index 0 with serial number "TV000001"; nothing recorded.
    void reset()
    {
        std::lock_guard lock(mutex);
        calls.clear();
        failing.clear();
        FtDeviceListInfoNode node{};
        node.flags = FT_FLAGS_HISPEED;
        node.type = 8;
        node.id = 0x04036014;
        node.locId = 0x0103;
        std::snprintf(node.serialNumber, sizeof node.serialNumber, "TV000001");
        std::snprintf(node.description, sizeof node.description, "Tonvale test device");
        devices = {node};
        incoming.clear();
        written.clear();
        notifier = {};
        signalsArrivals = true;
        statusCalls = readCalls = writeCalls = 0;
    }

    void setFailing(std::string call)
    {
        std::lock_guard lock(mutex);
        failing = std::move(call);
    }

    // The device sends bytes: they wait in the driver and the notifier fires,
    // unless signal is false (a driver that cannot tell).
    void deliver(const std::vector<uint8_t> &bytes, bool signal = true)
    {
        FtEventNotifier n;
        {
            std::lock_guard lock(mutex);
            incoming.insert(incoming.end(), bytes.begin(), bytes.end());
            n = notifier;
        }
        if (n.signal && signal)
            n.signal(n.context);
    }

    // Waits until the condition, checked under the lock, holds; false after
    // a generous bound.
    template <typename Condition> bool waitFor(Condition condition)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), condition);
    }

    template <typename Result> Result read(Result FtdiTestDriverState::*field)
    {
        std::lock_guard lock(mutex);
        return this->*field;
    }
};

extern "C" typedef FtdiTestDriverState *(*FtdiTestDriverStateFunction)();

#ifdef TONVALE_FTDI_TEST_DRIVER
// The test driver library's path, and its state as the loaded library sees it.
inline const char *ftdiTestDriverPath()
{
    return TONVALE_FTDI_TEST_DRIVER;
}

inline FtdiTestDriverState &ftdiTestDriver()
{
    static FtdiTestDriverState *state = [] {
        void *module = dlopen(TONVALE_FTDI_TEST_DRIVER, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        auto function =
            module ? reinterpret_cast<FtdiTestDriverStateFunction>(dlsym(module, "tvFtdiTestDriverState"))
                   : nullptr;
        if (!function)
            throw std::runtime_error("cannot load the test driver library");
        return function();
    }();
    return *state;
}
#endif
