// Job 25: one piece of text for the device's debug input. The device does not
// answer it, so the job completes as soon as the request is sent.

#include "protocol/vnp_engine.h"
#include "protocol/vnp_modes.h"

#include <cstring>

namespace {

constexpr uint16_t CMD_DEBUG_TEXT = 0x401;

enum DebugSendState : int32_t {
    Start,
    Complete,
    Error,
};

// The text travels up to its terminating zero.
int32_t onStart(VnsmMachine *m, uint32_t event, int32_t, void *)
{
    if (event != VNSM_EV_STATE_ENTER) {
        return -1;
    }
    VnpEngine *engine = vnp_machine_engine(m);
    VnpJobStruct *job = vnp_current_job_of_type(engine, VNP_JOB_DEBUG_SEND);
    if (!job) {
        return Error;
    }
    vnp_set_job_state(job, VNP_JOB_PROGRESS_START);
    const uint8_t *text = job->data.debugText.text;
    const void *end = std::memchr(text, 0, VNP_JOB_DEBUG_TEXT_SIZE);
    const size_t length =
        end ? static_cast<size_t>(static_cast<const uint8_t *>(end) - text) : VNP_JOB_DEBUG_TEXT_SIZE - 1;
    MdiRequest *request = mdi_begin(engine, CMD_DEBUG_TEXT);
    for (size_t i = 0; i < length; ++i) {
        mdi_put_u8(request, text[i]);
    }
    mdi_send(engine, request);
    return Complete;
}

// Reports the state's result and finishes the job with it.
int32_t onEnd(VnsmMachine *m, uint32_t event, int32_t arg, void *)
{
    if (event == VNSM_EV_STATE_ENTER) {
        m->result = arg;
        vnp_finish_job(vnp_current_job_of_type(vnp_machine_engine(m), VNP_JOB_DEBUG_SEND), arg);
    }
    return -1;
}

} // namespace

const VnsmState vnp_mdi_debug_send_states[] = {
    {"Start", &onStart, 0, {}, 1000},
    {"Complete", &onEnd, VNSM_FINAL, VnsmParam(intptr_t{VNP_OK}), 0},
    {"Error", &onEnd, VNSM_FINAL, VnsmParam(intptr_t{VNP_ERR_FAILED}), 0},
    {},
};
