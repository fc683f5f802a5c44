#pragma once

// The pattern of the MDI jobs that exchange one request and its reply: Start
// sets the job running, sends the request and reads the reply; Complete and
// Error finish the job. A job is described once by a constant record and
// gets its state table from VNP_REQUEST_JOB_STATES.

#include "protocol/mdi_frame.h"
#include "protocol/vnp_engine.h"
#include "protocol/vnsm.h"

enum VnpRequestJobState : int32_t {
    VNP_REQUEST_JOB_START = 0,
    VNP_REQUEST_JOB_COMPLETE = 1,
    VNP_REQUEST_JOB_ERROR = 2,
};

struct VnpRequestJob
{
    int32_t type;
    uint16_t command;
    // A second command that also answers the request (0: none).
    uint16_t alsoCommand;
    bool setsRunning;     // state 3 on entry
    bool errorReplyFails; // the device's error reply goes to Error
    // Complete and Error finish only a current job of this type; otherwise
    // they finish whatever job is current.
    bool checksType;
    // Appends the request's payload.
    void (*request)(MdiRequest *request, const VnpJobStruct *job);
    // Reads a reply with the job's command: the next state, or -1 to go on
    // waiting. Null: the job completes right after sending, with no reply.
    int32_t (*reply)(VnpEngine *engine, VnpJobStruct *job, MdiMessage *message);
};

// The reply of a job that any answer completes.
int32_t vnp_request_job_complete_on_reply(VnpEngine *engine, VnpJobStruct *job, MdiMessage *message);

int32_t vnp_request_job_start(const VnpRequestJob &job, VnsmMachine *machine, uint32_t event, void *ptr);
int32_t vnp_request_job_end(const VnpRequestJob &job, VnsmMachine *machine, uint32_t event, int32_t result);

template <const VnpRequestJob &J>
int32_t vnp_request_job_on_start(VnsmMachine *m, uint32_t e, int32_t, void *p)
{
    return vnp_request_job_start(J, m, e, p);
}

template <const VnpRequestJob &J>
int32_t vnp_request_job_on_complete(VnsmMachine *m, uint32_t e, int32_t, void *)
{
    return vnp_request_job_end(J, m, e, VNP_OK);
}

template <const VnpRequestJob &J>
int32_t vnp_request_job_on_error(VnsmMachine *m, uint32_t e, int32_t, void *)
{
    return vnp_request_job_end(J, m, e, VNP_ERR_FAILED);
}

// The state table of a one-request job; timeoutMs bounds the wait for the
// reply.
#define VNP_REQUEST_JOB_STATES(J, timeoutMs)                                                                 \
    {                                                                                                        \
        {"Start", &vnp_request_job_on_start<J>, 0, {}, timeoutMs},                                           \
            {"Complete", &vnp_request_job_on_complete<J>, VNSM_FINAL, {}, 0},                                \
            {"Error", &vnp_request_job_on_error<J>, VNSM_FINAL, {}, 0}, {},                                  \
    }
