/*
 * Routes received bytes, elapsed time and job events to the handlers of the engine's current mode,
 * and sends output, log lines and notifications back through the owner's callbacks. The mode
 * number selects an entry of vnp_modes, whose hooks may be null, so each hook is tested before its
 * call. One job at a time is current; it is let go once its state is VNP_JOB_FINISHED. Device info
 * is read and written under infoMutex, while mode, job and notification are used here without a
 * lock, so calls that touch them must not overlap.
 */
#include "protocol/vnp_engine.h"

#include "protocol/vnp_modes.h"
#include "protocol/zmodem.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Dumps in log lines stop at 79 characters.
constexpr size_t DUMP_SIZE = 80;
constexpr size_t DUMP_LIMIT = 79;

// Indexed by event minus VNP_EV_SWITCHTO, so the order here must follow the event codes; a new
// code needs its name at the same position.
const char *const engineEventNames[] = {
    "VNP_EV_SWITCHTO",   "VNP_EV_SWITCHFROM",     "VNP_EV_NEWJOB",
    "VNP_EV_CANCELJOB",  "VNP_EV_RAWDATA",        "VNP_EV_BOOTS_RESPONSE",
    "VNP_EV_LW_MESSAGE", "VNP_EV_WIZARD_MESSAGE", "VNP_EV_MDI_MESSAGE",
};

// Null for a mode number outside the table. Callers take that as a mode without handlers, which
// keeps a stray number from indexing past vnp_modes.
const VnpMode *currentMode(const VnpEngine *engine)
{
    const int32_t mode = engine->mode;
    if (mode < 0 || mode >= VNP_MODE_COUNT) {
        return nullptr;
    }
    return &vnp_modes[mode];
}

// "%02x " per byte while at least 4 characters of room remain: 26 bytes at most.
void hexDump(char (&out)[DUMP_SIZE], const uint8_t *bytes, int32_t length)
{
    size_t pos = 0;
    out[0] = '\0';
    // Each step writes three characters and a terminator, hence the 4. After 25 bytes pos is 75
    // and 79 - 75 still admits one more; at 78 the loop ends.
    for (int32_t i = 0; i < length && DUMP_LIMIT - pos >= 4; ++i) {
        pos += static_cast<size_t>(std::snprintf(out + pos, DUMP_SIZE - pos, "%02x ", bytes[i]));
    }
    out[DUMP_LIMIT] = '\0';
}

// Line feeds and carriage returns as \n and \r, every other byte as itself.
void escapedText(char (&out)[DUMP_SIZE], const uint8_t *bytes, size_t length)
{
    size_t pos = 0;
    for (size_t i = 0; i < length; ++i) {
        const char c = static_cast<char>(bytes[i]);
        const bool escaped = c == '\n' || c == '\r';
        // An escape pair is never split. At pos 78 a plain character still fits, but a line feed
        // would need 80 and ends the text instead.
        if (pos + (escaped ? 2 : 1) > DUMP_LIMIT) {
            break;
        }
        if (escaped) {
            out[pos++] = '\\';
            out[pos++] = c == '\n' ? 'n' : 'r';
        } else {
            out[pos++] = c;
        }
    }
    out[pos] = '\0';
}

void postAndDeliver(VnpEngine *engine, int32_t kind)
{
    vnp_deliver(vnp_post(engine, kind));
}

// States other than 1 to 5 have no hook and pass silently.
void callJobHook(VnpEngine *engine, VnpJobStruct *job, int32_t state)
{
    const VnpEngineCallbacks &cb = engine->callbacks;
    void (*hook)(VnpEngine *, VnpJobStruct *) = nullptr;
    switch (state) {
    case 1:
        hook = cb.jobState1;
        break;
    case 2:
        hook = cb.jobState2;
        break;
    case 3:
        hook = cb.jobState3;
        break;
    case 4:
        hook = cb.jobState4;
        break;
    case 5:
        hook = cb.jobState5;
        break;
    default:
        break;
    }
    if (hook) {
        hook(engine, job);
    }
}

// Stores the state, tells the job, then the owner; a finished current job is
// let go.
void changeJobState(VnpEngine *engine, VnpJobStruct *job, int32_t state)
{
    // The state is stored first so that both callbacks already see it in the job. The job must
    // outlive stateCallback, because the engine's hook receives it next.
    job->state = state;
    if (job->stateCallback) {
        job->stateCallback(job, state);
    }
    // A job with no engine still records its state and runs its own callback; there is just no
    // owner to tell.
    if (!engine) {
        return;
    }
    callJobHook(engine, job, state);
    // Reads job->state again instead of the parameter, since a callback may have moved the job on.
    // A callback may also have put another job in currentJob, and that one is left alone.
    if (engine->currentJob == job && job->state == VNP_JOB_FINISHED) {
        engine->currentJob = nullptr;
    }
}

void dropFinishedJob(VnpEngine *engine)
{
    if (engine->currentJob && engine->currentJob->state == VNP_JOB_FINISHED) {
        engine->currentJob = nullptr;
    }
}

// Callers hold infoMutex. A null out turns the call into a plain test of whether a version is
// known; on VNP_ERR_NOT_REPORTED, out is left untouched.
int versionSlot(bool valid, const vn::Version &slot, vn::Version *out)
{
    if (!valid) {
        return VNP_ERR_NOT_REPORTED;
    }
    if (out) {
        *out = slot;
    }
    return VNP_OK;
}

// A null version withdraws the stored one: the flag goes false and the slot returns to its
// default. Callers hold infoMutex.
void storeVersion(bool &valid, vn::Version &slot, const vn::Version *version)
{
    valid = version != nullptr;
    slot = version ? *version : vn::Version{};
}

} // namespace

VnpEngine *vnp_engine_create(const VnpEngineCallbacks *callbacks, void *owner)
{
    // The memory comes from calloc and the object from placement new, so vnp_engine_free has to
    // run the destructor by hand and then call free; delete would not match.
    void *memory = std::calloc(1, sizeof(VnpEngine));
    if (!memory) {
        return nullptr;
    }
    // Value-initialised: every plain member zero, the info mutex constructed.
    auto *engine = new (memory) VnpEngine();
    if (callbacks) {
        engine->callbacks = *callbacks;
    }
    engine->owner = owner;
    engine->autoConnectOff = 1;
    engine->preferredMode = VNP_MODE_MDI;
    engine->currentJob = nullptr;
    // Callbacks and owner are set before this loop, so a mode's create hook can already use them.
    // The notification flags are still zero here, and vnp_deliver drops whatever a hook posts
    // unless the hook enables that kind itself.
    for (const VnpMode &mode : vnp_modes) {
        if (mode.create) {
            mode.create(engine);
        }
    }
    engine->notifyEnabled[VNP_NOTIFY_DEVICE_INFO] = 1;
    engine->notifyEnabled[VNP_NOTIFY_MODE] = 1;
    for (int32_t kind = VNP_NOTIFY_FLASH_PROGRESS; kind <= VNP_NOTIFY_DSP_FEATURE; ++kind) {
        engine->notifyEnabled[kind] = 1;
    }
    engine->notifyEnabled[VNP_NOTIFY_BUS_ANSWER] = 1;
    return engine;
}

int vnp_engine_free(VnpEngine *engine)
{
    if (!engine) {
        return 1;
    }
    // The destroy hooks run while the engine is still whole; the destructor and the release of the
    // memory must stay after them.
    for (const VnpMode &mode : vnp_modes) {
        if (mode.destroy) {
            mode.destroy(engine);
        }
    }
    engine->~VnpEngine();
    std::free(engine);
    return 1;
}

int vnp_switch_mode(VnpEngine *engine, int32_t mode)
{
    // A bus request asked on the link that ends gets no answer.
    vnp_mdi_end_answers(engine, VNP_BUS_LINK_LOST);
    // The number is stored even if it is out of range; the engine then has no handlers, but the
    // notification still goes out. Switching to the mode already set runs its start hook again.
    // The notification comes last, so a listener sees the new mode already started.
    engine->mode = mode;
    const VnpMode *entered = currentMode(engine);
    if (entered && entered->start) {
        entered->start(engine);
    }
    postAndDeliver(engine, VNP_NOTIFY_MODE);
    return 1;
}

int vnp_set_baud(VnpEngine *engine, uint32_t baud)
{
    // The callback gets the rate on every call, even an unchanged one, while the notification goes
    // out only when the stored rate differs. Rate changes are announced under the same kind as
    // mode changes.
    if (engine->callbacks.setBaud) {
        engine->callbacks.setBaud(engine, baud);
        vnp_log(engine, "SETBAUD", "%d", static_cast<int>(baud));
    }
    if (baud != engine->baud) {
        engine->baud = baud;
        postAndDeliver(engine, VNP_NOTIFY_MODE);
    }
    return 1;
}

void vnp_send(VnpEngine *engine, const uint8_t *bytes, int32_t length)
{
    if (!engine->callbacks.write) {
        vnp_log(engine, "TX", "Error: failed to send %d bytes", length);
        return;
    }
    engine->callbacks.write(engine, bytes, length);
    char dump[DUMP_SIZE];
    hexDump(dump, bytes, length);
    vnp_log(engine, "TX", "%d bytes [%s]", length, dump);
}

// Formats into engine->text, which all calls on the engine share, so each call overwrites the text
// before it. Without a write callback nothing is formatted or logged.
void vnp_send_text(VnpEngine *engine, const char *format, ...)
{
    if (!engine->callbacks.write) {
        return;
    }
    va_list args;
    va_start(args, format);
    const int formatted = std::vsnprintf(engine->text, sizeof engine->text, format, args);
    va_end(args);
    if (formatted < 0) {
        return;
    }
    // The formatter reports the length the whole text would have had; only
    // what fits the buffer exists.
    const size_t length = std::min(static_cast<size_t>(formatted), sizeof engine->text - 1);
    engine->callbacks.write(engine, reinterpret_cast<const uint8_t *>(engine->text),
                            static_cast<int32_t>(length));
    char dump[DUMP_SIZE];
    escapedText(dump, reinterpret_cast<const uint8_t *>(engine->text), length);
    vnp_log(engine, "TXA", "%s", dump);
}

// Without the callback the answer is 0, meaning no room, not unlimited room.
int32_t vnp_tx_room(VnpEngine *engine)
{
    return engine->callbacks.txRoom ? engine->callbacks.txRoom(engine) : 0;
}

int vnp_receive(VnpEngine *engine, const uint8_t *bytes, int32_t length)
{
    if (bytes && length > 0) {
        char dump[DUMP_SIZE];
        hexDump(dump, bytes, length);
        vnp_log(engine, "RX", "%d bytes [%s]", length, dump);
        escapedText(dump, bytes, static_cast<size_t>(length));
        vnp_log(engine, "RXA", "%d bytes [%s]", length, dump);
        const VnpMode *mode = currentMode(engine);
        if (mode && mode->rx) {
            mode->rx(engine, bytes, length);
        }
    }
    // Runs for empty input too, so any call to vnp_receive releases a job that has finished in the
    // meantime.
    dropFinishedJob(engine);
    return 1;
}

int vnp_tick(VnpEngine *engine, int32_t elapsedMs)
{
    const VnpMode *mode = currentMode(engine);
    if (mode && mode->tick) {
        mode->tick(engine, elapsedMs);
    }
    return 1;
}

// Moves the current mode's timed state machine forward, separately from vnp_tick, which calls the
// mode's tick hook. A new mode with a machine needs a case here and in vnp_next_deadline.
int vnp_advance(VnpEngine *engine, int32_t elapsedMs)
{
    switch (engine->mode) {
    case VNP_MODE_UNKNOWN:
        vnsm_advance(&engine->probe.machine, elapsedMs);
        break;
    case VNP_MODE_BOOTS:
        vnsm_advance(&engine->boots.machine, elapsedMs);
        break;
    case VNP_MODE_WIZARD:
        vnsm_advance(&engine->wizard.machine, elapsedMs);
        break;
    case VNP_MODE_MDI:
        vnp_mdi_advance(engine, elapsedMs);
        break;
    case VNP_MODE_LW:
        vnsm_advance(&engine->lw.machine, elapsedMs);
        break;
    default:
        break;
    }
    return 1;
}

// Returns the shortest wait until the current mode has timed work, or INT32_MAX for a mode without
// a case here. busy may be null; it is set while an unfinished job is current or an MDI transfer
// is in state 1 or 2.
int32_t vnp_next_deadline(VnpEngine *engine, bool *busy)
{
    bool working = engine->currentJob != nullptr && engine->currentJob->state != VNP_JOB_FINISHED;
    int32_t remaining = INT32_MAX;
    switch (engine->mode) {
    case VNP_MODE_UNKNOWN:
        remaining = vnsm_remaining(&engine->probe.machine);
        break;
    case VNP_MODE_BOOTS:
        remaining = vnsm_remaining(&engine->boots.machine);
        break;
    case VNP_MODE_WIZARD:
        remaining = vnsm_remaining(&engine->wizard.machine);
        break;
    case VNP_MODE_MDI:
        remaining = std::min(vnsm_remaining(&engine->mdi.machine), vnp_mdi_answer_remaining(engine));
        // A transfer counts only in these two states; its deadline then competes with those of the
        // machine and the pending answers. With 500, 200 and 50 the result is 50.
        if (engine->mdi.transfer && (engine->mdi.transferState == 1 || engine->mdi.transferState == 2)) {
            working = true;
            remaining = std::min(remaining, zmodem_next_deadline(engine->mdi.transfer));
        }
        break;
    case VNP_MODE_LW:
        remaining = vnsm_remaining(&engine->lw.machine);
        break;
    default:
        break;
    }
    if (busy) {
        *busy = working;
    }
    return remaining;
}

// Not a pure query: a finished job is also let go here. A null engine counts as idle.
bool vnp_job_idle(VnpEngine *engine)
{
    if (!engine || !engine->currentJob) {
        return true;
    }
    if (engine->currentJob->state == VNP_JOB_FINISHED) {
        engine->currentJob = nullptr;
        return true;
    }
    return false;
}

// The job must already be in currentJob. Its callbacks see the running state before the mode
// receives VNP_EV_NEWJOB, and the result is VNP_OK even if the mode has no event hook.
int vnp_start_job(VnpEngine *engine)
{
    VnpJobStruct *job = engine->currentJob;
    if (!job) {
        return VNP_ERR_FAILED;
    }
    changeJobState(engine, job, VNP_JOB_RUNNING);
    const VnpMode *mode = currentMode(engine);
    if (mode && mode->event) {
        mode->event(engine, VNP_EV_NEWJOB, 0, nullptr);
    }
    return VNP_OK;
}

void vnp_set_job_state(VnpJobStruct *job, int32_t state)
{
    if (job) {
        changeJobState(job->engine, job, state);
    }
}

void vnp_finish_job(VnpJobStruct *job, int32_t result)
{
    if (job) {
        // Stored before the state change so that the callbacks for the finished state can read the
        // result.
        job->result = result;
        changeJobState(job->engine, job, VNP_JOB_FINISHED);
    }
}

VnpJobStruct *vnp_current_job(const VnpEngine *engine)
{
    return engine->currentJob;
}

void *vnp_owner(const VnpEngine *engine)
{
    return engine->owner;
}

int32_t vnp_mode(const VnpEngine *engine)
{
    return engine->mode;
}

int vnp_set_auto_connect_off(VnpEngine *engine, int32_t value)
{
    engine->autoConnectOff = value;
    return 1;
}

// Fills the engine's single notification slot, so the returned pointer holds this notification
// only until the next post. Callers can add details between vnp_post and vnp_deliver. The sequence
// advances here, before any filtering, so a listener sees gaps where a kind is disabled.
VnpNotification *vnp_post(VnpEngine *engine, int32_t kind)
{
    VnpNotification *n = &engine->notification;
    n->kind = kind;
    n->sequence = engine->notificationCounter++;
    n->engine = engine;
    return n;
}

void vnp_deliver(VnpNotification *notification)
{
    VnpEngine *engine = notification->engine;
    const int32_t kind = notification->kind;
    // The range tests must stay ahead of the notifyEnabled lookup, which kind indexes.
    if (!engine || kind < 0 || kind >= VNP_NOTIFY_KIND_COUNT || !engine->notifyEnabled[kind]) {
        return;
    }
    if (engine->callbacks.notify) {
        engine->callbacks.notify(engine, notification);
    }
}

void vnp_reset_device_info(VnpEngine *engine)
{
    {
        // The inner block releases the mutex before the notification. A listener may well call a
        // getter such as vnp_product_id, which takes the same mutex and would lock up if it were
        // still held.
        std::lock_guard lock(engine->infoMutex);
        engine->info = VnpDeviceInfo{};
    }
    postAndDeliver(engine, VNP_NOTIFY_DEVICE_INFO);
}

int vnp_product_id(const VnpEngine *engine, uint16_t *out)
{
    std::lock_guard lock(engine->infoMutex);
    if (!engine->info.productValid) {
        return VNP_ERR_NOT_REPORTED;
    }
    if (out) {
        *out = engine->info.productId;
    }
    return VNP_OK;
}

int vnp_boot_version(const VnpEngine *engine, vn::Version *out)
{
    std::lock_guard lock(engine->infoMutex);
    return versionSlot(engine->info.bootVersionValid, engine->info.bootVersion, out);
}

int vnp_app_version(const VnpEngine *engine, vn::Version *out)
{
    std::lock_guard lock(engine->infoMutex);
    return versionSlot(engine->info.appVersionValid, engine->info.appVersion, out);
}

int vnp_extra_version(const VnpEngine *engine, int32_t index, vn::Version *out)
{
    if (index < 0 || index > 1) {
        return VNP_ERR_NOT_REPORTED;
    }
    std::lock_guard lock(engine->infoMutex);
    return versionSlot(engine->info.extraVersionValid[index], engine->info.extraVersion[index], out);
}

// Copies at most size bytes and does not report the length: with size 8 and 12 stored bytes, the
// first 8 arrive, and with a larger buffer the rest stays as it was. A null buffer only asks
// whether a serial number is known.
int vnp_serial_number(const VnpEngine *engine, uint8_t *buffer, int32_t size)
{
    std::lock_guard lock(engine->infoMutex);
    if (!engine->info.serialValid) {
        return VNP_ERR_NOT_REPORTED;
    }
    if (buffer && size > 0) {
        const int32_t n = std::min(size, engine->info.serialLength);
        std::memcpy(buffer, engine->info.serial, static_cast<size_t>(n));
    }
    return VNP_OK;
}

int vnp_dip_config(const VnpEngine *engine, VnpDipConfig *out)
{
    std::lock_guard lock(engine->infoMutex);
    if (!engine->info.dipValid) {
        return VNP_ERR_NOT_REPORTED;
    }
    if (out) {
        *out = engine->info.dip;
    }
    return VNP_OK;
}

// The status has no valid flag, so before the first vnp_set_system_status the default value is
// returned with VNP_OK. That leaves nothing to ask without an output, hence the error for null.
int vnp_system_status(const VnpEngine *engine, uint32_t *out)
{
    if (!out) {
        return VNP_ERR_NULL_OUTPUT;
    }
    std::lock_guard lock(engine->infoMutex);
    *out = engine->info.systemStatus;
    return VNP_OK;
}

void vnp_set_product_id(VnpEngine *engine, uint16_t productId)
{
    std::lock_guard lock(engine->infoMutex);
    engine->info.productValid = true;
    engine->info.productId = productId;
}

void vnp_set_boot_version(VnpEngine *engine, const vn::Version *version)
{
    std::lock_guard lock(engine->infoMutex);
    storeVersion(engine->info.bootVersionValid, engine->info.bootVersion, version);
}

void vnp_set_app_version(VnpEngine *engine, const vn::Version *version)
{
    std::lock_guard lock(engine->infoMutex);
    storeVersion(engine->info.appVersionValid, engine->info.appVersion, version);
}

int vnp_set_extra_version(VnpEngine *engine, int32_t index, const vn::Version *version)
{
    if (index < 0 || index > 1) {
        return VNP_ERR_NOT_REPORTED;
    }
    std::lock_guard lock(engine->infoMutex);
    storeVersion(engine->info.extraVersionValid[index], engine->info.extraVersion[index], version);
    return VNP_OK;
}

void vnp_set_serial_number(VnpEngine *engine, const uint8_t *bytes, int32_t length)
{
    // Null bytes or a negative length become 0, and a longer number is cut to
    // VNP_SERIAL_NUMBER_SIZE. Even an empty one is marked valid below; only vnp_reset_device_info
    // here withdraws it.
    const int32_t n = bytes ? std::clamp<int32_t>(length, 0, VNP_SERIAL_NUMBER_SIZE) : 0;
    std::lock_guard lock(engine->infoMutex);
    // Clears the whole field so that a shorter number leaves no tail of a longer one behind it.
    std::memset(engine->info.serial, 0, sizeof engine->info.serial);
    if (n > 0) {
        std::memcpy(engine->info.serial, bytes, static_cast<size_t>(n));
    }
    engine->info.serialLength = n;
    engine->info.serialValid = true;
}

void vnp_set_dip_config(VnpEngine *engine, const VnpDipConfig *config)
{
    std::lock_guard lock(engine->infoMutex);
    engine->info.dipValid = config != nullptr;
    engine->info.dip = config ? *config : VnpDipConfig{};
    // Forces a terminator into the last position, since the caller's text may fill the field
    // completely.
    engine->info.dip.text[VNP_DIP_TEXT_SIZE - 1] = '\0';
}

void vnp_set_system_status(VnpEngine *engine, uint32_t status)
{
    std::lock_guard lock(engine->infoMutex);
    engine->info.systemStatus = status;
}

void vnp_log(VnpEngine *engine, const char *tag, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vnp_logv(engine, tag, format, args);
    va_end(args);
}

void vnp_logv(VnpEngine *engine, const char *tag, const char *format, va_list args)
{
    if (engine->callbacks.log) {
        engine->callbacks.log(engine, tag, format, args);
    }
}

// Whether the callback or the C library serves a block is decided anew in vnp_free, so the malloc
// and free callbacks must be set as a pair and not changed while blocks are in use.
void *vnp_malloc(VnpEngine *engine, size_t size)
{
    return engine->callbacks.malloc ? engine->callbacks.malloc(engine, size) : std::malloc(size);
}

void vnp_free(VnpEngine *engine, void *block)
{
    if (engine->callbacks.free) {
        engine->callbacks.free(engine, block);
    } else {
        std::free(block);
    }
}

// Null for codes outside the engine's own range, so callers need a fallback before printing the
// name.
const char *vnp_event_name(uint32_t event)
{
    if (event >= VNP_EV_SWITCHTO && event <= VNP_EV_MDI_MESSAGE) {
        return engineEventNames[event - VNP_EV_SWITCHTO];
    }
    return nullptr;
}

// Needs four readable bytes and a non-null out. Bytes 12 34 56 78 in hex give 0x12345678, and the
// returned pointer stands just past them, so reads can be chained. The casts come before the
// shifts because a byte would otherwise widen to a signed int, where a top byte of 0x80 or more
// reaches the sign bit.
const uint8_t *vnp_read_u32_be(const uint8_t *bytes, uint32_t *out)
{
    *out = static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
           static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
    return bytes + 4;
}
