/*
 * Exercises the platform layer's debug output and thread naming. Debug lines go to a replaceable
 * sink, to standard error when that is switched on, or to both. The sink and the switch are
 * process-wide, so each test that changes them puts the earlier value back before it ends.
 */
#include "platform/debug_output.h"
#include "platform/thread_name.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using namespace std::chrono_literals;

TEST(DebugOutput, SinkCapturesAndRestores)
{
    std::vector<std::string> got;
    auto previous = vn::platform::setDebugOutputSink([&](std::string_view s) { got.emplace_back(s); });
    vn::platform::debugOutput("one\n");
    vn::platform::debugOutput("two\n");
    // Setting a sink returns the one it replaces, so this restores the earlier sink and hands back
    // the lambda, which refers to the local vector.
    auto mine = vn::platform::setDebugOutputSink(previous);
    EXPECT_TRUE(static_cast<bool>(mine));
    EXPECT_EQ(got, (std::vector<std::string>{"one\n", "two\n"}));
}

namespace {

// Standard error while fn runs, read back from a file that stood in for it.
std::string standardErrorOf(const std::function<void()> &fn)
{
    FILE *file = std::tmpfile();
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(::fileno(file), STDERR_FILENO);
    fn();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::string text;
    // The duplicated descriptor shares its offset with the file, so after the writes it stands at
    // the end.
    std::rewind(file);
    // An int keeps a 0xFF byte distinct from EOF.
    for (int c; (c = std::fgetc(file)) != EOF;)
        text += static_cast<char>(c);
    std::fclose(file);
    return text;
}

} // namespace

TEST(DebugOutput, StandardErrorGetsLinesOnlyWhenAskedAndBytesAsHex)
{
    using namespace vn::platform;
    const bool before = debugOutputEnabled();
    const char bytes[] = "RXA: 6 bytes [\x01\x02\x7F\xC3\xA9\tok]\n";
    const std::string raw(bytes, sizeof bytes - 1);

    setDebugOutputEnabled(false);
    EXPECT_EQ(standardErrorOf([&] { debugOutput(raw); }), "");
    EXPECT_FALSE(debugOutputTaken());

    setDebugOutputEnabled(true);
    // Control and non-ASCII bytes become four characters each, 0x7F giving \x7F, while tab and
    // newline pass unchanged.
    EXPECT_EQ(standardErrorOf([&] { debugOutput(raw); }), "RXA: 6 bytes [\\x01\\x02\\x7F\\xC3\\xA9\tok]\n");
    EXPECT_TRUE(debugOutputTaken());

    // A sink still gets the line as given, whether standard error is on or not.
    std::vector<std::string> got;
    auto previous = setDebugOutputSink([&](std::string_view s) { got.emplace_back(s); });
    setDebugOutputEnabled(false);
    EXPECT_EQ(standardErrorOf([&] { debugOutput(raw); }), "");
    EXPECT_TRUE(debugOutputTaken());
    setDebugOutputSink(previous);
    EXPECT_EQ(got, std::vector<std::string>{raw});
    setDebugOutputEnabled(before);
}

TEST(ThreadName, LongNamesAreCutTo15Bytes)
{
    struct Case
    {
        std::string given;
        std::string held;
    };
    // "DspModelGenerator" has 17 bytes and loses its last two.
    for (const Case &c : {Case{"VNP", "VNP"}, Case{"DspModelGenerator", "DspModelGenerat"},
                          Case{"ConnectedDeviceButton", "ConnectedDevice"}}) {
        std::promise<std::string> name;
        // A thread of its own keeps the test runner's name unchanged.
        std::thread t([&] {
            vn::platform::setThreadName(pthread_self(), c.given);
            name.set_value(vn::platform::currentThreadName());
        });
        EXPECT_EQ(name.get_future().get(), c.held);
        t.join();
    }
}

