// Device management jobs that move no file: reset (6), factory reset (7) and
// the local identifiers (20, 21). Reset and factory reset end the MDI link on
// purpose: the device restarts, and the engine goes back to probing to find
// it again.

#include "protocol/vnp_engine.h"
#include "protocol/vnp_mdi_jobs.h"
#include "protocol/vnp_modes.h"

#include <cstring>

namespace {

constexpr uint16_t CMD_VERSION = 0x001;
constexpr uint16_t CMD_RESET = 0x010;
constexpr uint16_t CMD_FACTORY_RESET = 0x011;
constexpr uint16_t CMD_LOCAL_ID_READ = 0x100;
constexpr uint16_t CMD_LOCAL_ID_WRITE = 0x101;

// A device that leaves this many ms of pings unanswered has restarted.
constexpr int32_t RESET_SILENCE_MS = 1000;
// The factory reset's error code that means the device is already resetting.
constexpr uint16_t FACTORY_RESET_BUSY_CODE = 2;
// Local identifier item 2, the MOST bypass setting: flags bit 1, byte 1 of
// the caller's buffer.
constexpr uint32_t LOCAL_ID_MOST_BYPASS = 2;
constexpr uint32_t LOCAL_ID_MOST_BYPASS_FLAG = 0x2;
constexpr size_t LOCAL_ID_MOST_BYPASS_BYTE = 1;

enum ResetState : int32_t {
    ResetStart,
    ResetWaitComplete,
    ResetComplete,
    ResetError,
};

enum FactoryResetState : int32_t {
    FactoryStart,
    FactoryComplete,
    FactoryError,
};

enum LocalIdState : int32_t {
    LocalIdStart,
    LocalIdMostBypass,
    LocalIdComplete,
    LocalIdError,
};

const MdiMessage *messageOf(uint32_t event, void *ptr)
{
    return event == VNP_EV_MDI_MESSAGE ? static_cast<const MdiMessage *>(ptr) : nullptr;
}

void sendEmpty(VnpEngine *engine, uint16_t command)
{
    mdi_send(engine, mdi_begin(engine, command));
}

// The job of the machine's type, set running; null when it is not current.
VnpJobStruct *startJob(VnsmMachine *m, int32_t type)
{
    VnpJobStruct *job = vnp_current_job_of_type(vnp_machine_engine(m), type);
    vnp_set_job_state(job, VNP_JOB_PROGRESS_START);
    return job;
}

// A restarting device no longer speaks MDI: probing finds it again.
int32_t onRestartComplete(VnsmMachine *m, uint32_t event, int32_t, void *ptr)
{
    if (event == VNSM_EV_STATE_ENTER) {
        VnpEngine *engine = vnp_machine_engine(m);
        VnpJobStruct *job =
            vnp_current_job_of_type(engine, static_cast<int32_t>(reinterpret_cast<intptr_t>(ptr)));
        m->result = VNP_OK;
        vnp_switch_mode(engine, VNP_MODE_UNKNOWN);
        vnp_finish_job(job, VNP_OK);
    }
    return -1;
}

template <int32_t Type> int32_t onJobError(VnsmMachine *m, uint32_t event, int32_t, void *)
{
    if (event == VNSM_EV_STATE_ENTER) {
        m->result = VNP_ERR_FAILED;
        vnp_finish_job(vnp_current_job_of_type(vnp_machine_engine(m), Type), VNP_ERR_FAILED);
    }
    return -1;
}

int32_t onResetStart(VnsmMachine *m, uint32_t event, int32_t, void *ptr)
{
    if (event == VNSM_EV_STATE_ENTER) {
        if (!startJob(m, VNP_JOB_RESET)) {
            return ResetError;
        }
        sendEmpty(vnp_machine_engine(m), CMD_RESET);
        return -1;
    }
    if (event == VNSM_EV_STATE_TIMEOUT) {
        return ResetError;
    }
    if (const MdiMessage *reply = messageOf(event, ptr)) {
        if (reply->command == MDI_CMD_ERROR) {
            return ResetError;
        }
        if (reply->command == CMD_RESET) {
            return ResetWaitComplete;
        }
    }
    return -1;
}

// Pings the device until it stays silent for over a second, or until it
// answers as a device just started (product id 0): one that restarts
// between two pings is never silent long enough. Silence counts only while
// pings go unanswered: each answer starts the count again, and a new ping
// goes out on the next tick. The count is the state's own time since the
// last answer, so a late tick never charges an answer that it found waiting.
struct ResetSilence
{
    int32_t answeredAt; // the state's elapsed time at the last answer
    bool pingDue;
};

int32_t onResetWait(VnsmMachine *m, uint32_t event, int32_t, void *ptr)
{
    auto *silence = static_cast<ResetSilence *>(m->data);
    if (!silence) {
        return ResetError;
    }
    switch (event) {
    case VNSM_EV_STATE_ENTER:
        *silence = {0, true};
        return -1;
    case VNSM_EV_TIMEOUT:
        if (silence->pingDue) {
            sendEmpty(vnp_machine_engine(m), CMD_VERSION);
            silence->pingDue = false;
        }
        return m->elapsed - silence->answeredAt > RESET_SILENCE_MS ? ResetComplete : -1;
    case VNSM_EV_STATE_TIMEOUT:
        return ResetError;
    default:
        if (const MdiMessage *reply = messageOf(event, ptr); reply && reply->command == CMD_VERSION) {
            MdiMessage copy = *reply;
            uint16_t productId = 0;
            if (mdi_get_u16(&copy, &productId) && productId == 0) {
                return ResetComplete;
            }
            *silence = {m->elapsed, true};
        }
        return -1;
    }
}

// A device that reports code 2 is already resetting, which is what was asked.
int32_t onFactoryStart(VnsmMachine *m, uint32_t event, int32_t, void *ptr)
{
    if (event == VNSM_EV_STATE_ENTER) {
        if (!startJob(m, VNP_JOB_FACTORY_RESET)) {
            return FactoryError;
        }
        sendEmpty(vnp_machine_engine(m), CMD_FACTORY_RESET);
        return -1;
    }
    if (event == VNSM_EV_STATE_TIMEOUT) {
        return FactoryError;
    }
    const MdiMessage *reply = messageOf(event, ptr);
    if (!reply) {
        return -1;
    }
    auto *message = static_cast<MdiMessage *>(ptr);
    if (reply->command == MDI_CMD_ERROR) {
        uint16_t code = 0;
        return mdi_get_u16(message, &code) && code == FACTORY_RESET_BUSY_CODE ? FactoryComplete
                                                                              : FactoryError;
    }
    if (reply->command == CMD_FACTORY_RESET) {
        uint8_t result = 0;
        return mdi_get_u8(message, &result) && result == 1 ? FactoryComplete : FactoryError;
    }
    return -1;
}

// Start sets the job running; the identifier steps follow.
template <int32_t Type> int32_t onLocalIdStart(VnsmMachine *m, uint32_t event, int32_t, void *)
{
    if (event != VNSM_EV_STATE_ENTER) {
        return -1;
    }
    VnpJobStruct *job = startJob(m, Type);
    // Without the caller's buffer there is nothing to read into or send.
    return job && job->data.localId.buffer ? LocalIdMostBypass : LocalIdError;
}

// Item 2 only when the flags ask for it. A write completes only when the
// device confirms it; no answer or an error reply fail it. A read completes
// only with the item's value: no answer, an error reply or a reply without
// the value fail it, and the caller's buffer keeps what it held.
template <int32_t Type> int32_t onMostBypass(VnsmMachine *m, uint32_t event, int32_t, void *ptr)
{
    VnpEngine *engine = vnp_machine_engine(m);
    VnpJobStruct *job = vnp_current_job_of_type(engine, Type);
    if (!job) {
        return LocalIdError;
    }
    auto *buffer = static_cast<uint8_t *>(job->data.localId.buffer);
    const bool read = Type == VNP_JOB_LOCAL_ID_READ;
    const uint16_t command = read ? CMD_LOCAL_ID_READ : CMD_LOCAL_ID_WRITE;
    if (event == VNSM_EV_STATE_ENTER) {
        if (!(job->data.localId.flags & LOCAL_ID_MOST_BYPASS_FLAG)) {
            return LocalIdComplete;
        }
        MdiRequest *request = mdi_begin(engine, command);
        mdi_put_u32(request, LOCAL_ID_MOST_BYPASS);
        if (!read) {
            mdi_put_u32(request, buffer[LOCAL_ID_MOST_BYPASS_BYTE]);
        }
        mdi_send(engine, request);
        return -1;
    }
    if (event == VNSM_EV_STATE_TIMEOUT) {
        return LocalIdError;
    }
    const MdiMessage *reply = messageOf(event, ptr);
    if (!reply || (reply->command != command && reply->command != MDI_CMD_ERROR)) {
        return -1;
    }
    if (!read) {
        return reply->command == command ? LocalIdComplete : LocalIdError;
    }
    uint32_t item = 0;
    uint32_t value = 0;
    auto *message = static_cast<MdiMessage *>(ptr);
    if (reply->command == command && mdi_get_u32(message, &item) && item == LOCAL_ID_MOST_BYPASS &&
        mdi_get_u32(message, &value)) {
        buffer[LOCAL_ID_MOST_BYPASS_BYTE] = static_cast<uint8_t>(value);
        return LocalIdComplete;
    }
    return LocalIdError;
}

template <int32_t Type> int32_t onLocalIdComplete(VnsmMachine *m, uint32_t event, int32_t, void *)
{
    if (event == VNSM_EV_STATE_ENTER) {
        m->result = VNP_OK;
        vnp_finish_job(vnp_current_job_of_type(vnp_machine_engine(m), Type), VNP_OK);
    }
    return -1;
}

} // namespace

const VnsmState vnp_mdi_reset_states[] = {
    {"Start", &onResetStart, 0, {}, 1000},
    {"WaitComplete", &onResetWait, 0, {}, 20000},
    {"Complete", &onRestartComplete, VNSM_FINAL, VnsmParam(intptr_t{VNP_JOB_RESET}), 0},
    {"Error", &onJobError<VNP_JOB_RESET>, VNSM_FINAL, {}, 0},
    vnsm_data_entry(sizeof(ResetSilence)),
    {},
};

const VnsmState vnp_mdi_factory_reset_states[] = {
    {"Start", &onFactoryStart, 0, {}, 20000},
    {"Complete", &onRestartComplete, VNSM_FINAL, VnsmParam(intptr_t{VNP_JOB_FACTORY_RESET}), 0},
    {"Error", &onJobError<VNP_JOB_FACTORY_RESET>, VNSM_FINAL, {}, 0},
    {},
};

const VnsmState vnp_mdi_local_id_read_states[] = {
    {"Start", &onLocalIdStart<VNP_JOB_LOCAL_ID_READ>, 0, {}, 1000},
    {"MostBypass", &onMostBypass<VNP_JOB_LOCAL_ID_READ>, 0, {}, 1000},
    {"Complete", &onLocalIdComplete<VNP_JOB_LOCAL_ID_READ>, VNSM_FINAL, {}, 0},
    {"Error", &onJobError<VNP_JOB_LOCAL_ID_READ>, VNSM_FINAL, {}, 0},
    {},
};

const VnsmState vnp_mdi_local_id_write_states[] = {
    {"Start", &onLocalIdStart<VNP_JOB_LOCAL_ID_WRITE>, 0, {}, 1000},
    {"MostBypass", &onMostBypass<VNP_JOB_LOCAL_ID_WRITE>, 0, {}, 1000},
    {"Complete", &onLocalIdComplete<VNP_JOB_LOCAL_ID_WRITE>, VNSM_FINAL, {}, 0},
    {"Error", &onJobError<VNP_JOB_LOCAL_ID_WRITE>, VNSM_FINAL, {}, 0},
    {},
};
