#include "protocol/vnp_mdi_request_job.h"

#include "protocol/vnp_modes.h"

namespace {

VnpJobStruct *jobOf(const VnpRequestJob &job, VnpEngine *engine)
{
    return job.checksType ? vnp_current_job_of_type(engine, job.type) : engine->currentJob;
}

// An error reply that names a command refuses that command's request, not
// this job (a late refusal of a bus send, say). One that names none (or 0)
// is taken as this job's.
bool namesOtherCommand(const VnpRequestJob &job, MdiMessage *message)
{
    uint16_t code = 0;
    uint16_t named = 0;
    const bool names = mdi_get_u16(message, &code) && mdi_get_u16(message, &named);
    message->readPos = 0;
    return names && named != 0 && named != job.command && (job.alsoCommand == 0 || named != job.alsoCommand);
}

} // namespace

int32_t vnp_request_job_complete_on_reply(VnpEngine *, VnpJobStruct *, MdiMessage *)
{
    return VNP_REQUEST_JOB_COMPLETE;
}

int32_t vnp_request_job_start(const VnpRequestJob &job, VnsmMachine *m, uint32_t event, void *ptr)
{
    VnpEngine *engine = vnp_machine_engine(m);
    switch (event) {
    case VNSM_EV_STATE_ENTER: {
        VnpJobStruct *current = vnp_current_job_of_type(engine, job.type);
        if (!current) {
            return VNP_REQUEST_JOB_ERROR;
        }
        if (job.setsRunning) {
            vnp_set_job_state(current, VNP_JOB_PROGRESS_START);
        }
        MdiRequest *request = mdi_begin(engine, job.command);
        if (job.request) {
            job.request(request, current);
        }
        mdi_send(engine, request);
        return job.reply ? -1 : VNP_REQUEST_JOB_COMPLETE;
    }
    case VNSM_EV_STATE_TIMEOUT:
        return VNP_REQUEST_JOB_ERROR;
    case VNP_EV_MDI_MESSAGE: {
        auto *message = static_cast<MdiMessage *>(ptr);
        if (message->command == MDI_CMD_ERROR && job.errorReplyFails) {
            return namesOtherCommand(job, message) ? -1 : VNP_REQUEST_JOB_ERROR;
        }
        if (message->command != job.command &&
            (job.alsoCommand == 0 || message->command != job.alsoCommand)) {
            return -1;
        }
        VnpJobStruct *current = vnp_current_job_of_type(engine, job.type);
        return current ? job.reply(engine, current, message) : VNP_REQUEST_JOB_ERROR;
    }
    default:
        return -1;
    }
}

// A final state reached without the job (none was current) reports success
// to MDIM, so that the missing job costs no re-authentication.
int32_t vnp_request_job_end(const VnpRequestJob &job, VnsmMachine *m, uint32_t event, int32_t result)
{
    if (event != VNSM_EV_STATE_ENTER) {
        return -1;
    }
    VnpJobStruct *current = jobOf(job, vnp_machine_engine(m));
    m->result = current ? result : VNP_OK;
    vnp_finish_job(current, result);
    return -1;
}
