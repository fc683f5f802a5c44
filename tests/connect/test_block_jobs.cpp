// A settings job the worker stopped waiting for may still be running in the
// engine: what it sends stays what it was given, whatever the worker
// converts into the connection's block meanwhile.

#include "ftdi_connect_fixture.h"
#include "gtest_wait.h"
#include "model/dsp_converter.h"
#include "model/master_model.h"

#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

using namespace connecttest;
using vn::test::SimMdiFrame;

namespace {

constexpr uint16_t CmdSetApp = 0x704;
constexpr uint16_t CmdSetChannel = 0x700;

bool isNameFrame(const SimMdiFrame &frame, const std::string &name)
{
    if (frame.command != CmdSetApp || frame.payload.empty())
        return false;
    const std::string text(frame.payload.begin() + 1, frame.payload.end());
    return text.find(name) != std::string::npos;
}

// The master record of a preset: the preset, channel 0, then the gain.
bool isMasterFrame(const vn::test::SimulatedDevice::ReceivedFrame &frame, int preset)
{
    return frame.command == CmdSetChannel && frame.payload.size() >= 2 && frame.payload[0] == preset &&
           frame.payload[1] == 0;
}

// Holds the device's answer to one name record until released, for at most
// a bound the engine's own reply time-out (1 s) leaves room for. The device
// answers through the hook under its own lock, so taking the hook away waits
// for an answer being held.
class HeldAnswer
{
public:
    HeldAnswer(vn::test::SimulatedDevice *sim, std::string name)
        : m_sim(sim)
    {
        sim->setDspReplyHook([this, name](const SimMdiFrame &request, std::vector<SimMdiFrame> &) {
            if (!isNameFrame(request, name))
                return;
            std::unique_lock lock(m_mutex);
            m_holding = true;
            m_changed.notify_all();
            m_inTime = m_changed.wait_for(lock, std::chrono::milliseconds(700), [this] { return m_released; });
            m_holding = false;
        });
    }
    ~HeldAnswer() { m_sim->setDspReplyHook({}); }
    // Serves the test thread's events meanwhile: the model is converted
    // there for the write that brings the held record.
    bool waitHeld()
    {
        return QTest::qWaitFor(
            [this] {
                std::lock_guard lock(m_mutex);
                return m_holding;
            },
            Bound);
    }
    void release()
    {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }
    // False when the answer went out at the bound, not at the release.
    bool releasedInTime()
    {
        std::lock_guard lock(m_mutex);
        return m_inTime;
    }

private:
    vn::test::SimulatedDevice *m_sim;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_holding = false;
    bool m_released = false;
    bool m_inTime = false;
};

// The user opens a tune; the worker gives up waiting for its write, which
// goes on in the engine, and the user's next edit is converted while it
// does. The opened tune's master gain is what its write sends, and the edit
// follows in a write of its own.
TEST_F(FtdiConnectTest, AWriteTheWorkerGaveUpOnSendsTheTuneItWasGiven)
{
    // The worker gives every write up at once; the engine still ends each.
    d->timings.dspTransfer = std::chrono::milliseconds(1);
    connectDevice();
    const int preset = model->profile();
    vndsp::model::MasterModel *master = model->master(preset);
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString tune = folder.filePath("opened.rax");

    // The tune to open, and the record its -5 dB makes on the wire.
    master->setGainDb(-5);
    model->setName("Opened");
    WAIT_TRUE_FOR(std::string(sim->dspSettings()->name) == "Opened", Bound);
    const auto masterRecords = [this, preset] {
        std::vector<std::vector<uint8_t>> records;
        for (const auto &frame : sim->receivedFrames())
            if (isMasterFrame(frame, preset))
                records.push_back(frame.payload);
        return records;
    };
    WAIT_TRUE_FOR(!masterRecords().empty(), Bound);
    const std::vector<uint8_t> minus5 = masterRecords().back();
    ASSERT_TRUE(model->saveAs(tune, false, 0));

    bool decided = false;
    for (int attempt = 0; attempt < 3 && !decided; ++attempt) {
        SCOPED_TRACE(attempt);
        master->setGainDb(-1);
        model->setName("Before");
        WAIT_TRUE_FOR(std::string(sim->dspSettings()->name) == "Before", Bound);
        WAIT_TRUE_FOR(masterRecords().back() != minus5, Bound);

        HeldAnswer held(sim, "Opened");
        sim->clearLogs();
        ASSERT_EQ(model->load(tune, 0, false), 0);
        ASSERT_TRUE(held.waitHeld());
        // The write of the tune waits for its first answer; the worker has
        // given it up and takes the edit, which it converts at once.
        states->clear();
        master->setGainDb(-7);
        WAIT_TRUE_FOR(
            [this] {
                const auto seen = seenStates();
                return std::count(seen.begin(), seen.end(), AbstractVnpConnect::Synchronizing) >= 1;
            }(),
            Bound);
        held.release();
        // The tune's write and then the edit's own each send the master.
        WAIT_TRUE_FOR(masterRecords().size() >= 2, Bound);
        if (!held.releasedInTime())
            continue; // the engine gave the held answer up itself: try again
        decided = true;
        const auto records = masterRecords();
        EXPECT_EQ(records.front(), minus5) << "the opened tune's write sent the later edit's gain";
        EXPECT_NE(records.back(), minus5);
        EXPECT_EQ(records.size(), 2u);
        WAIT_TRUE_FOR(std::string(sim->dspSettings()->name) == "Opened", Bound);
    }
    EXPECT_TRUE(decided) << "the held answer outlasted its bound in every attempt";
}


// Opens one after the other, as a script does: the worker converts the
// last open's tune as the next open begins. It never converts the model
// while a tune is being read: the device never gets the half-read tune (the
// reset's name or 0 dB master), and it ends with the tune opened.
TEST_F(FtdiConnectTest, OpensInARowNeverSendAHalfReadTune)
{
    connectDevice();
    const int preset = model->profile();
    // What an empty tune's master of 0 dB sends.
    const uint16_t resetGain = uint16_t(d->modelConverter()->encodeGain(0.0));
    vndsp::model::MasterModel *master = model->master(preset);
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString tune = folder.filePath("opened.rax");
    master->setGainDb(-30);
    model->setName("Opened");
    const uint16_t tuneGain = uint16_t(d->modelConverter()->encodeGain(-30));
    WAIT_TRUE_FOR(sim->dspSettings()->presets[preset].masterGain == tuneGain, Bound);
    ASSERT_TRUE(model->saveAs(tune, false, 0));
    model->setName("Before");
    WAIT_TRUE_FOR(std::string(sim->dspSettings()->name) == "Before", Bound);

    master->setGainDb(-12);
    sim->clearLogs();
    for (int round = 0; round < 40; ++round) {
        ASSERT_EQ(model->load(tune, 0, false), 0);
        if (round % 8 == 0)
            QTest::qWait(20);
    }
    model->setName("Done");
    WAIT_TRUE_FOR(std::string(sim->dspSettings()->name) == "Done" &&
                      sim->dspSettings()->presets[preset].masterGain == tuneGain,
                  Bound);
    for (const auto &frame : sim->receivedFrames()) {
        if (frame.command == CmdSetApp && frame.payload.size() > 1 && frame.payload[0] == 1) {
            const std::string name(reinterpret_cast<const char *>(frame.payload.data() + 1));
            EXPECT_TRUE(name == "Opened" || name == "Done") << name;
        }
        if (isMasterFrame(frame, preset) && frame.payload.size() >= 4) {
            EXPECT_NE(frame.payload[2] << 8 | frame.payload[3], resetGain);
        }
    }
}

} // namespace
