/*
 * Runs small state tables through the machine and checks the order of handler calls, the log text
 * and the machine's own fields. The fixture creates an engine whose owner is a Recorder, and the
 * machine gets that engine as its context, so handlers and the log callback fill the same
 * Recorder. A test gives the machine a table, scripts the next-state index a handler should
 * return, starts it and dispatches events; without a start, the first dispatch does that.
 */
#include "protocol/vnp_engine.h"
#include "protocol/vnsm.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Call
{
    std::string state;
    uint32_t event;
    int32_t arg;
    void *ptr;
    bool inChild;
};

// What the machines under test did: every handler call, every log line, and
// the scripted results the handlers return.
struct Recorder
{
    std::vector<Call> calls;
    std::vector<std::pair<std::string, std::string>> lines; // tag, text
    std::map<std::pair<std::string, uint32_t>, int32_t> script;
    // Copied into the machine's result when the named state is entered, which is how a child gets
    // the value that its completion later reports to the parent.
    std::map<std::string, int32_t> resultOnEntry;

    std::vector<std::string> texts() const
    {
        std::vector<std::string> out;
        for (const auto &line : lines) {
            out.push_back(line.second);
        }
        return out;
    }
    std::vector<std::string> callsOf(uint32_t event) const
    {
        std::vector<std::string> out;
        for (const Call &c : calls) {
            if (c.event == event) {
                out.push_back(c.state);
            }
        }
        return out;
    }
};

// Works for child machines too, since their context leads to the same engine. The owner comes back
// untyped, so the cast must match what SetUp passes to vnp_engine_create.
Recorder *recorderOf(VnsmMachine *m)
{
    return static_cast<Recorder *>(vnp_owner(static_cast<VnpEngine *>(m->context)));
}

void recordLog(VnpEngine *engine, const char *tag, const char *format, va_list args)
{
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    static_cast<Recorder *>(vnp_owner(engine))->lines.emplace_back(tag, text);
}

// As the link modes do: every line of a machine tree carries the top
// machine's name as its tag.
void machineLog(VnsmMachine *m, const char *format, va_list args)
{
    vnp_logv(static_cast<VnpEngine *>(m->context), m->name, format, args);
}

const char *machineEventName(VnsmMachine *, uint32_t event)
{
    return vnp_event_name(event);
}

// Records the call and returns what the test scripted for this state and
// event (-1, stay, when nothing).
int32_t scripted(VnsmMachine *m, uint32_t event, int32_t arg, void *ptr)
{
    Recorder *rec = recorderOf(m);
    // Read before returning, because the returned index may move the machine on; during an exit
    // event this is still the state being left.
    const std::string state = vnsm_current_state(m)->name;
    rec->calls.push_back({state, event, arg, ptr, m->parent != nullptr});
    if (event == VNSM_EV_STATE_ENTER) {
        if (auto it = rec->resultOnEntry.find(state); it != rec->resultOnEntry.end()) {
            m->result = it->second;
        }
    }
    auto it = rec->script.find({state, event});
    return it == rec->script.end() ? -1 : it->second;
}

int32_t logsValue(VnsmMachine *m, uint32_t event, int32_t, void *)
{
    if (event == VNP_EV_RAWDATA) {
        vnsm_log(m, "value=%d", 5);
    }
    return -1;
}

// The engine keeps a pointer to rec, so both live in the fixture. SetUp creates the engine only;
// each test calls init() with its own table first.
class StateMachine : public ::testing::Test
{
protected:
    void SetUp() override
    {
        VnpEngineCallbacks callbacks{};
        callbacks.log = &recordLog;
        engine = vnp_engine_create(&callbacks, &rec);
        ASSERT_NE(engine, nullptr);
    }
    void TearDown() override
    {
        // The machine goes first, because its context still points to the engine.
        vnsm_destroy(&machine);
        vnp_engine_free(engine);
    }
    void init(const VnsmState *table)
    {
        ASSERT_EQ(vnsm_init(&machine, "MDIM", table, engine, &machineLog, &machineEventName), 1);
    }
    const char *currentName() const { return vnsm_current_state(&machine)->name; }

    Recorder rec;
    VnpEngine *engine = nullptr;
    VnsmMachine machine{};
};

// Row layout used throughout: name, handler, flags, child table or entry parameter, time-out. A
// time-out of 0 means none, and the empty row ends the table.
const VnsmState waitChild[] = {
    {"Wait", &scripted, 0, {}, 0},
    {},
};

const VnsmState idleWithChild[] = {
    {"Idle", &scripted, VNSM_CHILD, waitChild, 0},
    {"Busy", &scripted, 0, {}, 0},
    {},
};

TEST_F(StateMachine, ParentHandlesFirstAndItsTransitionKeepsTheEventFromTheChild)
{
    init(idleWithChild);
    // 1 is the index of Busy, so the job event makes Idle leave. RAWDATA has no entry and gets -1,
    // which lets the event go on to the child.
    rec.script[{"Idle", VNP_EV_NEWJOB}] = 1;
    vnsm_start(&machine);
    vnsm_dispatch(&machine, VNP_EV_RAWDATA, 3, nullptr);
    vnsm_dispatch(&machine, VNP_EV_NEWJOB, 0, nullptr);

    EXPECT_EQ(rec.callsOf(VNP_EV_RAWDATA), (std::vector<std::string>{"Idle", "Wait"}));
    EXPECT_EQ(rec.callsOf(VNP_EV_NEWJOB), (std::vector<std::string>{"Idle"}));
    EXPECT_STREQ(currentName(), "Busy");
    EXPECT_EQ(machine.previous, 0);
    // Leaving Idle removes its child. The child writes no exit line of its own, so the list below
    // has a single VNSM_EV_STATE_EXIT, from Idle.
    EXPECT_EQ(machine.child, nullptr);

    const std::vector<std::string> expected = {
        "[Idle]{VNSM_EV_STATE_ENTER}", "[Idle][Wait]{VNSM_EV_STATE_ENTER}",
        "[Idle]{VNP_EV_RAWDATA}",      "[Idle][Wait]{VNP_EV_RAWDATA}",
        "[Idle]{VNP_EV_NEWJOB}",       "[Idle]{VNSM_EV_STATE_EXIT}",
        "[Busy]{VNSM_EV_STATE_ENTER}",
    };
    EXPECT_EQ(rec.texts(), expected);
    for (const auto &line : rec.lines) {
        EXPECT_EQ(line.first, "MDIM");
    }
}

const VnsmState idleOnly[] = {
    {"Idle", &scripted, 0, {}, 0},
    {},
};

const VnsmState timed[] = {
    {"Wait", &scripted, 0, {}, 1000},
    {},
};

TEST_F(StateMachine, StateTimeoutOnTheTenthTickOfAHundred)
{
    init(timed);
    vnsm_start(&machine);
    // Nine ticks of 100 make 900, still under the limit of 1000; the tenth reaches it exactly, so
    // the comparison has to include equality.
    for (int tick = 1; tick <= 9; ++tick) {
        vnsm_dispatch(&machine, VNSM_EV_TIMEOUT, 100, nullptr);
    }
    EXPECT_TRUE(rec.callsOf(VNSM_EV_STATE_TIMEOUT).empty());
    vnsm_dispatch(&machine, VNSM_EV_TIMEOUT, 100, nullptr);
    ASSERT_EQ(rec.calls.back().event, VNSM_EV_STATE_TIMEOUT);
    EXPECT_EQ(rec.calls.back().arg, 1000);
    EXPECT_EQ(rec.calls.back().ptr, nullptr);
    // The count restarts even though the handler answered -1 and the state stayed, so the next
    // time-out needs another full period.
    EXPECT_EQ(machine.elapsed, 0);

    // Ticks themselves write no lines; the time-out does.
    EXPECT_EQ(rec.texts(),
              (std::vector<std::string>{"[Wait]{VNSM_EV_STATE_ENTER}", "[Wait]{VNSM_EV_STATE_TIMEOUT}"}));
}

TEST_F(StateMachine, StateTimeoutIsTestedOnEveryDispatchNotOnlyOnTicks)
{
    init(timed);
    vnsm_start(&machine);
    // Time only advances on ticks; here it reached the limit without the
    // state having been asked since.
    machine.elapsed = 1200;
    vnsm_dispatch(&machine, VNP_EV_RAWDATA, 0, nullptr);
    EXPECT_EQ(rec.callsOf(VNSM_EV_STATE_TIMEOUT), (std::vector<std::string>{"Wait"}));
    // The argument is the time counted, here 1200, and not the row's limit of 1000.
    EXPECT_EQ(rec.calls.back().arg, 1200);
}

const VnsmState request[] = {
    {"Sent", &scripted, 0, {}, 1000},
    {"Next", &scripted, 0, {}, 1000},
    {},
};

// A late pass tells the time that passed before it reads what arrived: the
// reply it reads first is taken, whatever it says, before the tick judges
// that time; a state the reply led to starts its own count there.
TEST_F(StateMachine, AdvancedTimeIsJudgedAtTheTickAndNotChargedToALaterState)
{
    init(request);
    rec.script[{"Sent", VNP_EV_MDI_MESSAGE}] = 1;
    vnsm_start(&machine);
    // 3000 is three times the limit of Sent, yet the two messages that follow must not bring a
    // time-out: time given by vnsm_advance waits for the next tick, unlike the elapsed value set
    // directly in the previous test.
    vnsm_advance(&machine, 3000);
    vnsm_dispatch(&machine, VNP_EV_RAWDATA, 0, nullptr); // an unrelated message first
    EXPECT_TRUE(rec.callsOf(VNSM_EV_STATE_TIMEOUT).empty());
    vnsm_dispatch(&machine, VNP_EV_MDI_MESSAGE, 0, nullptr);
    EXPECT_STREQ(currentName(), "Next");
    // A tick of 0 adds no time and only has the waiting time judged. The 3000 belonged to Sent, so
    // Next has nothing to answer for.
    vnsm_dispatch(&machine, VNSM_EV_TIMEOUT, 0, nullptr);
    EXPECT_TRUE(rec.callsOf(VNSM_EV_STATE_TIMEOUT).empty());

    // Without the reply, the tick after the advance ends the wait.
    vnsm_advance(&machine, 1000);
    vnsm_dispatch(&machine, VNP_EV_RAWDATA, 0, nullptr);
    EXPECT_TRUE(rec.callsOf(VNSM_EV_STATE_TIMEOUT).empty());
    vnsm_dispatch(&machine, VNSM_EV_TIMEOUT, 0, nullptr);
    EXPECT_EQ(rec.callsOf(VNSM_EV_STATE_TIMEOUT), (std::vector<std::string>{"Next"}));
}

TEST_F(StateMachine, TimeInAStateWithoutTimeoutStopsCountingInsteadOfOverflowing)
{
    init(idleOnly);
    vnsm_start(&machine);
    // 50 below the maximum plus a tick of 100 would overflow a signed int, so the sum is held at
    // INT32_MAX.
    machine.elapsed = INT32_MAX - 50;
    vnsm_dispatch(&machine, VNSM_EV_TIMEOUT, 100, nullptr);
    EXPECT_EQ(machine.elapsed, INT32_MAX);
    EXPECT_TRUE(rec.callsOf(VNSM_EV_STATE_TIMEOUT).empty());
}

const VnsmState neverEntered[] = {
    {"Unseen", &scripted, 0, {}, 0},
    {},
};

const VnsmState stepChild[] = {
    {"Step", &scripted, 0, {}, 0},
    {},
};

const VnsmState entryChain[] = {
    {"Start", &scripted, 0, {}, 0},
    {"A", &scripted, VNSM_CHILD, neverEntered, 0},
    {"B", &scripted, 0, {}, 0},
    {"C", &scripted, VNSM_CHILD, stepChild, 0},
    {},
};

TEST_F(StateMachine, EntryResultsAreFollowedInOneCallWithoutCreatingSkippedChildren)
{
    // Start returns 1, A returns 2 and B returns 3, and each result is applied before vnsm_start
    // returns, with an exit for the state being left. A has a child table but leaves during its
    // own entry, so Unseen must not appear among the calls.
    init(entryChain);
    rec.script[{"Start", VNSM_EV_STATE_ENTER}] = 1;
    rec.script[{"A", VNSM_EV_STATE_ENTER}] = 2;
    rec.script[{"B", VNSM_EV_STATE_ENTER}] = 3;
    rec.script[{"C", VNSM_EV_STATE_ENTER}] = 3; // its own index: it stays and gets its child
    vnsm_start(&machine);

    EXPECT_STREQ(currentName(), "C");
    EXPECT_EQ(machine.previous, 2);
    EXPECT_EQ(rec.callsOf(VNSM_EV_STATE_ENTER), (std::vector<std::string>{"Start", "A", "B", "C", "Step"}));
    EXPECT_EQ(rec.callsOf(VNSM_EV_STATE_EXIT), (std::vector<std::string>{"Start", "A", "B"}));
    ASSERT_NE(machine.child, nullptr);
    EXPECT_STREQ(machine.child->name, "CHILD");
    EXPECT_STREQ(vnsm_current_state(machine.child)->name, "Step");
    EXPECT_EQ(machine.child->parent, &machine);
    EXPECT_EQ(machine.child->root, &machine);
}

const VnsmState finishingChild[] = {
    {"Go", &scripted, 0, {}, 0},
    {"End", &scripted, VNSM_FINAL, {}, 0},
    {},
};

const VnsmState runsChild[] = {
    {"Run", &scripted, VNSM_CHILD, finishingChild, 0},
    {"Done", &scripted, 0, {}, 0},
    {},
};

TEST_F(StateMachine, ChildInAFinalStateReportsCompletionOnEveryDispatch)
{
    init(runsChild);
    // Go moves to End on entry, so the child is already finished when vnsm_start returns. That
    // alone reports nothing: the two completions counted below come from the two dispatches.
    rec.script[{"Go", VNSM_EV_STATE_ENTER}] = 1;
    rec.resultOnEntry["End"] = 7;
    vnsm_start(&machine);
    int token = 0;
    vnsm_dispatch(&machine, VNP_EV_RAWDATA, 0, &token);
    vnsm_dispatch(&machine, VNSM_EV_TIMEOUT, 100, &token);

    std::vector<Call> completions;
    for (const Call &c : rec.calls) {
        if (c.event == VNSM_EV_CHILD_COMPLETE) {
            completions.push_back(c);
        }
    }
    ASSERT_EQ(completions.size(), 2u);
    for (const Call &c : completions) {
        EXPECT_EQ(c.state, "Run");
        EXPECT_EQ(c.arg, 7);
        EXPECT_EQ(c.ptr, &token);
    }

    // The report repeats until the parent acts on it; returning 1 leaves Run for Done and drops
    // the finished child.
    rec.script[{"Run", VNSM_EV_CHILD_COMPLETE}] = 1;
    vnsm_dispatch(&machine, VNP_EV_RAWDATA, 0, nullptr);
    EXPECT_STREQ(currentName(), "Done");
    EXPECT_EQ(machine.child, nullptr);
}

const VnsmState lonely[] = {
    {"Lonely", &scripted, VNSM_CHILD, {}, 0},
    {},
};

TEST_F(StateMachine, ChildStateWithoutAChildCompletesWithMinusOne)
{
    init(lonely);
    vnsm_start(&machine);
    int token = 0;
    vnsm_dispatch(&machine, VNP_EV_RAWDATA, 0, &token);
    EXPECT_EQ(rec.lines.at(2).second, "Child state machine requested, none found (state=0[Lonely])");
    ASSERT_EQ(rec.calls.back().event, VNSM_EV_CHILD_COMPLETE);
    EXPECT_EQ(rec.calls.back().arg, -1);
    // Unlike the completion of a real child, this one does not pass on the dispatched &token.
    EXPECT_EQ(rec.calls.back().ptr, nullptr);
}

const VnsmState quiet[] = {
    {"Hidden", &scripted, VNSM_QUIET, {}, 0},
    {"Shown", &scripted, 0, {}, 0},
    {},
};

TEST_F(StateMachine, QuietStatesAndTicksWriteNoAutomaticLines)
{
    init(quiet);
    vnsm_start(&machine);
    vnsm_dispatch(&machine, VNP_EV_RAWDATA, 0, nullptr);
    vnsm_dispatch(&machine, VNSM_EV_TIMEOUT, 100, nullptr);
    EXPECT_TRUE(rec.lines.empty());
    EXPECT_EQ(rec.callsOf(VNP_EV_RAWDATA), (std::vector<std::string>{"Hidden"}));

    rec.script[{"Hidden", VNP_EV_RAWDATA}] = 1;
    vnsm_dispatch(&machine, VNP_EV_RAWDATA, 0, nullptr);
    vnsm_dispatch(&machine, VNSM_EV_TIMEOUT, 100, nullptr);
    // The exit from Hidden leaves no line, as the quiet flag belongs to the state being left;
    // Shown logs its entry, and the tick stays silent.
    EXPECT_EQ(rec.texts(), (std::vector<std::string>{"[Shown]{VNSM_EV_STATE_ENTER}"}));
}

TEST_F(StateMachine, FirstDispatchToAnUnstartedMachineLogsAndStartsIt)
{
    init(idleOnly);
    vnsm_dispatch(&machine, VNP_EV_NEWJOB, 0, nullptr);
    // -1 is the state index before any start. The event that found the machine like this is not
    // lost: it reaches Idle after the entry.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"MDIM", "Invalid State Detected [-1]"},
        {"MDIM", "[Idle]{VNSM_EV_STATE_ENTER}"},
        {"MDIM", "[Idle]{VNP_EV_NEWJOB}"},
    };
    EXPECT_EQ(rec.lines, expected);
    EXPECT_EQ(rec.callsOf(VNP_EV_NEWJOB), (std::vector<std::string>{"Idle"}));
}

const VnsmState loggingChild[] = {
    {"Wait", &logsValue, VNSM_QUIET, {}, 0},
    {},
};

const VnsmState idleWithLoggingChild[] = {
    {"Idle", &scripted, VNSM_QUIET | VNSM_CHILD, loggingChild, 0},
    {},
};

TEST_F(StateMachine, LogLinesChainStatesAndNameEvents)
{
    init(idleWithLoggingChild);
    vnsm_start(&machine);
    vnsm_dispatch(&machine, VNP_EV_RAWDATA, 0, nullptr);
    // vnsm_log takes the event for its prefix from this field, so setting it by hand stands in for
    // a dispatch. Codes without a name appear in hex with at least four digits, 0x42 as 0042.
    machine.event = 0x30000001; // a code without a name
    vnsm_log(&machine, "x");
    machine.event = 0x42;
    vnsm_log(&machine, "y");
    machine.event = VNSM_EV_NONE;
    const std::vector<std::string> expected = {
        "[Idle][Wait]{VNP_EV_RAWDATA}value=5",
        "[Idle]{30000001}x",
        "[Idle]{0042}y",
    };
    EXPECT_EQ(rec.texts(), expected);
}

TEST_F(StateMachine, LogTextIsCutAt256Characters)
{
    init(idleOnly);
    vnsm_start(&machine);
    rec.lines.clear();
    const std::string prefix = "[Idle]{VNSM_EV_NONE}";

    const std::string plain(300, 'w');
    vnsm_log(&machine, plain.c_str(), 0);
    ASSERT_EQ(rec.lines.size(), 1u);
    // The prefix takes 20 of the 256 characters, which leaves room for 236 of the 300.
    EXPECT_EQ(rec.lines[0].second, prefix + std::string(256 - prefix.size(), 'w'));

    // A format cut in the middle of a conversion loses the half conversion
    // rather than handing the log a broken format.
    const std::string filler(256 - prefix.size() - 1, 'z');
    // The prefix and 235 fillers make 255 characters, so '%' is the 256th and 'd' falls beyond the
    // cut; the lone '%' goes as well.
    vnsm_log(&machine, (filler + "%d").c_str(), 42);
    EXPECT_EQ(rec.lines[1].second, prefix + filler);

    // What is cut is the line's format; arguments expand afterwards.
    const std::string longText(300, 'x');
    vnsm_log(&machine, "%s", longText.c_str());
    // Prefix and "%s" are 22 characters, well within the limit, so all 300 survive and the line is
    // 320 long.
    EXPECT_EQ(rec.lines[2].second, prefix + longText);
}

const VnsmState withDataBlock[] = {
    vnsm_data_entry(12),
    {"A", &scripted, 0, VnsmParam(115200), 0},
    {"B", &scripted, 0, {}, 0},
    {},
};

TEST_F(StateMachine, DataBlockRowIsNoStateAndEntryGetsItsParameter)
{
    init(withDataBlock);
    // The data row takes no index: A is 0 and B is 1.
    EXPECT_EQ(machine.count, 2);
    EXPECT_NE(machine.data, nullptr);
    vnsm_start(&machine);
    EXPECT_STREQ(currentName(), "A");
    ASSERT_EQ(rec.calls.at(0).event, VNSM_EV_STATE_ENTER);
    EXPECT_EQ(rec.calls[0].arg, 115200);
    EXPECT_EQ(rec.calls[0].ptr, reinterpret_cast<void *>(intptr_t{115200}));

    // Results at or beyond the state count are ignored.
    rec.script[{"A", VNP_EV_RAWDATA}] = 2;
    vnsm_dispatch(&machine, VNP_EV_RAWDATA, 0, nullptr);
    EXPECT_STREQ(currentName(), "A");
    rec.script[{"A", VNP_EV_RAWDATA}] = 1;
    vnsm_dispatch(&machine, VNP_EV_RAWDATA, 0, nullptr);
    EXPECT_STREQ(currentName(), "B");
}

} // namespace
