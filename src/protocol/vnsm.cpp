/*
 * Runs machines described by constant state tables, from start through events to teardown. An
 * event given to vnsm_dispatch goes to the current state's handler, whose returned index leads
 * through handle into enter, which leaves the old state, drops its child machine and enters the
 * new one. Without a transition the event travels down to the child, and then the child's
 * completion and the state's time-out are judged. Children borrow the root's log buffer and
 * callbacks, so a whole chain writes through one place. Call vnsm_init before anything else and
 * vnsm_destroy last.
 */
#include "protocol/vnsm.h"

#include <algorithm>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Indexed directly by event code, so the order must follow the values 0 to 6 of the VNSM_EV_
// codes.
const char *const machineEventNames[] = {
    "VNSM_EV_NONE",          "VNSM_EV_STATE_ENTER", "VNSM_EV_STATE_EXIT",     "VNSM_EV_TIMEOUT",
    "VNSM_EV_STATE_TIMEOUT", "VNSM_EV_CHILD_INIT",  "VNSM_EV_CHILD_COMPLETE",
};

// The handler's address is the marker: a data row is recognised by pointing at vnsm_data_block.
bool isDataEntry(const VnsmState &s)
{
    return s.handler == &vnsm_data_block;
}

// Data-block rows have no index, so states are counted past them.
const VnsmState *entryAt(const VnsmMachine *m, int32_t index)
{
    // Handler results and the -1 of a machine not started both arrive here, so an index outside
    // the table gives null rather than a row.
    if (!m->table || index < 0 || index >= m->count) {
        return nullptr;
    }
    for (const VnsmState *s = m->table; s->handler; ++s) {
        if (isDataEntry(*s)) {
            continue;
        }
        if (index-- == 0) {
            return s;
        }
    }
    return nullptr;
}

// Counts the states and allocates the working block the table asks for.
bool prepareTable(VnsmMachine *m)
{
    m->count = 0;
    m->data = nullptr;
    intptr_t dataSize = 0;
    for (const VnsmState *s = m->table; s && s->handler; ++s) {
        // Sizes of several data rows add up to one block: rows of 40 and 24 bytes give 64. A size
        // of zero or less adds nothing.
        if (isDataEntry(*s)) {
            dataSize += s->parameter.value > 0 ? s->parameter.value : 0;
        } else {
            ++m->count;
        }
    }
    if (dataSize > 0) {
        // The block is not cleared, so handlers must set a field before reading it. It lives as
        // long as the machine and keeps its contents across transitions.
        m->data = std::malloc(static_cast<size_t>(dataSize));
        if (!m->data) {
            return false;
        }
    }
    return true;
}

void forwardLog(VnsmMachine *m, const char *format, va_list args)
{
    VnsmMachine *root = m->root;
    // The callback receives the root, not the child that logged. The test against m keeps a root
    // that had this function as its own callback from calling itself endlessly.
    if (root && root != m && root->log) {
        root->log(root, format, args);
    }
}

const char *forwardEventName(VnsmMachine *m, uint32_t event)
{
    VnsmMachine *root = m->root;
    if (root && root != m && root->eventName) {
        return root->eventName(root, event);
    }
    return nullptr;
}

// Appends text to the log line, doubling '%' when the text is a name rather
// than a format, and never past the line's limit.
void append(char *buf, size_t &len, const char *text, bool escapePercent)
{
    for (; text && *text && len < static_cast<size_t>(VNSM_LOG_TEXT_MAX); ++text) {
        if (escapePercent && *text == '%') {
            // A doubled '%' goes in whole or not at all; a lone one would turn a name into a
            // conversion.
            if (len + 2 > static_cast<size_t>(VNSM_LOG_TEXT_MAX)) {
                break;
            }
            buf[len++] = '%';
        }
        buf[len++] = *text;
    }
    // len never exceeds VNSM_LOG_TEXT_MAX, so the terminator fits in the buffer's one extra byte.
    buf[len] = '\0';
}

void appendBracketed(char *buf, size_t &len, char open, const char *name, char close)
{
    const char o[2] = {open, '\0'};
    const char c[2] = {close, '\0'};
    append(buf, len, o, false);
    append(buf, len, name, true);
    append(buf, len, c, false);
}

void appendChain(const VnsmMachine *m, char *buf, size_t &len)
{
    // Parents are written first, so a child in state B under a parent in A reads "[A][B]".
    if (m->parent) {
        appendChain(m->parent, buf, len);
    }
    const VnsmState *s = vnsm_current_state(m);
    appendBracketed(buf, len, '[', s ? s->name : "?", ']');
}

// Cutting the line may leave half a conversion at its end ("%", "%0"), which
// the log callback would read past; drop it.
void dropIncompleteConversion(char *buf, size_t &len)
{
    size_t i = 0;
    while (i < len) {
        if (buf[i] != '%') {
            ++i;
            continue;
        }
        const size_t start = i++;
        // Flags, width, precision and length modifiers are skipped. "ab%0" ends within them and is
        // cut to "ab", while "%%" stops at its second '%' and counts as complete. Only the tail
        // goes, so the remaining conversions still match the leading arguments.
        while (i < len && std::strchr("-+ #0123456789.*'hlLqjzt", buf[i])) {
            ++i;
        }
        if (i >= len) {
            len = start;
            buf[len] = '\0';
            return;
        }
        ++i; // the conversion character (or the second '%' of "%%")
    }
}

void writeLine(VnsmMachine *m, const char *format, va_list args)
{
    VnsmMachine *root = m->root ? m->root : m;
    // One buffer serves the whole chain, so a line's text holds only until the next line is built.
    char *buf = root->logBuffer;
    if (!buf || !root->log) {
        return;
    }
    size_t len = 0;
    buf[0] = '\0';
    appendChain(m, buf, len);
    const char *eventName = nullptr;
    if (m->event <= VNSM_EV_CHILD_COMPLETE) {
        eventName = machineEventNames[m->event];
    } else if (m->eventName) {
        eventName = m->eventName(m, m->event);
    }
    if (eventName) {
        appendBracketed(buf, len, '{', eventName, '}');
    } else {
        char code[16];
        std::snprintf(code, sizeof code, "{%04x}", static_cast<unsigned>(m->event));
        append(buf, len, code, false);
    }
    // The message keeps its '%' signs because the finished line is itself the format that the
    // callback expands with args.
    append(buf, len, format, false);
    dropIncompleteConversion(buf, len);
    root->log(root, buf, args);
}

// Variadic only to obtain a valid va_list; the empty format consumes no argument.
void writeAutoLine(VnsmMachine *m, ...)
{
    va_list args;
    va_start(args, m);
    writeLine(m, "", args);
    va_end(args);
}

// Frees without sending VNSM_EV_STATE_EXIT, so states of a discarded child get no chance to clean
// up. The log buffer is left alone because the root owns it.
void destroyChain(VnsmMachine *m)
{
    while (m) {
        VnsmMachine *next = m->child;
        std::free(m->data);
        std::free(m);
        m = next;
    }
}

VnsmMachine *createChild(VnsmMachine *parent, const VnsmState *table)
{
    if (!table) {
        return nullptr;
    }
    // Zeroed memory supplies the starting values of elapsed, advanced, event, result and child.
    auto *child = static_cast<VnsmMachine *>(std::calloc(1, sizeof(VnsmMachine)));
    if (!child) {
        return nullptr;
    }
    child->name = "CHILD";
    child->table = table;
    child->context = parent->context;
    child->log = &forwardLog;
    child->eventName = &forwardEventName;
    child->parent = parent;
    child->root = parent->root;
    child->logBuffer = parent->root->logBuffer;
    child->current = -1;
    child->previous = -1;
    if (!prepareTable(child)) {
        std::free(child);
        return nullptr;
    }
    parent->child = child;
    // Entering state 0 may create a further child in turn, so a whole chain can arise from one
    // call.
    vnsm_start(child);
    return child;
}

// A state without a time-out may be held for weeks; stop counting rather
// than overflow.
int32_t addElapsed(int32_t elapsed, int32_t ms)
{
    if (ms <= 0) {
        return elapsed;
    }
    return elapsed > INT32_MAX - ms ? INT32_MAX : elapsed + ms;
}

bool isQuiet(const VnsmState *s)
{
    return (s->flags & VNSM_QUIET) != 0;
}

// Enters the target state and follows every other index that entry handlers
// return; the state finally kept gets its child machine.
void enter(VnsmMachine *m, int32_t target)
{
    for (;;) {
        // The target must be a valid index, which the callers check. On a first start there is no
        // old state and nothing is sent.
        if (const VnsmState *old = vnsm_current_state(m)) {
            m->event = VNSM_EV_STATE_EXIT;
            if (!isQuiet(old)) {
                writeAutoLine(m);
            }
            // The exit handler runs while the child still exists, so it can read the child's
            // result. Its return value is ignored.
            old->handler(m, VNSM_EV_STATE_EXIT, 0, nullptr);
            m->event = VNSM_EV_NONE;
        }
        destroyChain(m->child);
        m->child = nullptr;

        m->previous = m->current;
        m->current = target;
        m->elapsed = 0;
        m->advanced = 0;
        const VnsmState *s = entryAt(m, target);

        m->event = VNSM_EV_STATE_ENTER;
        if (!isQuiet(s)) {
            writeAutoLine(m);
        }
        // For a child state the pointer carries the table and the integer argument is only its
        // truncated address; for other states both carry the number.
        void *param = (s->flags & VNSM_CHILD) ? const_cast<VnsmState *>(s->parameter.table)
                                              : reinterpret_cast<void *>(s->parameter.value);
        const int32_t next = s->handler(m, VNSM_EV_STATE_ENTER,
                                        static_cast<int32_t>(reinterpret_cast<intptr_t>(param)), param);
        m->event = VNSM_EV_NONE;

        // An entry handler returning 2 in state 0 makes state 0 exit at once and state 2 enter.
        // Two states whose entry handlers name each other would loop here forever.
        if (next >= 0 && next < m->count && next != target) {
            target = next;
            continue;
        }
        if (s->flags & VNSM_CHILD) {
            // If this fails, the child stays null and the next dispatch reports completion with
            // -1.
            createChild(m, s->parameter.table);
        }
        return;
    }
}

// Hands one event to the current state; true when it led to a transition.
bool handle(VnsmMachine *m, uint32_t event, int32_t arg, void *ptr)
{
    const VnsmState *s = vnsm_current_state(m);
    if (!s) {
        return false;
    }
    m->event = event;
    // Ticks are not logged, or each would write a line.
    if (!isQuiet(s) && event != VNSM_EV_TIMEOUT) {
        writeAutoLine(m);
    }
    const int32_t next = s->handler(m, event, arg, ptr);
    m->event = VNSM_EV_NONE;
    // Naming the current state means staying: no exit, no entry, and the time-out keeps counting.
    if (next < 0 || next >= m->count || next == m->current) {
        return false;
    }
    enter(m, next);
    return true;
}

} // namespace

int32_t vnsm_data_block(VnsmMachine *, uint32_t, int32_t, void *)
{
    return -1;
}

int vnsm_init(VnsmMachine *machine, const char *name, const VnsmState *table, void *context, VnsmLogFn log,
              VnsmEventNameFn eventName)
{
    // Old contents are overwritten without being freed, so an initialised machine must pass
    // through vnsm_destroy before it is prepared again.
    machine->name = name;
    machine->table = table;
    machine->context = context;
    machine->log = log;
    machine->eventName = eventName;
    machine->child = nullptr;
    machine->parent = nullptr;
    machine->root = machine;
    machine->elapsed = 0;
    machine->advanced = 0;
    machine->event = VNSM_EV_NONE;
    machine->result = 0;
    machine->current = -1;
    machine->previous = -1;
    machine->logBuffer = static_cast<char *>(std::malloc(VNSM_LOG_TEXT_MAX + 1));
    if (!machine->logBuffer) {
        // With no states counted, a later vnsm_start enters nothing.
        machine->count = 0;
        machine->data = nullptr;
        return 0;
    }
    machine->logBuffer[0] = '\0';
    if (!prepareTable(machine)) {
        std::free(machine->logBuffer);
        machine->logBuffer = nullptr;
        return 0;
    }
    return 1;
}

int vnsm_start(VnsmMachine *machine)
{
    // Forgetting the current state means a restart sends it no exit event; its child is still
    // freed on entering state 0.
    machine->current = -1;
    if (machine->count > 0) {
        enter(machine, 0);
    }
    return 1;
}

int vnsm_dispatch(VnsmMachine *machine, uint32_t event, int32_t arg, void *ptr)
{
    // A machine not started yet is started here, and the event then goes on to state 0.
    if (machine->current < 0 || machine->current >= machine->count) {
        vnsm_log_raw(machine, "Invalid State Detected [%d]", machine->current);
        vnsm_start(machine);
        if (!vnsm_current_state(machine)) {
            return 1;
        }
    }

    if (event == VNSM_EV_TIMEOUT) {
        machine->elapsed = addElapsed(machine->elapsed, arg);
        // The tick takes over the time that vnsm_advance counted, so all of elapsed may now be
        // judged.
        machine->advanced = 0;
    }
    // VNSM_EV_NONE skips the handler but still lets child completion and time-outs be checked.
    if (event != VNSM_EV_NONE && handle(machine, event, arg, ptr)) {
        return 1;
    }

    const VnsmState *s = vnsm_current_state(machine);
    if (s->flags & VNSM_CHILD) {
        if (machine->child) {
            vnsm_dispatch(machine->child, event, arg, ptr);
            const VnsmMachine *child = machine->child;
            const VnsmState *childState = child ? vnsm_current_state(child) : nullptr;
            // A parent that stays is told again at every further event while the child remains in
            // its final state.
            if (childState && (childState->flags & VNSM_FINAL) &&
                handle(machine, VNSM_EV_CHILD_COMPLETE, child->result, ptr)) {
                return 1;
            }
        } else {
            vnsm_log_raw(machine, "Child state machine requested, none found (state=%d[%s])",
                         machine->current, s->name);
            // The result -1 lets the parent leave a state whose child could not be created.
            if (handle(machine, VNSM_EV_CHILD_COMPLETE, -1, nullptr)) {
                return 1;
            }
        }
    }

    // Time that only an advance brought waits for the tick.
    const int32_t judged = event == VNSM_EV_TIMEOUT ? machine->elapsed : machine->elapsed - machine->advanced;
    if (s->timeout > 0 && judged >= s->timeout) {
        handle(machine, VNSM_EV_STATE_TIMEOUT, machine->elapsed, nullptr);
        // A state that stays gets its time-out again after a full period. The excess is dropped:
        // 1000 ms with ticks of 300 expires at 1200 and restarts from 0.
        machine->elapsed = 0;
        machine->advanced = 0;
    }
    return 1;
}

int vnsm_advance(VnsmMachine *machine, int32_t ms)
{
    for (VnsmMachine *m = machine; m; m = m->child) {
        if (vnsm_current_state(m)) {
            m->elapsed = addElapsed(m->elapsed, ms);
            // Counted in both fields, so their difference remains the time brought by ticks.
            m->advanced = addElapsed(m->advanced, ms);
        }
    }
    return 1;
}

int vnsm_restart_timeouts(VnsmMachine *machine)
{
    for (VnsmMachine *m = machine; m; m = m->child) {
        m->elapsed = 0;
        // Clearing elapsed alone would make the judged time negative until the next tick.
        m->advanced = 0;
    }
    return 1;
}

int32_t vnsm_remaining(const VnsmMachine *machine)
{
    int32_t remaining = INT32_MAX;
    for (const VnsmMachine *m = machine; m; m = m->child) {
        const VnsmState *s = vnsm_current_state(m);
        // Not started, or a child that finished: the parent hears of it at
        // the next event, which a tick can be.
        if (!s || (m != machine && (s->flags & VNSM_FINAL) != 0)) {
            return 0;
        }
        if (s->timeout > 0) {
            // A parent with 50 ms left and a child with 180 give 50; an overdue state gives 0, not
            // a negative wait.
            remaining = std::min(remaining, std::max(0, s->timeout - m->elapsed));
        }
    }
    return remaining;
}

int vnsm_destroy(VnsmMachine *machine)
{
    // The machine structure itself belongs to the caller and is not freed. No exit event is sent,
    // and the cleared pointers make a second call harmless.
    destroyChain(machine->child);
    machine->child = nullptr;
    std::free(machine->data);
    machine->data = nullptr;
    if (!machine->parent) {
        std::free(machine->logBuffer);
    }
    machine->logBuffer = nullptr;
    return 1;
}

void vnsm_log(VnsmMachine *machine, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    writeLine(machine, format ? format : "", args);
    va_end(args);
}

void vnsm_log_raw(VnsmMachine *machine, const char *format, ...)
{
    if (!machine->log) {
        return;
    }
    va_list args;
    va_start(args, format);
    // Bypasses the shared buffer, so it also works where that buffer is missing. A child's message
    // reaches the root's callback through forwardLog.
    machine->log(machine, format, args);
    va_end(args);
}

const VnsmState *vnsm_current_state(const VnsmMachine *machine)
{
    return entryAt(machine, machine->current);
}
