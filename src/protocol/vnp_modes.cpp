/*
 * Joins the engine core to the link modes through a table of function pointers indexed by mode
 * number, and holds the state handlers and job helpers the modes share. Received bytes, ticks and
 * events enter through the table; for modes without special needs, templates pass ticks and events
 * straight to that mode's state machine. The handlers find their engine through the machine's
 * context and act mainly on entry to a state, where arg is the state's parameter. The job helpers
 * only touch the job's fields and tell nobody.
 */
#include "protocol/vnp_modes.h"

#include "protocol/vnp_engine.h"

namespace {

// The tick and event operations of a mode that hands them to its machine as
// they come: the machine of the engine's part for the mode.
template <auto Part> int machineTick(VnpEngine *engine, int32_t elapsedMs)
{
    // Part is a pointer to a member of VnpEngine, so one template serves each part that has a
    // member called machine. Elapsed time travels as arg.
    vnsm_dispatch(&(engine->*Part).machine, VNSM_EV_TIMEOUT, elapsedMs, nullptr);
    return 1;
}

template <auto Part> int machineEvent(VnpEngine *engine, uint32_t event, int32_t arg, void *ptr)
{
    vnsm_dispatch(&(engine->*Part).machine, event, arg, ptr);
    return 1;
}

} // namespace

// The one table of link modes. A mode's operations are listed here together
// with the state machine that implements them; a mode without operations
// receives nothing and starts nothing.
const VnpMode vnp_modes[VNP_MODE_COUNT] = {
    {"UNKNOWN", &vnp_unknown_create, &vnp_unknown_start, &vnp_unknown_destroy, &vnp_unknown_rx,
     &machineTick<&VnpEngine::probe>, &vnp_unknown_event},
    {"BOOTS", &vnp_boots_create, &vnp_boots_start, &vnp_boots_destroy, &vnp_boots_rx,
     &machineTick<&VnpEngine::boots>, &machineEvent<&VnpEngine::boots>},
    {"WIZARD", &vnp_wizard_create, &vnp_wizard_start, &vnp_wizard_destroy, &vnp_wizard_rx,
     &machineTick<&VnpEngine::wizard>, &machineEvent<&VnpEngine::wizard>},
    {"MDI", &vnp_mdi_create, &vnp_mdi_start, &vnp_mdi_destroy, &vnp_mdi_rx, &vnp_mdi_tick, &vnp_mdi_event},
    {"LWM", &vnp_lw_create, &vnp_lw_start, &vnp_lw_destroy, &vnp_lw_rx, &machineTick<&VnpEngine::lw>,
     &machineEvent<&VnpEngine::lw>},
};

// Valid only for machines whose context is the engine, as vnp_wizard_create sets it up; the cast
// cannot check this.
VnpEngine *vnp_machine_engine(const VnsmMachine *machine)
{
    return static_cast<VnpEngine *>(machine->context);
}

void vnp_machine_log(VnsmMachine *machine, const char *format, va_list args)
{
    vnp_logv(vnp_machine_engine(machine), machine->name, format, args);
}

void vnp_send_abort_sequence(VnpEngine *engine)
{
    static constexpr uint8_t sequence[] = {
        0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x08,
        0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08,
    };
    vnp_send(engine, sequence, sizeof sequence);
}

// On entry arg is the row's parameter, so an Error row with VNP_ERR_FAILED stores that value,
// which the parent then receives as the arg of VNSM_EV_CHILD_COMPLETE.
int32_t vnp_state_result(VnsmMachine *machine, uint32_t event, int32_t arg, void *)
{
    if (event == VNSM_EV_STATE_ENTER) {
        machine->result = arg;
    }
    return -1;
}

int32_t vnp_state_invalid_job(VnsmMachine *machine, uint32_t event, int32_t arg, void *)
{
    if (event != VNSM_EV_STATE_ENTER) {
        return -1;
    }
    // The job is finished before the move, because an Idle state such as WIZARDM's looks at
    // currentJob as soon as it is entered.
    vnp_finish_job(vnp_machine_engine(machine)->currentJob, VNP_ERR_INVALID_JOB);
    return arg;
}

int32_t vnp_state_exit(VnsmMachine *machine, uint32_t event, int32_t, void *)
{
    if (event == VNSM_EV_STATE_ENTER) {
        VnpEngine *engine = vnp_machine_engine(machine);
        // Failed first, while this mode is still in charge, so the job is not carried into
        // probing.
        vnp_finish_job(engine->currentJob, VNP_ERR_FAILED);
        vnp_switch_mode(engine, VNP_MODE_UNKNOWN);
    }
    return -1;
}

const char *vnp_machine_event_name(VnsmMachine *, uint32_t event)
{
    return vnp_event_name(event);
}

VnpJobStruct *vnp_current_job_of_type(VnpEngine *engine, int32_t type)
{
    VnpJobStruct *job = engine->currentJob;
    return job && job->type == type ? job : nullptr;
}

// The caller still has to report a job state for the owner to look at the new values.
void vnp_job_flash_progress(VnpJobStruct *job, int32_t phase, uint64_t total, uint64_t done)
{
    if (job) {
        job->data.path.flashPhase = phase;
        job->data.path.flashTotal = total;
        job->data.path.flashDone = done;
    }
}

void vnp_job_transfer_progress(VnpJobStruct *job, int32_t phase, uint64_t total, uint64_t done)
{
    if (job) {
        job->data.path.transferPhase = phase;
        job->data.path.transferTotal = total;
        job->data.path.transferDone = done;
    }
}

void vnp_job_transfer_phase(VnpJobStruct *job, int32_t phase)
{
    if (job) {
        job->data.path.transferPhase = phase;
    }
}

void vnp_job_transfer_done(VnpJobStruct *job, uint64_t done)
{
    if (job) {
        job->data.path.transferDone = done;
    }
}

const char *vnp_job_path(VnpJobStruct *job)
{
    if (!job) {
        return "";
    }
    char *path = job->data.path.path;
    // Written into the job's own buffer: a path that fills the whole field loses its last
    // character. The returned pointer refers to that buffer and lives no longer than the job.
    path[sizeof job->data.path.path - 1] = '\0';
    return path;
}
