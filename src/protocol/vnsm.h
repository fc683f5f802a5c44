#pragma once

// Table-driven hierarchical state machines. Every behaviour of the link engine
// is a constant table of states run by these few functions: a machine enters
// and leaves states, hands events to the current state's handler, nests a
// child machine under a state, turns ticks into per-state time-outs and writes
// one log line per state event with the chain of current states.

#include <cstdarg>
#include <cstdint>

// Event codes of the machines themselves; the engine and file-transfer codes
// live in vnp_types.h.
enum : uint32_t {
    VNSM_EV_NONE = 0,           // never delivered
    VNSM_EV_STATE_ENTER = 1,    // argument and pointer carry the entry's parameter
    VNSM_EV_STATE_EXIT = 2,     // argument 0, pointer null
    VNSM_EV_TIMEOUT = 3,        // a tick; argument = elapsed milliseconds
    VNSM_EV_STATE_TIMEOUT = 4,  // the state's time-out expired; argument = elapsed time
    VNSM_EV_CHILD_INIT = 5,     // named only
    VNSM_EV_CHILD_COMPLETE = 6, // the child sits in a final state; argument = its result
};

// State flags.
enum : uint32_t {
    VNSM_FINAL = 0x1,
    VNSM_CHILD = 0x2, // the parameter is the child machine's table
    VNSM_QUIET = 0x4, // no automatic log lines
};

struct VnsmMachine;
struct VnsmState;

// Returns the index of the next state, or -1 to stay.
using VnsmHandler = int32_t (*)(VnsmMachine *machine, uint32_t event, int32_t arg, void *ptr);
using VnsmLogFn = void (*)(VnsmMachine *machine, const char *format, va_list args);
using VnsmEventNameFn = const char *(*)(VnsmMachine *machine, uint32_t event);

// The parameter of a state: a child state's table, otherwise a number handed
// to the handler on entry (or, for a data-block entry, the block's size).
// The state's flags tell which member holds.
union VnsmParam {
    const VnsmState *table;
    intptr_t value;

    constexpr VnsmParam()
        : value(0)
    {}
    constexpr VnsmParam(const VnsmState *childTable)
        : table(childTable)
    {}
    constexpr VnsmParam(intptr_t number)
        : value(number)
    {}
};

// One row of a constant state table. A table ends with an all-zero row.
struct VnsmState
{
    const char *name;
    VnsmHandler handler;
    uint32_t flags;
    VnsmParam parameter;
    int32_t timeout; // ms in the state before VNSM_EV_STATE_TIMEOUT; 0 for none
};

// Marks a data-block row: not a state, but a request for a working block of
// `parameter.value` bytes that the machine's handlers use as scratch space.
// It is never called.
int32_t vnsm_data_block(VnsmMachine *machine, uint32_t event, int32_t arg, void *ptr);

constexpr VnsmState vnsm_data_entry(intptr_t size)
{
    return VnsmState{nullptr, &vnsm_data_block, 0, VnsmParam(size), 0};
}

constexpr int VNSM_LOG_TEXT_MAX = 256;

struct VnsmMachine
{
    const char *name; // top machines carry their mode's name; children "CHILD"
    int32_t current;  // -1 before start
    int32_t previous;
    int32_t elapsed; // ms in the current state
    // Of elapsed, what vnsm_advance counted since the last tick: judged only
    // at the next tick, so an event handled before it (a reply read after a
    // late pass) is never taken for a time-out that the tick has not seen.
    int32_t advanced;
    int32_t count;  // states in the table (data-block rows excluded)
    uint32_t event; // event being handled, for log lines; 0 outside a handler
    VnsmMachine *child;
    VnsmMachine *parent;
    VnsmMachine *root;
    const VnsmState *table;
    int32_t result;  // what a final state reports to the parent
    void *context;   // the link engine
    void *data;      // the working block, or null
    char *logBuffer; // VNSM_LOG_TEXT_MAX + 1 bytes, owned by the root
    VnsmLogFn log;
    VnsmEventNameFn eventName;
};

// Prepares a machine (not started). Returns 1, or 0 when memory is exhausted.
int vnsm_init(VnsmMachine *machine, const char *name, const VnsmState *table, void *context, VnsmLogFn log,
              VnsmEventNameFn eventName);
// Enters state 0. Returns 1.
int vnsm_start(VnsmMachine *machine);
// Delivers one event: the current state first, then its child, then the
// child's completion and the state's time-out; a transition ends the
// dispatch. Returns 1.
int vnsm_dispatch(VnsmMachine *machine, uint32_t event, int32_t arg, void *ptr);
// Time passed: every started machine of the chain counts it toward its
// current state's time-out, which the next VNSM_EV_TIMEOUT judges (other
// events judge only the time that ticks brought). A state entered afterwards
// is not charged with it. Returns 1.
int vnsm_advance(VnsmMachine *machine, int32_t ms);
// The chain's current states count their time-outs afresh from now, as if
// just entered (nothing is sent or re-entered). Returns 1.
int vnsm_restart_timeouts(VnsmMachine *machine);
// Milliseconds until the first time-out of the chain of current states is
// due at a tick: 0 for a machine not started yet (its first tick starts it)
// and for a chain whose child sits in a final state (its parent hears of it
// at the next event); INT32_MAX when no current state has a time-out.
int32_t vnsm_remaining(const VnsmMachine *machine);
// Releases the machine's memory and its child chain. Returns 1.
int vnsm_destroy(VnsmMachine *machine);

// One log line: the chain of current states, the event being handled and the
// caller's message.
void vnsm_log(VnsmMachine *machine, const char *format, ...) __attribute__((format(printf, 2, 3)));
// The caller's message alone, straight to the machine's log callback.
void vnsm_log_raw(VnsmMachine *machine, const char *format, ...) __attribute__((format(printf, 2, 3)));

// The state the machine is in, or null before start.
const VnsmState *vnsm_current_state(const VnsmMachine *machine);
