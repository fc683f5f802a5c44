/*
 * Checks how FtdiDriver picks a driver library, when it refuses one and what its FT_ functions
 * answer. The library comes from an environment variable, so each test sets up a DriverVariable
 * before it constructs an FtdiDriver: a value names the library, and no value selects the default
 * driver. One test loads a test driver whose state records the calls made to it. Those on the
 * default driver allow for machines with and without devices.
 */
#include "platform/ftdi_driver_loader.h"

#include "ftdi_test_driver.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

using vn::platform::FtdiDriver;

namespace {

// Sets TONVALE_D2XX_LIBRARY (or removes it) for one test and restores it.
class DriverVariable
{
public:
    explicit DriverVariable(std::optional<std::string> value)
    {
        // Copied into a string because the setenv below may invalidate the pointer that getenv
        // returned.
        if (const char *old = std::getenv(vn::platform::ftdiDriverLibraryVariable))
            m_old = old;
        if (value)
            setenv(vn::platform::ftdiDriverLibraryVariable, value->c_str(), 1);
        else
            unsetenv(vn::platform::ftdiDriverLibraryVariable);
    }
    // Tests declare this object before their drivers, so the old value comes back after the
    // drivers are gone.
    ~DriverVariable()
    {
        if (m_old)
            setenv(vn::platform::ftdiDriverLibraryVariable, m_old->c_str(), 1);
        else
            unsetenv(vn::platform::ftdiDriverLibraryVariable);
    }

private:
    // Empty means that the variable was not set, which is not the same as set to an empty text.
    std::optional<std::string> m_old;
};

} // namespace

TEST(FtdiDriverLoader, UnusableLibrariesCountAsNotLoaded)
{
    struct Case
    {
        const char *library;
        const char *why;
    };
    // A real library without the driver functions is refused as a whole.
    for (const Case &c :
         {Case{"/nonexistent/libnothing.so", "nothing"}, Case{"libz.so.1", "lacks FT_Write"}}) {
        // Made anew in each round, so one case's value is undone before the next begins.
        DriverVariable variable{std::string(c.library)};
        FtdiDriver driver;
        EXPECT_FALSE(driver.isLoaded()) << c.library;
        EXPECT_NE(driver.errorText().find(c.why), std::string::npos) << driver.errorText();
        // The pointers stay null even for libz, which can be loaded but has no such functions; no
        // half-filled table is left to call.
        EXPECT_EQ(driver.FT_Write, nullptr);
        EXPECT_EQ(driver.FT_GetDeviceInfo, nullptr);
    }
}

TEST(FtdiDriverLoader, VariableNamesTheDriverAndLoadsShareOneLibrary)
{
    DriverVariable variable{std::string(ftdiTestDriverPath())};
    FtdiTestDriverState &state = ftdiTestDriver();
    // Clears earlier records, so that the list of calls at the end holds what this test did.
    state.reset();

    FtdiDriver first;
    ASSERT_TRUE(first.isLoaded()) << first.errorText();
    EXPECT_TRUE(first.errorText().empty());
    FtdiDriver second;
    ASSERT_TRUE(second.isLoaded());
    // Equal addresses show that both objects use one loaded library.
    EXPECT_EQ(first.FT_Open, second.FT_Open);

    uint32_t count = 0;
    EXPECT_EQ(second.FT_CreateDeviceInfoList(&count), FT_OK);
    EXPECT_EQ(count, 1u);
    // The single entry also shows that loading the library twice made no recorded call.
    EXPECT_EQ(state.read(&FtdiTestDriverState::calls), std::vector<std::string>{"FT_CreateDeviceInfoList()"});
}

TEST(FtdiDriverLoader, DefaultDriverEnumeratesWithoutError)
{
    DriverVariable variable(std::nullopt);
    FtdiDriver driver;
    ASSERT_TRUE(driver.isLoaded()) << driver.errorText();

    // Starts at a value that the call must overwrite; where there is no USB bus, an untouched 99
    // would fail below.
    uint32_t count = 99;
    ASSERT_EQ(driver.FT_CreateDeviceInfoList(&count), FT_OK);
    if (!std::filesystem::exists("/dev/bus/usb")) {
        EXPECT_EQ(count, 0u) << "no USB bus here, so no device";
    }
    // One node more than needed, so the array is not empty when count is 0. listed goes in as the
    // capacity and comes back as the number filled: with no device, 1 becomes 0.
    std::vector<FtDeviceListInfoNode> nodes(count + 1);
    uint32_t listed = uint32_t(nodes.size());
    EXPECT_EQ(driver.FT_GetDeviceInfoList(nodes.data(), &listed), FT_OK);
    EXPECT_EQ(listed, count);

    // Any non-null value will do: the check for null below then proves that the failed open
    // cleared it.
    FtHandle handle = &driver;
    // With a device present, index 0 would open real hardware, so this part runs only without one.
    if (count == 0) {
        EXPECT_EQ(driver.FT_Open(0, &handle), FT_DEVICE_NOT_FOUND);
        EXPECT_EQ(handle, nullptr);
    }
    EXPECT_EQ(driver.FT_OpenEx("no such serial", FT_OPEN_BY_SERIAL_NUMBER, &handle), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(driver.FT_OpenEx("", 4, &handle), FT_INVALID_PARAMETER) << "opening by location is not offered";
}

TEST(FtdiDriverLoader, DefaultDriverRefusesANullHandle)
{
    DriverVariable variable(std::nullopt);
    FtdiDriver driver;
    ASSERT_TRUE(driver.isLoaded()) << driver.errorText();
    uint32_t a = 0, b = 0, c = 0;
    uint8_t byte = 0;
    // The pointers to a, b, c and byte are valid, so for status, read and write the handle is the
    // one bad argument. Braced lists are evaluated in order, so the index printed on failure
    // counts these rows from 0: call 0 is FT_Close and call 9 is FT_Write.
    const FtStatus results[] = {
        driver.FT_Close(nullptr),
        driver.FT_SetBaudRate(nullptr, 115200),
        driver.FT_SetDataCharacteristics(nullptr, FT_BITS_8, FT_STOP_BITS_1, FT_PARITY_NONE),
        driver.FT_SetFlowControl(nullptr, FT_FLOW_NONE, 0, 0),
        driver.FT_Purge(nullptr, FT_PURGE_RX | FT_PURGE_TX),
        driver.FT_SetTimeouts(nullptr, 0, 0),
        driver.FT_SetEventNotification(nullptr, 7, nullptr),
        driver.FT_GetStatus(nullptr, &a, &b, &c),
        driver.FT_Read(nullptr, &byte, 1, &a),
        driver.FT_Write(nullptr, &byte, 1, &a),
    };
    for (size_t i = 0; i < std::size(results); ++i)
        EXPECT_EQ(results[i], FT_INVALID_HANDLE) << "call " << i;
}
