#pragma once

// The FTDI connection against simulated devices behind the driver table: a
// fresh driver library, model and connection per test, with the worker's
// states and connected reports recorded.

#include "connect_fixture.h"

#include "connect/ftdi_connect.h"
#include "connect/ftdi_connect_p.h"
#include "model/dsp_model.h"
#include "platform/debug_output.h"
#include "platform/ftdi_driver_loader.h"
#include "sim_presets.h"
#include "simdevice_driver.h"

#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace connecttest {

// The device commands the connection tests look for among the frames the
// simulated device got.
constexpr uint16_t CmdAuthenticate = 0x000;
constexpr uint16_t CmdCanFrameSend = 0x610;
constexpr uint16_t CmdMostMsgSend = 0x621;
constexpr uint16_t CmdUdsMsgSend = 0x650;
constexpr uint16_t CmdA2bMsgSend = 0x645;

using namespace std::chrono_literals;
using vndsp::connect::AbstractConnect;
using vndsp::connect::AbstractVnpConnect;
using vndsp::connect::AbstractVnpConnectPrivate;
using vndsp::connect::FtdiConnect;
using vndsp::model::DspModel;
using State = AbstractVnpConnect::State;

constexpr int Bound = 20000;
constexpr uint16_t CmdDspParamRead = 0x718;

class TestFtdiConnect : public FtdiConnect
{
public:
    using AbstractVnpConnect::vnpPrivate;
    // How many slots the "connected" signal reaches.
    int connectedReceivers() const { return receivers(SIGNAL(connected(bool))); }
};

// Every diagnostic line, collected from any thread.
class TraceLines
{
public:
    TraceLines()
    {
        m_previous = vn::platform::setDebugOutputSink([this](std::string_view text) {
            std::lock_guard lock(m_mutex);
            m_lines.emplace_back(text);
        });
    }
    ~TraceLines() { vn::platform::setDebugOutputSink(m_previous); }
    // The last lines, for a failed test's report.
    void print(std::size_t count) const
    {
        std::lock_guard lock(m_mutex);
        for (std::size_t i = m_lines.size() > count ? m_lines.size() - count : 0; i < m_lines.size(); ++i)
            std::fprintf(stderr, "  %s", m_lines[i].c_str());
    }
    std::vector<std::string> matching(const std::string &part) const
    {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> out;
        for (const std::string &line : m_lines) {
            if (line.find(part) != std::string::npos)
                out.push_back(line);
        }
        return out;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
    vn::platform::DebugOutputSink m_previous;
};

// The values of a signal emitted on the worker, recorded under a lock there
// (a spy's list would be written and read on two threads at once).
template <typename T> class Recorder
{
public:
    Recorder() = default;
    // Records each value of a one-argument signal.
    template <typename Signal> Recorder(QObject *sender, Signal signal)
    {
        QObject::connect(
            static_cast<typename QtPrivate::FunctionPointer<Signal>::Object *>(sender), signal, sender,
            [this](T value) { add(value); }, Qt::DirectConnection);
    }
    void add(T value)
    {
        std::lock_guard lock(m_mutex);
        m_values.push_back(std::move(value));
    }
    std::vector<T> values() const
    {
        std::lock_guard lock(m_mutex);
        return m_values;
    }
    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_values.clear();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<T> m_values;
};

// Both directions of the simulated link at the rate of 230,400 baud.
constexpr uint32_t LineBytesPerSecond = 23040;

// How a bus's sends ended (sendFailed), in order.
struct BusSendFates
{
    std::mutex mutex;
    std::vector<int> told;

    void watch(vndsp::connect::QVnpBusEndpoint &endpoint, QObject *context)
    {
        QObject::connect(
            &endpoint, &vndsp::connect::QVnpBusEndpoint::sendFailed, context,
            [this](int how) {
                std::lock_guard lock(mutex);
                told.push_back(how);
            },
            Qt::DirectConnection);
    }
    std::vector<int> values()
    {
        std::lock_guard lock(mutex);
        return told;
    }
    long count(int how)
    {
        std::lock_guard lock(mutex);
        return long(std::count(told.begin(), told.end(), how));
    }
};

class FtdiConnectTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        setenv(vn::platform::ftdiDriverLibraryVariable, vn::test::kSimDeviceDriverPath, 1);
        library = std::make_unique<vn::test::SimDeviceDriverLibrary>(vn::test::kSimDeviceDriverPath);
        ASSERT_TRUE(library->isLoaded());
        ASSERT_NE(library->bus(), nullptr);
        library->bus()->reset();
        sim = library->device();
        prepare(sim, 0x2019, "TV002019", "Tonvale DSP");
        model = DspModel::instance();
        connection = new TestFtdiConnect;
        connection->initialize();
        d = connection->vnpPrivate();
        d->timings.afterConnecting = 10ms;
        d->timings.passPause = 20ms;
        states = std::make_unique<Recorder<State>>(connection, &AbstractVnpConnect::stateChanged);
        connectedSpy = std::make_unique<Recorder<bool>>(connection, &AbstractConnect::connected);
    }

    void TearDown() override
    {
        if (HasFailure())
            trace.print(80);
        // The worker records into these until it has stopped: the
        // connection goes first.
        delete connection;
        states.reset();
        connectedSpy.reset();
        EXPECT_TRUE(QTest::qWaitFor(
            [this] { return model->waitGeneratorIdle(std::chrono::steady_clock::now()); }, 30000));
        delete DspModel::instance();
        library->bus()->reset();
        unsetenv(vn::platform::ftdiDriverLibraryVariable);
    }

    // A 0x2019 device with twelve outputs whose configuration names "mbntg5".
    static void prepare(vn::test::SimulatedDevice *device, uint16_t productId, const std::string &serial,
                        const std::string &description)
    {
        vn::test::prepareTwelveOutputs(device, productId, serial, description, DspModel::FrontLeftWoofer);
        VnpDspSettings block = *device->dspSettings();
        block.channels[0][0].gain = 0x1000;
        device->setDspSettings(block);
    }

    std::vector<State> seenStates() const { return states->values(); }

    // The recorded states hold these in this order, others possibly between:
    // a state that lasts one short pause is seen however late the test looks.
    bool seenInOrder(std::initializer_list<State> wanted) const
    {
        const std::vector<State> seen = seenStates();
        auto at = seen.begin();
        for (State state : wanted) {
            at = std::find(at, seen.end(), state);
            if (at == seen.end())
                return false;
        }
        return true;
    }
    bool seenInOrder(State first, State second) const { return seenInOrder({first, second}); }

    // The worker sets a state before it tells the listeners (the recorder of
    // states among them), and holds this lock until it has told them all:
    // once the test takes it, a state it saw has reached every listener.
    bool listenersTold(int bound = Bound)
    {
        return QTest::qWaitFor(
            [&] {
                std::unique_lock told(d->stateNotifyMutex, std::try_to_lock);
                return told.owns_lock();
            },
            bound);
    }

    bool waitForState(State wanted, int bound = Bound)
    {
        return QTest::qWaitFor([&] { return connection->state() == wanted; }, bound) && listenersTold(bound);
    }

    // Waits until the recorded states hold wanted: a state the worker passes
    // within one short pause is seen however late the test looks.
    bool waitForStateSeen(State wanted, int bound = Bound)
    {
        return QTest::qWaitFor(
            [&] {
                const std::vector<State> seen = seenStates();
                return std::find(seen.begin(), seen.end(), wanted) != seen.end();
            },
            bound);
    }

    // What the simulated device received of one command.
    long countOf(uint16_t command) const
    {
        const auto frames = sim->receivedFrames();
        return long(std::count_if(frames.begin(), frames.end(),
                                  [command](const auto &f) { return f.command == command; }));
    }

    std::string nameOnDevice() const
    {
        const std::unique_ptr<VnpDspSettings> block = sim->dspSettings();
        return std::string(block->name, strnlen(block->name, VNP_DSP_NAME_SIZE));
    }

    // Bus records for the queues, numbered in their first data bytes.
    void queueCan(int count, uint8_t length = 8)
    {
        for (int i = 0; i < count; ++i) {
            CanFrameStruct frame{};
            frame.identifier = 0x100;
            frame.length = length;
            frame.data[0] = uint8_t(i >> 8);
            frame.data[1] = uint8_t(i);
            ASSERT_TRUE(d->can.send(frame));
        }
    }

    // dataBytes: 60 makes a frame of about 77 bytes on the line.
    void queueMost(int count, uint16_t dataBytes = 60)
    {
        for (int i = 0; i < count; ++i) {
            MostMsgStruct message{};
            message.fblockId = 0x22;
            message.length = dataBytes;
            message.data[0] = uint8_t(i >> 8);
            message.data[1] = uint8_t(i);
            ASSERT_TRUE(d->most.send(message));
        }
    }

    void queueA2b(int count)
    {
        for (int i = 0; i < count; ++i) {
            A2bMsgStruct message{};
            message.targetNode = 1;
            message.functionBlock = 0x22;
            message.length = 1;
            message.payload[0] = uint8_t(i);
            ASSERT_TRUE(d->a2b.send(message));
        }
    }

    int channelWrites() const
    {
        int count = 0;
        for (const auto &frame : sim->receivedFrames())
            count += frame.command == vn::test::CmdDspSetChannel ? 1 : 0;
        return count;
    }

    // Starts the worker and waits for the connected phase.
    void connectDevice()
    {
        connection->start();
        ASSERT_TRUE(waitForConnected(true));
        ASSERT_TRUE(waitForState(AbstractVnpConnect::Connected));
    }

    bool waitForConnected(bool value)
    {
        return QTest::qWaitFor(
            [&] {
                const std::vector<bool> seen = connectedSpy->values();
                return !seen.empty() && seen.back() == value;
            },
            Bound);
    }

    // Connected with the line paced in both directions, the logs cleared.
    void connectPaced()
    {
        d->timings.queueWait = std::chrono::hours(1);
        connectDevice();
        sim->setHostByteRateLimit(LineBytesPerSecond);
        sim->setByteRateLimit(LineBytesPerSecond);
        sim->clearLogs();
    }

    // Two rounds of the model thread's queue have passed: what the worker
    // handed there (the kept tune of a connection that ended) has run, and
    // the box that step posted after it.
    bool passModelQueueTwice()
    {
        bool passed = false;
        QMetaObject::invokeMethod(
            model,
            [&] {
                QMetaObject::invokeMethod(
                    model, [&] { passed = true; }, Qt::QueuedConnection);
            },
            Qt::QueuedConnection);
        return QTest::qWaitFor([&] { return passed; }, Bound);
    }

    OwnHome home;
    Dialogs::RecordingResponder prompts;
    std::unique_ptr<vn::test::SimDeviceDriverLibrary> library;
    vn::test::SimulatedDevice *sim = nullptr;
    DspModel *model = nullptr;
    TestFtdiConnect *connection = nullptr;
    AbstractVnpConnectPrivate *d = nullptr;
    std::unique_ptr<Recorder<State>> states;
    std::unique_ptr<Recorder<bool>> connectedSpy;
    TraceLines trace;
};

} // namespace connecttest
