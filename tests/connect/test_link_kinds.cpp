// A device command ends in the connected state it found: on a link to an
// unknown product or to a device in its boot loader, a parameter write, a
// head-unit read and an NVM download leave that link as it was, and the
// window's tune never goes to it. A start after a recovery link gives a
// normal one.

#include "ftdi_connect_fixture.h"

#include <QTemporaryDir>

#include <cstring>

using namespace connecttest;

namespace {

enum class Kind { UnknownProduct, Recovery };

void PrintTo(Kind kind, std::ostream *os)
{
    *os << (kind == Kind::UnknownProduct ? "unknown product" : "recovery");
}

class LinkKinds : public FtdiConnectTest, public ::testing::WithParamInterface<Kind>
{
protected:
    State linkState() const
    {
        return GetParam() == Kind::UnknownProduct ? AbstractVnpConnect::ConnectedUnknown
                                                  : AbstractVnpConnect::ConnectedRecovery;
    }

    void connectLink()
    {
        if (GetParam() == Kind::UnknownProduct) {
            prepare(sim, 0x7777, "TV007777", "Tonvale DSP");
            connection->setOption(AbstractConnect::AllowUnknownDevices, true);
            connection->start();
        } else {
            connection->startRecovery();
        }
        ASSERT_TRUE(waitForState(linkState()));
    }

    // A parameter write the device has taken, and the connection back in
    // the state the test expects.
    bool paramWritten(VNP_DSP_PARAM id, int value)
    {
        return QTest::qWaitFor(
            [&] {
                return sim->jobs().dspParams[id] == uint32_t(value) && connection->state() == linkState();
            },
            Bound);
    }
};

TEST_P(LinkKinds, CommandsLeaveTheLinkAsTheyFoundItAndTheTuneStaysOffIt)
{
    connectLink();
    const std::unique_ptr<VnpDspSettings> before = sim->dspSettings();
    const uint32_t featuresBefore = sim->jobs().dspParams[VNP_DSP_PARAM_FEATURES];
    std::atomic<int> writes{0};
    QObject::connect(
        connection, &AbstractConnect::doDspWrite, connection,
        [&](VnpDspSettings *, bool *, UINT32, UINT32, UINT64) { ++writes; }, Qt::DirectConnection);
    Recorder<AbstractVnpConnect::FileTransferStatus> transfers;
    QObject::connect(
        connection, &AbstractVnpConnect::fileTransferStatusChanged, connection,
        [&transfers](AbstractVnpConnect::FileTransferStatus status, int) { transfers.add(status); },
        Qt::DirectConnection);
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    states->clear();

    connection->writeDspParam(0x12, 77);
    ASSERT_TRUE(paramWritten(0x12, 77));

    sim->clearLogs();
    connection->headunitRead();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            for (const auto &frame : sim->receivedFrames()) {
                if (frame.command == vn::test::CmdDspGetHeadunit)
                    return connection->state() == linkState();
            }
            return false;
        },
        Bound));

    ASSERT_TRUE(connection->downloadNvmSettings(folder.filePath("area1.bin").toStdString()));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const auto seen = transfers.values();
            return !seen.empty() && seen.back() == AbstractVnpConnect::FileTransferComplete &&
                   connection->state() == linkState();
        },
        Bound));

    // Edits after them, then two more commands: the connected step that takes
    // the first of them would write the edits right after it, before it
    // takes the second.
    model->setName("Not for this device");
    model->setLoudnessLevel(DspModel::Loudness2);
    connection->writeDspParam(0x12, 78);
    connection->writeDspParam(0x12, 79);
    ASSERT_TRUE(paramWritten(0x12, 79));

    const std::vector<State> seen = seenStates();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), AbstractVnpConnect::Connected), 0);
    EXPECT_EQ(writes, 0);
    EXPECT_EQ(std::memcmp(sim->dspSettings().get(), before.get(), sizeof(VnpDspSettings)), 0);
    EXPECT_EQ(sim->jobs().dspParams[VNP_DSP_PARAM_FEATURES], featuresBefore);
    EXPECT_EQ(connection->state(), linkState());
}

INSTANTIATE_TEST_SUITE_P(Kinds, LinkKinds, ::testing::Values(Kind::UnknownProduct, Kind::Recovery));

// A recovery link, stopped, then a plain start (the Connect button's, a
// script's): the device is identified and read as a normal link, and takes
// the window's edits.
TEST_F(FtdiConnectTest, AStartAfterARecoveryLinkGivesANormalLink)
{
    connection->startRecovery();
    ASSERT_TRUE(waitForState(AbstractVnpConnect::ConnectedRecovery));
    connection->stop(false);
    states->clear();
    connection->start();
    ASSERT_TRUE(waitForState(AbstractVnpConnect::Connected));
    const std::vector<State> seen = seenStates();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), AbstractVnpConnect::ConnectingRecovery), 0);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), AbstractVnpConnect::ConnectedRecovery), 0);
    model->setName("After recovery");
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return std::string(sim->dspSettings()->name) == "After recovery"; }, Bound));
}

} // namespace
