// The futures of the bus modules and the registration of the script pane's
// libraries.
#include "load_average.h"
#include "lua_laps.h"

#include "connect_harness.h"

#include "luabind/a2b_lib.h"
#include "luabind/library_registration.h"
#include "model/dsp_model.h"
#include "scripting/lua_state.h"

#include <QVBoxLayout>
#include <QWidget>

#include <benchmark/benchmark.h>
#include <lua.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

// --- Futures and library registration ----------------------------------------

namespace {

using Clock = std::chrono::steady_clock;
using I2cResult = vnluabind::a2b::A2bLibDriver::I2cResult;

// An A2B driver whose requests the benchmark answers.
class AnsweredA2b : public vnluabind::a2b::A2bLibDriver
{
public:
    vnluabind::SendResult sendMessage(const A2bMsgStruct &) override { return vnluabind::SendResult::Sent; }
    std::future<I2cResult> i2c(uint16_t, uint8_t, const std::vector<uint8_t> &, int) override
    {
        std::lock_guard guard(mutex);
        promises.emplace_back();
        changed.notify_all();
        return promises.back().get_future();
    }
    std::shared_ptr<vn::EventCount> requestsEnded() override { return ended; }
    void setEventHandler(EventHandler) override {}
    void setMessageHandler(MessageHandler) override {}
    void close() override {}
    vnluabind::a2b::A2bStatus status(A2bEventType, std::stop_token) override { return {}; }
    void setParam(int, bool) override {}

    // Waits for the request and takes its promise.
    std::promise<I2cResult> take()
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return !promises.empty(); });
        std::promise<I2cResult> promise = std::move(promises.front());
        promises.pop_front();
        return promise;
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::promise<I2cResult>> promises;
    // Rung by whoever answers a request.
    const std::shared_ptr<vn::EventCount> ended = std::make_shared<vn::EventCount>();
};

// When each answer was given and when its coroutine went on.
struct Resumes
{
    std::mutex mutex;
    std::condition_variable changed;
    Clock::time_point answered;
    std::vector<double> laps;
};

Resumes *resumes = nullptr;

int luaResumed(lua_State *)
{
    const Clock::time_point now = Clock::now();
    std::lock_guard guard(resumes->mutex);
    resumes->laps.push_back(std::chrono::duration<double, std::micro>(now - resumes->answered).count());
    resumes->changed.notify_all();
    return 0;
}

// From the promise's answer to the coroutine that waits on its future going
// on, on the Lua thread.
void BM_PromiseToResumedCoroutine(benchmark::State &st)
{
    constexpr int rounds = 500;
    auto driver = std::make_shared<AnsweredA2b>();
    vnlua::State state(vnlua::State::allLibraries, true);
    state.addLib(new vnluabind::a2b::A2bLib(driver)).get();
    Resumes data;
    resumes = &data;
    state.protect([](lua_State *L) {
        lua_register(L, "resumed", &luaResumed);
        luaL_dostring(L, "a2b = require 'a2b'");
    });
    for (auto _ : st) {
        for (int i = 0; i < rounds; ++i) {
            state.doString("coroutine.wrap(function() a2b.i2c(0x50, 1).wait() resumed() end)()");
            std::promise<I2cResult> promise = driver->take();
            // The coroutine has yielded once its line has ended.
            state.execute([] {}).get();
            std::unique_lock lock(data.mutex);
            data.answered = Clock::now();
            promise.set_value({1, {1, 2, 3, 4}});
            driver->ended->ring();
            data.changed.wait(lock, [&] { return data.laps.size() == static_cast<size_t>(i + 1); });
        }
    }
    std::vector<double> laps = data.laps;
    std::sort(laps.begin(), laps.end());
    st.counters["median_us"] = laps[laps.size() / 2];
    st.counters["p99_us"] = laps[laps.size() * 99 / 100];
    st.SetLabel(loadAverage());
    state.close();
    resumes = nullptr;
}
BENCHMARK(BM_PromiseToResumedCoroutine)->Iterations(1)->Unit(benchmark::kMillisecond);

// The script pane's registration of its libraries into a fresh State, over
// the connection stand-in.
void BM_InstallLibraries(benchmark::State &st)
{
    vndsp::model::DspModel::instance()->setVersion(212);
    auto harness = std::make_unique<ConnectHarness>();
    QWidget pane;
    auto *layout = new QVBoxLayout(&pane);
    vnlua::State state(vnlua::State::allLibraries, true);
    for (auto _ : st) {
        st.PauseTiming();
        state.restart();
        st.ResumeTiming();
        const int registered = vnluabind::installLibraries(state, vnluabind::scriptLibraries(layout));
        if (registered == 0)
            st.SkipWithError("no library registered");
    }
    st.SetLabel(loadAverage());
    state.close();
    harness.reset();
    delete vndsp::model::DspModel::instance();
}
BENCHMARK(BM_InstallLibraries)->Iterations(50)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    return lualaps::runWithApplication(argc, argv);
}
