#include "platform/auto_reset_event.h"
#include "platform/debug_output.h"
#include "platform/thread_name.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

TEST(DebugOutput, SinkCapturesAndRestores)
{
    std::vector<std::string> got;
    auto previous = vn::platform::setDebugOutputSink([&](std::string_view s) { got.emplace_back(s); });
    vn::platform::debugOutput("one\n");
    vn::platform::debugOutput("two\n");
    auto mine = vn::platform::setDebugOutputSink(previous);
    EXPECT_TRUE(static_cast<bool>(mine));
    EXPECT_EQ(got, (std::vector<std::string>{"one\n", "two\n"}));
}

TEST(ThreadName, LongNamesAreCutTo15Bytes)
{
    struct Case
    {
        std::string given;
        std::string held;
    };
    for (const Case &c : {Case{"VNP", "VNP"}, Case{"DspModelGenerator", "DspModelGenerat"},
                          Case{"ConnectedDeviceButton", "ConnectedDevice"}}) {
        std::promise<std::string> name;
        std::thread t([&] {
            vn::platform::setThreadName(pthread_self(), c.given);
            name.set_value(vn::platform::currentThreadName());
        });
        EXPECT_EQ(name.get_future().get(), c.held);
        t.join();
    }
}

TEST(AutoResetEvent, ReleasesOneWaitThenResets)
{
    vn::platform::AutoResetEvent event;
    EXPECT_FALSE(event.wait(1ms));
    event.set();
    EXPECT_TRUE(event.wait(0ms));
    EXPECT_FALSE(event.wait(1ms)) << "the event resets itself after one wait";

    std::thread setter([&] { event.set(); });
    EXPECT_TRUE(event.wait(10s));
    setter.join();
}
