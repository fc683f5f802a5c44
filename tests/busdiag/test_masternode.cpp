// The master-node controller opens and closes the device's bus interfaces
// through the connection's endpoints and announces a confirmed opening.

#include "busdiag/busdiag_timings.h"
#include "busdiag/masternode.h"
#include "connect/bus_devices.h"
#include "connect_harness.h"
#include "fake_bus_engine.h"
#include "gtest_wait.h"
#include "gui_model_fixture.h"
#include "sim_client.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using vndsp::masternode::Masternode;

namespace {

// The controller's threads waiting for a bus switch, by the name they carry.
int switchWaits()
{
    int count = 0;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name == "bus switch wait")
            ++count;
    }
    return count;
}

class MasternodeTest : public GuiModelTest
{
protected:
    void SetUp() override
    {
        GuiModelTest::SetUp();
        harness = std::make_unique<ConnectHarness>();
        masternode = Masternode::instance();
        spy = std::make_unique<QSignalSpy>(masternode, &Masternode::enableCommunication);
        savedTimings = busDiagTimings();
    }
    void TearDown() override
    {
        for (vndsp::connect::QVnpBusEndpoint *endpoint : endpoints())
            endpoint->setEngine(nullptr);
        busDiagTimings() = savedTimings;
        spy.reset();
        delete masternode;
        harness.reset();
        GuiModelTest::TearDown();
    }

    std::vector<vndsp::connect::QVnpBusEndpoint *> endpoints() const
    {
        return {harness->mostDevice()->endpoint(), harness->a2bDevice()->endpoint(),
                harness->canDevice()->endpoint()};
    }
    // The fake on the MOST and CAN endpoints; A2B stays without an engine.
    void attachFake()
    {
        harness->mostDevice()->endpoint()->setEngine(&engine);
        harness->canDevice()->endpoint()->setEngine(&engine);
    }
    // The buses that were announced, in order.
    std::vector<int> announced() const
    {
        std::vector<int> buses;
        for (const QList<QVariant> &args : *spy)
            buses.push_back(args.at(0).value<Masternode::Communication>());
        return buses;
    }

    // Asks for the opening and waits for how it ended; NoBus when it ended
    // in nothing.
    Masternode::Opening enable(Masternode::Communication comm)
    {
        QSignalSpy ended(masternode, &Masternode::openingEnded);
        masternode->enable(comm);
        const bool bus = comm >= Masternode::Most && comm <= Masternode::Can;
        if (ended.isEmpty() && (!bus || !ended.wait(20000)))
            return Masternode::Opening::NoBus;
        return ended.at(0).at(1).value<Masternode::Opening>();
    }

    std::unique_ptr<ConnectHarness> harness;
    Masternode *masternode = nullptr;
    std::unique_ptr<QSignalSpy> spy;
    FakeBusEngine engine;
    BusDiagTimings savedTimings;
};

TEST_F(MasternodeTest, EnableOpensCanAtItsRateAndAnnouncesTheAcceptedOpening)
{
    attachFake();
    engine.setAutoAnswer(0);
    EXPECT_EQ(enable(Masternode::Can), Masternode::Opening::Opened);
    const auto calls = engine.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].name, "canOpen");
    EXPECT_EQ(calls[0].args, std::vector<int>{500000});
    EXPECT_EQ(announced(), std::vector<int>{Masternode::Can});

    engine.setAutoAnswer(-1);
    EXPECT_EQ(enable(Masternode::Can), Masternode::Opening::Refused);
    EXPECT_EQ(engine.calls().size(), 2u);
    // The engine's answer when its link to the device is gone.
    engine.setAutoAnswer(-4);
    EXPECT_EQ(enable(Masternode::Can), Masternode::Opening::NoDevice);
    EXPECT_EQ(announced(), std::vector<int>{Masternode::Can});
}

TEST_F(MasternodeTest, NoEngineOrUnknownBusDoesNothing)
{
    attachFake();
    engine.setAutoAnswer(1);
    EXPECT_EQ(enable(Masternode::A2b), Masternode::Opening::NoDevice);
    EXPECT_EQ(enable(Masternode::Communication(3)), Masternode::Opening::NoBus);
    EXPECT_EQ(enable(Masternode::Communication(-1)), Masternode::Opening::NoBus);
    masternode->disable(Masternode::A2b);
    masternode->disable(Masternode::Communication(3));
    EXPECT_TRUE(engine.calls().empty());
    EXPECT_TRUE(announced().empty());
}

TEST_F(MasternodeTest, DisableClosesAndNeverAnnounces)
{
    attachFake();
    engine.setAutoAnswer(1);
    masternode->disable(Masternode::Most);
    const auto calls = engine.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].name, "mostClose");
    EXPECT_TRUE(announced().empty());
}

TEST_F(MasternodeTest, AnOpeningNeverAnsweredEndsAtTheBound)
{
    attachFake();
    busDiagTimings().busSwitch = 100ms;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(enable(Masternode::Most), Masternode::Opening::NoAnswer);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    EXPECT_EQ(engine.calls("mostOpen").size(), 1u);
    EXPECT_TRUE(announced().empty());
}

TEST_F(MasternodeTest, ABrokenJobIsAFailure)
{
    attachFake();
    std::thread device([this] {
        if (engine.waitForCalls(1))
            engine.breakJob(0);
    });
    EXPECT_NO_THROW(enable(Masternode::Can));
    device.join();
    EXPECT_TRUE(announced().empty());
}

TEST_F(MasternodeTest, TheConnectedSignalChangesNothing)
{
    attachFake();
    emit harness->connected(true);
    emit harness->connected(false);
    EXPECT_TRUE(engine.calls().empty());
    EXPECT_TRUE(announced().empty());
}

TEST_F(MasternodeTest, RealDeviceOpensCan)
{
    SimClient sim;
    ASSERT_TRUE(sim.connect());
    vndsp::connect::QVnpCan *can = harness->canDevice()->endpoint();
    can->setVnp(sim.client.get());
    enable(Masternode::Can);
    EXPECT_EQ(sim.device->jobs().canBitRate, 500000u);
    EXPECT_EQ(announced(), std::vector<int>{Masternode::Can});

    sim.device->setCommandFault(0x612, vn::test::SimulatedDevice::Fault::ErrorReply);
    enable(Masternode::Can);
    EXPECT_EQ(announced(), std::vector<int>{Masternode::Can});
    can->setVnp(nullptr);
}

// A new rate reopens only a bus the controller opened on this device: once
// the device goes, every bus is closed and a rate change asks nothing.
TEST_F(MasternodeTest, ARateChangeReopensOnlyAnOpenBusOfThisDevice)
{
    attachFake();
    engine.setAutoAnswer(0);
    masternode->setCanBitRate(125000);
    EXPECT_TRUE(engine.calls().empty());
    ASSERT_EQ(enable(Masternode::Can), Masternode::Opening::Opened);
    EXPECT_EQ(masternode->busState(Masternode::Can), Masternode::BusState::Open);
    masternode->setCanBitRate(800000);
    WAIT_EQ(spy->count(), 2);
    auto calls = engine.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].args, std::vector<int>{125000});
    EXPECT_EQ(calls[1].name, "canClose");
    EXPECT_EQ(calls[2].args, std::vector<int>{800000});

    emit harness->connected(false);
    WAIT_EQ(masternode->busState(Masternode::Can), Masternode::BusState::Closed);
    masternode->setCanBitRate(50000);
    EXPECT_EQ(engine.calls().size(), 3u);
    EXPECT_EQ(announced(), (std::vector<int>{Masternode::Can, Masternode::Can}));
}

} // namespace

// A switch wait ends as soon as nobody waits for its answer: a close of the
// bus, a device that comes or goes, or the controller's end stops it long
// before the switch's bound, and no opening is told.
TEST_F(MasternodeTest, AStopEndsTheSwitchWaitAtOnce)
{
    attachFake();
    busDiagTimings().busSwitch = 60s;
    QSignalSpy ended(masternode, &Masternode::openingEnded);
    const std::pair<const char *, std::function<void()>> stops[] = {
        {"disable", [this] { masternode->disable(Masternode::Most); }},
        {"device gone", [this] { emit harness->connected(false); }},
        {"reopened", [this] { masternode->enable(Masternode::Most); }},
        {"controller gone",
         [this] {
             delete masternode;
             masternode = Masternode::instance();
         }},
    };
    for (const auto &[name, stop] : stops) {
        SCOPED_TRACE(name);
        WAIT_EQ(switchWaits(), 0);
        masternode->enable(Masternode::Most);
        WAIT_EQ(switchWaits(), 1);
        stop();
        // A reopening waits anew in place of the first.
        WAIT_EQ(switchWaits(), name == std::string("reopened") ? 1 : 0);
        if (name == std::string("reopened"))
            masternode->disable(Masternode::Most);
    }
    WAIT_EQ(switchWaits(), 0);
    EXPECT_TRUE(ended.isEmpty());
    EXPECT_TRUE(announced().empty());
}

// A client that goes while the device holds the opening's job breaks the job:
// the opening ends then, refused, not at the switch's bound.
TEST_F(MasternodeTest, AClientGoingWithTheOpeningEndsItAtOnce)
{
    busDiagTimings().busSwitch = 60s;
    SimClient sim;
    ASSERT_TRUE(sim.connect());
    sim.device->setCommandFault(0x612, vn::test::SimulatedDevice::Fault::Silent);
    vndsp::connect::QVnpCan *can = harness->canDevice()->endpoint();
    can->setVnp(sim.client.get());
    QSignalSpy ended(masternode, &Masternode::openingEnded);
    masternode->enable(Masternode::Can);
    EXPECT_EQ(masternode->busState(Masternode::Can), Masternode::BusState::Opening);
    can->setVnp(nullptr);
    sim.client.reset();
    WAIT_EQ(ended.count(), 1);
    EXPECT_EQ(ended.at(0).at(1).value<Masternode::Opening>(), Masternode::Opening::Refused);
    EXPECT_TRUE(announced().empty());
}
