#include "connect_harness.h"
#include "gui_model_fixture.h"
#include "scenes/scene_connection.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <variant>

using vndsp::connect::AbstractVnpConnect;
using vndsp::connect::FtdiConnect;

using ConnectHarnessTest = GuiModelTest;

// Screens reach the connection through the singleton or the scenes' seam; the
// harness must be both for as long as it lives, and leave neither behind.
TEST_F(ConnectHarnessTest, StandsInForTheSingletonWhileItLives)
{
    {
        ConnectHarness harness;
        EXPECT_EQ(FtdiConnect::instance(), &harness);
        EXPECT_EQ(sceneConnection(), &harness);
        EXPECT_FALSE(harness.isConnected());
    }
    // What instance() would now create is a real connection, which a test
    // must not start: only the seam is checked here.
    ConnectHarness next;
    EXPECT_EQ(FtdiConnect::instance(), &next);
}

TEST_F(ConnectHarnessTest, CatalogueProductStateAndCommands)
{
    ConnectHarness harness;
    QSignalSpy connected(&harness, &AbstractVnpConnect::connected);
    QSignalSpy states(&harness, &AbstractVnpConnect::stateChanged);

    // Commands before a connection are dropped, as on a device.
    harness.headunitRead();
    EXPECT_TRUE(harness.takeCommands().empty());

    ASSERT_TRUE(harness.connectProduct(0x2019));
    EXPECT_EQ(harness.productFlags(), 0x180DFu);
    ASSERT_NE(harness.busName(), nullptr);
    EXPECT_STREQ((*harness.busName())[0].data(), "MOST150");
    EXPECT_EQ(harness.productInfo()->productId, 0x2019);
    EXPECT_EQ(connected.size(), 1);
    EXPECT_EQ(harness.state(), AbstractVnpConnect::Connected);
    ASSERT_EQ(states.size(), 1);
    EXPECT_EQ(states[0][0].value<AbstractVnpConnect::State>(), AbstractVnpConnect::Connected);

    harness.dspTest(DspTestOutputMonitor, 0x3);
    harness.headunitRead();
    const auto commands = harness.takeCommands();
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].type, ConnectHarness::CommandDspTest);
    EXPECT_EQ(std::get<int64_t>(commands[0].arguments[1]), 3);
    EXPECT_EQ(commands[1].type, ConnectHarness::CommandHeadunitRead);
    EXPECT_TRUE(harness.takeCommands().empty());

    harness.setFlashState(AbstractVnpConnect::FlashProgramming, 40);
    EXPECT_EQ(harness.flashStatus(), AbstractVnpConnect::FlashProgramming);
    EXPECT_FALSE(harness.factoryReset());

    harness.disconnectDevice();
    EXPECT_FALSE(harness.isConnected());
    EXPECT_EQ(connected.size(), 2);
    EXPECT_FALSE(harness.setProduct(0xFFFE));
}

TEST_F(ConnectHarnessTest, MadeUpProductAndStoredValues)
{
    ConnectHarness harness;
    harness.setProduct(0x7001, 0x10001);
    EXPECT_EQ(harness.productFlags(), 0x10001u);
    harness.setStoredConfigValue(0, std::string("mbntg5burmester"));
    EXPECT_EQ(std::get<std::string>(harness.configValue(0)), "mbntg5burmester");
    vn::Version version;
    version.major = 1;
    version.minor = 2;
    version.patch = 3;
    harness.setFirmwareVersion(version);
    EXPECT_EQ(harness.firmwareVersion(), version);
}

// The state changes under the connection's lock; a receiver connected
// directly must still be able to read the state it is told about.
TEST_F(ConnectHarnessTest, ADirectReceiverOfStateChangesReadsTheState)
{
    ConnectHarness harness;
    std::vector<AbstractVnpConnect::State> read;
    QObject::connect(
        &harness, &AbstractVnpConnect::stateChanged, &harness,
        [&](AbstractVnpConnect::State) { read.push_back(harness.state()); }, Qt::DirectConnection);
    harness.setHarnessState(AbstractVnpConnect::Connecting);
    harness.setHarnessState(AbstractVnpConnect::Connected);
    EXPECT_EQ(read, (std::vector{AbstractVnpConnect::Connecting, AbstractVnpConnect::Connected}));
}
