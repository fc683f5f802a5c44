/*
 * Runs short Lua chunks against the connection's script object c and checks what they print, which
 * errors they raise and what reaches the connection. One path goes from a script call to the
 * harness, which records commands, start requests and the threads that control calls came in on.
 * The other goes from a signal emitted in C++ to a Lua callback, whose print turns up later, so
 * those checks wait up to 20 seconds. Reading the recorded commands also empties them, so tests
 * drain the list after connecting a product and then see just what their own script queued.
 */
#include "vndsp_test_support.h"

#include <QByteArray>
#include <QTemporaryDir>

#include <atomic>
#include <string>
#include <thread>

using vndsp::connect::AbstractVnpConnect;
using vndsp::connect::ConnectCommand;
using vndsptest::VnDspBindings;

namespace {

using ConnectBinding = VnDspBindings;

// The commands' types and arguments as text: "type:arg,arg".
std::vector<std::string> describe(const std::vector<ConnectCommand> &commands)
{
    // A command of type 0 with one path gives "0:" and the path; type 5 with the numbers 1 and 3
    // would give "5:1,3".
    std::vector<std::string> texts;
    for (const ConnectCommand &command : commands) {
        std::string text = std::to_string(command.type) + ":";
        for (size_t i = 0; i < command.arguments.size(); ++i) {
            text += i ? "," : "";
            std::visit(
                [&](const auto &value) {
                    // The lambda is instantiated for each type the argument can hold, and
                    // std::to_string takes no std::string, so the choice has to be made at compile
                    // time.
                    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>)
                        text += value;
                    else
                        text += std::to_string(value);
                },
                command.arguments[i]);
        }
        texts.push_back(text);
    }
    return texts;
}

// Builds a signal buffer with the most significant byte of each word first: 0x00000102 becomes the
// bytes 00 00 01 02.
QByteArray bigEndianWords(std::initializer_list<uint32_t> words)
{
    QByteArray bytes;
    for (uint32_t word : words) {
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes.append(char((word >> shift) & 0xFF));
    }
    return bytes;
}

TEST_F(ConnectBinding, StateNamesAndIdentity)
{
    // The position in this table is the numeric value of the state, so the order matters.
    // "Unknown" stands at both 5 and 20, while 4 has its own name here.
    static const char *const names[] = {
        "Idle",          "Searching",         "Connecting",     "Connected",      "ConnectedUnknown",
        "Unknown",       "ConnectedRecovery", "Updating",       "Restarting",     "FactoryResetting",
        "Synchronizing", "Uploading",         "Downloading",    "Tuning",         "Scanning",
        "Disconnected",  "FinishedSearching", "AppVersTooHigh", "ConnectTimeout", "ProductNotSupported",
        "Unknown"};
    for (int value = 0; value <= 20; ++value) {
        SCOPED_TRACE(value);
        harness->setHarnessState(AbstractVnpConnect::State(value));
        // Lua's print puts a tab between its values. The connection counts as available in just
        // two states, 3 (Connected) and 10 (Synchronizing).
        EXPECT_EQ(printedOne("print(c.state(), c.available())"),
                  std::string(names[value]) + "\t" + (value == 3 || value == 10 ? "true" : "false"));
    }

    // The script gets the id as four upper-case hex digits, zero-padded. Of the five version
    // fields the last three show, each with two digits: 3, 14, 2 reads 03.14.02.
    model->setProduct(0x1A2);
    harness->setFirmwareVersion(vn::Version{0, 0, 3, 14, 2});
    EXPECT_EQ(printedOne("print(c.productId(), c.softwareVersion(), c.isShuttingDown(), "
                         "c.setCurrentVehicleType(1, 2))"),
              "0x01A2\t03.14.02\tfalse\tTODO: Set the vehicle config");
}

TEST_F(ConnectBinding, CallbacksRunOnTheLuaThreadInEmissionOrder)
{
    // The callbacks only collect into Lua globals, which later chunks read back. The object b
    // registers for one signal that c also listens to, to show that their lists are separate.
    ASSERT_TRUE(runServing(R"(
        seen, wrongThread, bSeen = {}, 0, 0
        c.register("connectionChanged", function(on)
            if not isLuaThread() then wrongThread = wrongThread + 1 end
            seen[#seen + 1] = on
            if #seen == 200 then print("all seen") end
        end)
        c.register("stateChanged", function(name) print("state", name) end)
        c.register("flashUpdateStatus", function(status, percent) print("flash", status, percent) end)
        c.register("globalInfoChanged", function() print("info") end)
        b = require("vndspconnect").instance()
        b.register("stateChanged", function() bSeen = bSeen + 1 end)
    )")
                    .empty());

    // A burst within the object's delivery bound: every call arrives.
    std::thread emitter([this] {
        // Even values of i send true. Lua counts from 1, so the entry for i = 0 is seen[1], and
        // odd positions must hold true.
        for (int i = 0; i < 200; ++i)
            emit harness->connected(i % 2 == 0);
    });
    emitter.join();
    ASSERT_TRUE(QTest::qWaitFor([this] { return printed("all seen"); }, 20000));
    // A lost call changes the count, and two neighbours swapped break the alternation.
    EXPECT_EQ(printedOne(R"(
        local alternating = #seen == 200
        for i, on in ipairs(seen) do alternating = alternating and on == (i % 2 == 1) end
        print(#seen, alternating, wrongThread))"),
              "200\ttrue\t0");

    // "stateChanged" names fewer states than "state".
    harness->setHarnessState(AbstractVnpConnect::ConnectedUnknown);
    // The same state reads "ConnectedUnknown" through c.state(), but the callback is given the
    // shorter "Unknown".
    EXPECT_TRUE(QTest::qWaitFor([this] { return printed("state\tUnknown"); }, 20000));
    harness->setHarnessState(AbstractVnpConnect::Restarting);
    EXPECT_TRUE(QTest::qWaitFor([this] { return printed("state\tRestarting"); }, 20000));
    emit harness->flashUpdateStatusChanged(AbstractVnpConnect::FlashProgramming, 40);
    emit harness->flashUpdateStatusChanged(AbstractVnpConnect::FlashStatus(12), 1);
    emit harness->vnpGlobalInfoChanged();
    // This signal was emitted last, so once its line is there the two flash lines before it must
    // be too, and they are checked without waiting.
    EXPECT_TRUE(QTest::qWaitFor([this] { return printed("info"); }, 20000));
    EXPECT_TRUE(printed("flash\tFlashProgramming\t40"));
    // A status value without a name of its own, here 12, still reaches the script, with its
    // percentage.
    EXPECT_TRUE(printed("flash\tFlashUnknown\t1"));
    // Each object calls only its own lists.
    EXPECT_EQ(printedOne("print(bSeen)"), "2");
    EXPECT_EQ(printCount("info"), 1u);
}

TEST_F(ConnectBinding, DspTestResultsAreReadFromTheSignalsBuffer)
{
    // The keys are listed by hand because pairs() has no fixed order. Fields the result lacks are
    // skipped, so the printed line also shows which fields a test type fills.
    ASSERT_TRUE(runServing(R"(
        c.register("dspTestComplete", function(t)
            local keys = {"dspcmd", "chnmux", "rms", "rmspre", "rmsnoise", "binmax", "notchl", "notchr", "min", "max"}
            local text = ""
            for _, k in ipairs(keys) do
                if t[k] ~= nil then text = text .. k .. "=" .. string.format("%d", t[k]) .. " " end
            end
            print(text)
        end)
    )")
                    .empty());
    // The words are read as signed 32-bit numbers in the order rmspre, rmsnoise, binmax, notchl,
    // notchr: 0xFFFFFFFF becomes -1 and 0x80000000 becomes -2147483648.
    emit harness->dspTestComplete(
        DspTestCommand(3), 0xFFF,
        bigEndianWords({0x00000001, 0xFFFFFFFF, 0x7FFFFFFF, 0x80000000, 0x00000000}));
    // Tests that report nothing to scripts, then one whose buffer holds a
    // single word: the missing word reads 0.
    for (int command : {0, 2, 4, 5, 6, 7, 8})
        emit harness->dspTestComplete(DspTestCommand(command), 1, bigEndianWords({1, 2, 3, 4, 5}));
    // 0xFFFFFFF6 is -10 as a signed word and fills min; nothing is left in the buffer for max.
    emit harness->dspTestComplete(DspTestCommand(9), 1, bigEndianWords({0xFFFFFFF6}));
    emit harness->dspTestComplete(DspTestCommand(1), 2, bigEndianWords({0x00000102}));
    // Waits for the result emitted last (0x102 is 258), by which time the earlier ones have been
    // printed.
    ASSERT_TRUE(QTest::qWaitFor([this] { return printed("dspcmd=1 chnmux=2 rms=258 "); }, 20000));
    const std::vector<std::string> all = prints();
    const std::vector<std::string> results(all.end() - 3, all.end());
    EXPECT_EQ(results,
              (std::vector<std::string>{
                  "dspcmd=3 chnmux=4095 rmspre=1 rmsnoise=-1 binmax=2147483647 notchl=-2147483648 notchr=0 ",
                  "dspcmd=9 min=-10 max=0 ", "dspcmd=1 chnmux=2 rms=258 "}));
    // Counting over all lines shows that none of the seven silent test types printed a result.
    EXPECT_EQ(std::count_if(all.begin(), all.end(),
                            [](const std::string &line) { return line.rfind("dspcmd", 0) == 0; }),
              3);
}

TEST_F(ConnectBinding, FlashFileChecksItsPath)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(QDir(dir.path()).mkdir("x.qmf.d"));
    // An existing directory, used below with a NUL and more text behind it: cut at the NUL, that
    // path would name this directory and be accepted.
    const std::string folder = dir.filePath("x.qmf.d").toStdString();
    const std::string missing = dir.filePath("a.qmf").toStdString();
    EXPECT_EQ(printedOne("print(c.flashFile())"), "Requires a file to flash");
    EXPECT_EQ(printedOne("print(c.flashFile('" + missing + "'))"), "Something wrong with file or path given");
    // A NUL byte would cut the path short on its way to the file system.
    EXPECT_EQ(printedOne("print(c.flashFile('" + folder + "\\0.txt'))"),
              "Something wrong with file or path given");
    // The path is checked before the connection: with no device, a bad path got the path message
    // above, and only a good one gets this far.
    EXPECT_EQ(printedOne("print(c.flashFile('" + folder + "'))"), "device is not connected");
    ASSERT_TRUE(harness->connectProduct(0x2019));
    harness->takeCommands();
    EXPECT_EQ(printedOne("print(c.flashFile('" + folder + "'))"), "Flash has started");
    EXPECT_EQ(describe(harness->takeCommands()), std::vector<std::string>{"0:" + folder});
    // The connection refuses a second flash while one runs, and the script
    // hears it.
    harness->setFlashState(AbstractVnpConnect::FlashProgramming, 10);
    // The path is the one accepted a moment ago, so the running flash alone causes the refusal,
    // and no second command is queued.
    EXPECT_EQ(printedOne("print(c.flashFile('" + folder + "'))"), "Flash was refused");
    EXPECT_TRUE(harness->takeCommands().empty());
}

TEST_F(ConnectBinding, CommandsAndTheirArguments)
{
    // Without a device the reset returns 0; the same call with one connected prints 1 further
    // down.
    EXPECT_EQ(printedOne("print(c.reset())"), "0");
    ASSERT_TRUE(harness->connectProduct(0x2019));
    harness->takeCommands();
    const auto dspTest = int(vndsp::connect::AbstractVnpConnectPrivate::CommandDspTest);
    const auto dspParam = int(vndsp::connect::AbstractVnpConnectPrivate::CommandDspParamWrite);
    EXPECT_TRUE(runServing("c.dspTest('rms', 3) c.dspTest('volmax', 2^40) c.dspParam('tone-frequency', 440) "
                           "c.dspParam('hilo', 4294967295) print(c.reset())")
                    .empty());
    const std::vector<std::string> commands = describe(harness->takeCommands());
    // Two tests, two parameters and the reset, whose own text is not compared.
    ASSERT_EQ(commands.size(), 5u);
    EXPECT_EQ(commands[0], std::to_string(dspTest) + ":1,3");
    // 2^40 does not fit in 32 bits and arrives whole, whereas dspParam below refuses anything from
    // 2^32 up.
    EXPECT_EQ(commands[1], std::to_string(dspTest) + ":10,1099511627776");
    EXPECT_EQ(commands[2], std::to_string(dspParam) + ":10,440");
    EXPECT_EQ(commands[3], std::to_string(dspParam) + ":6,-1"); // the unsigned word as the queue stores it
    EXPECT_TRUE(printed("1"));

    // Positions in the messages are one higher than in the script's call: the first argument
    // written there is reported as #2.
    expectEachRaises({
        {"c.dspTest('RMS', 3)", "bad argument #2 to 'dspTest' (Expected valid test type)"},
        {"c.dspTest('rms')", "bad argument #3"},
        {"c.dspTest('rms', 0/0)", "bad argument #3 to 'dspTest' (number is not finite)"},
        {"c.dspParam('volume', 1)", "bad argument #2 to 'dspParam' (Expected valid parameter type)"},
        {"c.dspParam('hilo')", "bad argument #3"},
        {"c.dspParam('hilo', -1)", "bad argument #3 to 'dspParam' (value out of range)"},
        {"c.dspParam('hilo', 2^32)", "value out of range"},
        {"c.dspParam('hilo', 1/0)", "number is not finite"},
        {"c.addDeviceFilter('Tonvale DSP')", "bad argument #3"},
    });
    // The list was emptied before these calls, so it shows that a call that raises queues nothing.
    EXPECT_TRUE(harness->takeCommands().empty());
    EXPECT_EQ(printedOne("print(c.addDeviceFilter(nil, 0), c.addDeviceFilter('Tonvale', 1))"), "false\ttrue");
}

TEST_F(ConnectBinding, WorkerControlRunsOnTheGuiThread)
{
    EXPECT_TRUE(runServing("c.stop() c.start()").empty());
    // One entry for each control call, stop and then start; both must have run on the GUI thread
    // although the script runs on the Lua thread.
    const std::vector<std::thread::id> threads = harness->controlThreads();
    ASSERT_EQ(threads.size(), 2u);
    EXPECT_EQ(threads[0], data.guiThread);
    EXPECT_EQ(threads[1], data.guiThread);
    // The stop leaves no start request, so only the start is listed.
    EXPECT_EQ(harness->takeStartRequests(),
              std::vector<ConnectHarness::StartRequest>{ConnectHarness::StartRequest::Start});
}

// A script's worker control passes the connection's gate: while a device
// job stands, or while the device list is open for a choice, the change is
// refused and the script gets the reason; nothing reaches the worker.
TEST_F(ConnectBinding, WorkerControlIsRefusedWithTheReasonWhileTheGateIsShut)
{
    using Refusal = AbstractVnpConnect::Refusal;
    const std::string busy = AbstractVnpConnect::refusalText(Refusal::LongCommand).toStdString();
    const std::string listOpen = AbstractVnpConnect::refusalText(Refusal::DeviceListOpen).toStdString();
    // Were the two texts empty or equal, the comparisons below could not tell one refusal from the
    // other.
    ASSERT_FALSE(busy.empty());
    ASSERT_NE(busy, listOpen);
    ASSERT_TRUE(harness->connectProduct(0x2019));
    ASSERT_TRUE(harness->factoryReset());
    EXPECT_EQ(printedOne("print(c.stop())"), busy);
    EXPECT_EQ(printedOne("print(c.startRecovery())"), busy);
    EXPECT_TRUE(harness->controlThreads().empty());
    EXPECT_TRUE(harness->takeStartRequests().empty());

    // The device goes: the job with it, and the gate opens.
    harness->disconnectDevice();
    // A job still standing would give the other reason, and the checks on the open list would not
    // be testing the list.
    ASSERT_FALSE(harness->isBusy());
    harness->holdDeviceList();
    EXPECT_EQ(printedOne("print(c.start())"), listOpen);
    EXPECT_EQ(printedOne("print(c.startRecovery())"), listOpen);
    EXPECT_EQ(printedOne("print(c.stop())"), listOpen);
    EXPECT_TRUE(harness->takeStartRequests().empty());
    harness->releaseDeviceList();
    // With the list released both calls go through, and their requests arrive in the order the
    // script made them.
    EXPECT_TRUE(runServing("c.startRecovery() c.start()").empty());
    EXPECT_EQ(harness->takeStartRequests(),
              (std::vector<ConnectHarness::StartRequest>{ConnectHarness::StartRequest::Recovery,
                                                         ConnectHarness::StartRequest::Start}));
}

TEST_F(ConnectBinding, ObjectsCollectedWhileTheConnectionEmits)
{
    // The connection goes on emitting until the living object has had its
    // share, however slow the machine; each object holds a bounded number of
    // waiting deliveries, so the Lua thread is never swamped.
    struct Emitter
    {
        std::atomic<bool> done{false};
        std::thread thread;
        ~Emitter()
        {
            // A failed ASSERT leaves the test early, and destroying a std::thread that is still
            // joinable ends the process, so the thread is told to stop and joined here as well.
            done.store(true);
            if (thread.joinable())
                thread.join();
        }
    } emitter;
    emitter.thread = std::thread([this, &emitter] {
        bool on = false;
        while (!emitter.done.load()) {
            emit harness->connected(on = !on);
            std::this_thread::yield();
        }
    });
    // Each round drops its only reference, collects, and then marks the object dead. A callback
    // that runs after the mark counts as stray; one that runs before it is allowed.
    const std::vector<std::string> errors = runServing(R"(
        stray, calls, dead = 0, 0, {}
        keep = require("vndspconnect").instance()
        keep.register("connectionChanged", function() calls = calls + 1 end)
        for i = 1, 1000 do
            local o = require("vndspconnect").instance()
            o.register("connectionChanged", function()
                if dead[i] then stray = stray + 1 end
            end)
            o = nil
            collectgarbage()
            dead[i] = true
        end)");
    EXPECT_TRUE(errors.empty());
    // The calls are counted on the Lua thread, so the count is polled through a script while the
    // emitter is still running.
    ASSERT_TRUE(QTest::qWaitFor([this] { return printedOne("print(calls > 0)") == "true"; }, 20000));
    emitter.done.store(true);
    // After the join nothing new is emitted, so the last check sees only deliveries that were
    // already queued.
    emitter.thread.join();
    // Deliveries still queued behind the loop find their objects gone.
    EXPECT_EQ(printedOne("print(stray, calls > 0)"), "0\ttrue");
}

} // namespace
