/*
 * Checks the exact text of a trace line, then that one trace reaches the debug output as one
 * string, recorded by a sink swapped in for the call. The rest exercises the singleton base:
 * initialize() and destruction through a base pointer, and an accessor called again from inside
 * initialize(). The sink and the static instance pointer outlive a test, so whoever changes them
 * puts them back.
 */
#include "base/debug_trace.h"
#include "base/singleton_interface.h"

#include "platform/debug_output.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

namespace {

// 12:00:00.007 local time today, whatever the machine's time zone.
std::chrono::system_clock::time_point localNoonPlus7ms()
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    local.tm_hour = 12;
    local.tm_min = 0;
    local.tm_sec = 0;
    const std::time_t noon = std::mktime(&local);
    return std::chrono::system_clock::from_time_t(noon) + std::chrono::milliseconds(7);
}

} // namespace

TEST(DebugTrace, LineLayout)
{
    const auto when = localNoonPlus7ms();
    // Never dereferenced: only the value is printed, padded to sixteen upper-case digits, so
    // 0x1234abcd becomes 0x000000001234ABCD.
    const void *object = reinterpret_cast<const void *>(0x1234abcd);
    struct Case
    {
        const char *name;
        const void *object;
        std::string tag;
        std::string body;
        std::string expected;
    };
    // The space after the object's bracket is there even without a tag, while a tag ends the line
    // with no space after it.
    const std::vector<Case> cases = {
        {"empty", nullptr, "", "", "[12:00:00.007] \n"},
        {"message only", nullptr, "No speaker to copy from", "",
         "[12:00:00.007] [No speaker to copy from]\n"},
        {"body, object and tag", object, "x", "abc", "[12:00:00.007] abc[0x000000001234ABCD] [x]\n"},
        {"object without tag", object, "", "", "[12:00:00.007] [0x000000001234ABCD] \n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(debugTraceLine(when, c.object, c.tag, c.body), c.expected) << c.name;
}

TEST(DebugTrace, GoesToDebugOutputInOneCall)
{
    std::vector<std::string> lines;
    auto previous = vn::platform::setDebugOutputSink([&](std::string_view s) { lines.emplace_back(s); });
    debugTrace(nullptr, "FTDI: Opened Device!");
    // Restored before the checks: the sink refers to the local lines, and a failing ASSERT returns
    // at once.
    vn::platform::setDebugOutputSink(previous);

    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(
        std::regex_match(lines[0], std::regex(R"(\[\d\d:\d\d:\d\d\.\d\d\d\] \[FTDI: Opened Device!\]\n)")))
        << lines[0];
}

namespace {
struct Counted : SingletonInterface
{
    int *initialized;
    explicit Counted(int *n)
        : initialized(n)
    {}
    void initialize() override { ++*initialized; }
};
} // namespace

TEST(SingletonInterface, InitializeThroughInterfaceAndVirtualDestruction)
{
    int n = 0;
    SingletonInterface *s = new Counted(&n);
    s->initialize();
    EXPECT_EQ(n, 1);
    // Deleting through the base pointer is defined only because the base destructor is virtual.
    delete s;
}

namespace {
struct SelfAsking : SingletonInterface
{
    static SelfAsking *instancePointer;
    static SelfAsking *instance() { return singletonInstance(instancePointer); }
    SelfAsking *seenInInitialize = nullptr;
    int initializeCount = 0;
    void initialize() override
    {
        ++initializeCount;
        // Works only if the pointer is stored before initialize() runs; otherwise this call would
        // make a second object, and so on without end.
        seenInInitialize = instance();
    }
};
SelfAsking *SelfAsking::instancePointer = nullptr;
} // namespace

TEST(SingletonInterface, AccessorInsideInitializeGetsTheObjectBeingInitialised)
{
    SelfAsking *first = SelfAsking::instance();
    EXPECT_EQ(first->seenInInitialize, first);
    EXPECT_EQ(SelfAsking::instance(), first);
    EXPECT_EQ(first->initializeCount, 1);
    delete first;
    // Cleared so that a later instance() does not return the deleted object.
    SelfAsking::instancePointer = nullptr;
}
