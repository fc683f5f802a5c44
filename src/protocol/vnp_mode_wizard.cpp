// Mode 2: a WIZARD link, spoken by older device firmware. WIZARDM reads the
// application, boot-loader and third versions (skipping those already known)
// and then asks the device to switch to MDI, where the engine carries on. A
// flash job and the MDI-only file jobs are served by that same switch. The
// WIZARD probe, run by the UNKNOWN machine, lives here too.

#include "protocol/vnp_engine.h"
#include "protocol/vnp_modes.h"

namespace {

constexpr uint32_t WIZARD_RATE = 19200;

// Handlers return one of these as the next state, or -1 to stay, so the values are row numbers of
// wizardStates. Moving a row there without moving its name here would send the machine to the
// wrong state.
enum WizardState : int32_t {
    Init,
    Update,
    Idle,
    FlashFile,
    SwitchMDI,
    InvalidJob,
};

// The version slots the Update step fills.
enum VersionSlot : intptr_t {
    AppSlot,
    BootSlot,
    ThirdSlot,
};

VnpEngine *engineOf(VnsmMachine *m)
{
    return vnp_machine_engine(m);
}

// Reads ptr as a message only for the event that carries one. For other events the result is null,
// and the callers hand that straight to wizard_is_version_reply or wizard_is_switch_ack.
const WizardMessage *messageOf(uint32_t event, void *ptr)
{
    return event == VNP_EV_WIZARD_MESSAGE ? static_cast<const WizardMessage *>(ptr) : nullptr;
}

int32_t onInit(VnsmMachine *, uint32_t, int32_t, void *)
{
    return Update;
}

// The child's result is not looked at: a device that answered no version request still reaches
// Idle and can be switched to MDI.
int32_t onUpdate(VnsmMachine *, uint32_t event, int32_t, void *)
{
    return event == VNSM_EV_CHILD_COMPLETE ? Idle : -1;
}

// The second test is an inclusive range, so it relies on the job numbers from VNP_JOB_DIR_CHANGE
// to VNP_JOB_DIR_FLASH holding only jobs the MDI link can run. A new job type numbered in between
// would be sent there too.
bool servedByMdi(int32_t type)
{
    return type == VNP_JOB_CONFIG_UPLOAD || type == VNP_JOB_CONFIG_DOWNLOAD ||
           (type >= VNP_JOB_DIR_CHANGE && type <= VNP_JOB_DIR_FLASH);
}

// Chooses the next step from the current job. It looks on entry as well as on VNP_EV_NEWJOB,
// because a job may have arrived while Update was still reading versions and its event was ignored
// there.
int32_t onIdle(VnsmMachine *m, uint32_t event, int32_t, void *)
{
    if (event != VNSM_EV_STATE_ENTER && event != VNP_EV_NEWJOB) {
        return -1;
    }
    const VnpEngine *engine = engineOf(m);
    const VnpJobStruct *job = engine->currentJob;
    // Without a job the link stays on WIZARD unless the engine prefers MDI, in which case the
    // switch is made at once.
    if (!job) {
        return engine->preferredMode == VNP_MODE_MDI ? SwitchMDI : -1;
    }
    if (job->type == VNP_JOB_FLASH_FILE) {
        return FlashFile;
    }
    return servedByMdi(job->type) ? SwitchMDI : InvalidJob;
}

// Error is the only final row of flashStates and has already failed the job, so nothing is left to
// do here but return to Idle. A successful switch leaves this mode from inside the child instead.
int32_t onFlashFile(VnsmMachine *, uint32_t event, int32_t, void *)
{
    return event == VNSM_EV_CHILD_COMPLETE ? Idle : -1;
}

// A device that does not acknowledge the switch is lost: probing starts
// over, and a job waiting for MDI fails rather than waiting for ever.
int32_t onSwitchMDI(VnsmMachine *m, uint32_t event, int32_t arg, void *)
{
    if (event != VNSM_EV_CHILD_COMPLETE) {
        return -1;
    }
    VnpEngine *engine = engineOf(m);
    // arg is the result the child stored through vnp_state_result: VNP_OK after an
    // acknowledgement, VNP_ERR_FAILED after a time-out.
    if (arg < 0) {
        // currentJob may be null here, since onIdle also starts the switch without a job. The job
        // is failed before the mode changes, so that probing does not begin with it still waiting.
        vnp_finish_job(engine->currentJob, VNP_ERR_FAILED);
        vnp_switch_mode(engine, VNP_MODE_UNKNOWN);
    } else {
        // The job is deliberately not finished: it stays current, and the MDI mode runs it.
        vnp_switch_mode(engine, VNP_MODE_MDI);
    }
    return -1;
}

// AppVers, BlVers, BtVers: one version request each, skipped when the slot
// is already known. The Command row's parameter names the slot.
enum VersionState : int32_t {
    VersionCommand,
    VersionComplete,
    VersionError,
};

// Passes null for the output because only the return code matters: VNP_OK means the slot already
// holds a version.
bool slotKnown(const VnpEngine *engine, intptr_t slot)
{
    switch (slot) {
    case AppSlot:
        return vnp_app_version(engine, nullptr) == VNP_OK;
    case BootSlot:
        return vnp_boot_version(engine, nullptr) == VNP_OK;
    default:
        return vnp_extra_version(engine, 0, nullptr) == VNP_OK;
    }
}

void requestVersion(VnpEngine *engine, intptr_t slot)
{
    switch (slot) {
    case AppSlot:
        wizard_send(engine, wizard_request_app_version(engine));
        break;
    case BootSlot:
        wizard_send(engine, wizard_request_boot_version(engine));
        break;
    default:
        wizard_send(engine, wizard_request_third_version(engine));
        break;
    }
}

// Call this only with a reply that wizard_is_version_reply has accepted, as the payload is read at
// once. The values are copied out, so the message need not outlive the call.
void storeVersion(VnsmMachine *m, intptr_t slot, const WizardMessage *reply)
{
    VnpEngine *engine = engineOf(m);
    // Payload byte 0 is not used and the first two fields stay zero. Bytes 1 to 3 holding 2, 5 and
    // 1 give the version 0, 0, 2, 5, 1.
    const vn::Version version{0, 0, reply->payload[1], reply->payload[2], reply->payload[3]};
    switch (slot) {
    case AppSlot:
        vnp_set_app_version(engine, &version);
        vnsm_log(m, "Set app to %d %04x:%02x:%d.%d.%d", 1, 0, 0, version.major, version.minor, version.patch);
        break;
    case BootSlot:
        vnp_set_boot_version(engine, &version);
        break;
    default:
        vnp_set_extra_version(engine, 0, &version);
        break;
    }
}

// Shared by the three version tables: on entry it either finishes at once or sends the request,
// then waits for the reply or the time-out.
int32_t onVersionCommand(VnsmMachine *m, uint32_t event, int32_t, void *ptr)
{
    // The slot is read from the table and not from the arg parameter, which belongs to the event.
    // deliverMessage passes 0 there, so with arg every reply would be stored as AppSlot.
    const intptr_t slot = m->table[VersionCommand].parameter.value;
    VnpEngine *engine = engineOf(m);
    if (event == VNSM_EV_STATE_ENTER) {
        if (slotKnown(engine, slot)) {
            return VersionComplete;
        }
        requestVersion(engine, slot);
        return -1;
    }
    // There is no retry within the table. The failure only ends this child, and onUpdateStep then
    // goes on to the next step.
    if (event == VNSM_EV_STATE_TIMEOUT) {
        return VersionError;
    }
    const WizardMessage *reply = messageOf(event, ptr);
    // Frames of other kinds and unrelated events leave the wait running. The check is not told
    // which slot was asked for, so the reply is filed under the slot of the running table; this
    // needs the requests to go out one at a time.
    if (!wizard_is_version_reply(reply)) {
        return -1;
    }
    storeVersion(m, slot, reply);
    return VersionComplete;
}

// The rows follow VersionState, here and in the two tables below. onVersionCommand finds its slot
// in row 0, so Command must stay first.
const VnsmState appVersionStates[] = {
    {"Command", &onVersionCommand, 0, VnsmParam(intptr_t{AppSlot}), 1000},
    {"Complete", &vnp_state_result, VNSM_FINAL, VnsmParam(intptr_t{VNP_OK}), 1000},
    {"Error", &vnp_state_result, VNSM_FINAL, VnsmParam(intptr_t{VNP_ERR_FAILED}), 1000},
    {},
};

const VnsmState bootVersionStates[] = {
    {"Command", &onVersionCommand, 0, VnsmParam(intptr_t{BootSlot}), 1000},
    {"Complete", &vnp_state_result, VNSM_FINAL, VnsmParam(intptr_t{VNP_OK}), 1000},
    {"Error", &vnp_state_result, VNSM_FINAL, VnsmParam(intptr_t{VNP_ERR_FAILED}), 1000},
    {},
};

const VnsmState thirdVersionStates[] = {
    {"Command", &onVersionCommand, 0, VnsmParam(intptr_t{ThirdSlot}), 1000},
    {"Complete", &vnp_state_result, VNSM_FINAL, VnsmParam(intptr_t{VNP_OK}), 1000},
    {"Error", &vnp_state_result, VNSM_FINAL, VnsmParam(intptr_t{VNP_ERR_FAILED}), 1000},
    {},
};

// Update: the versions in turn; a missing reply is skipped.
enum UpdateState : int32_t {
    UpdateAppVers,
    UpdateBlVers,
    UpdateBtVers,
    UpdateSerialNumber,
    UpdateComplete,
    UpdateError,
};

// Moves to the following row whether the child succeeded or not, so the row order is the running
// order: UpdateAppVers (0) leads to UpdateBlVers (1), and UpdateSerialNumber (3) to UpdateComplete
// (4). UpdateComplete must therefore stay directly after the last step.
int32_t onUpdateStep(VnsmMachine *m, uint32_t event, int32_t, void *)
{
    return event == VNSM_EV_CHILD_COMPLETE ? m->current + 1 : -1;
}

// The owner gets one device-info notification after all steps have run, even if some versions are
// still unknown, and the result is VNP_OK in that case too.
int32_t onUpdateComplete(VnsmMachine *m, uint32_t event, int32_t, void *)
{
    if (event == VNSM_EV_STATE_ENTER) {
        vnp_deliver(vnp_post(engineOf(m), VNP_NOTIFY_DEVICE_INFO));
        m->result = VNP_OK;
    }
    return -1;
}

const VnsmState updateStates[] = {
    {"AppVers", &onUpdateStep, VNSM_CHILD, VnsmParam(appVersionStates), 0},
    {"BlVers", &onUpdateStep, VNSM_CHILD, VnsmParam(bootVersionStates), 0},
    {"BtVers", &onUpdateStep, VNSM_CHILD, VnsmParam(thirdVersionStates), 0},
    {"SerialNumber", &onUpdateStep, VNSM_CHILD, VnsmParam(thirdVersionStates), 0},
    {"Complete", &onUpdateComplete, VNSM_FINAL, {}, 1000},
    {"Error", &vnp_state_result, VNSM_FINAL, VnsmParam(intptr_t{VNP_ERR_FAILED}), 0},
    {},
};

// SwitchMDI: the switch request and its one-byte acknowledgement.
enum SwitchState : int32_t {
    SwitchRequest,
    SwitchComplete,
    SwitchError,
};

// Only asks and waits. Changing the engine's mode is left to the parent state, because WIZARDM and
// the flash job react differently to a refusal.
int32_t onSwitchRequest(VnsmMachine *m, uint32_t event, int32_t, void *ptr)
{
    if (event == VNSM_EV_STATE_ENTER) {
        VnpEngine *engine = engineOf(m);
        wizard_send(engine, wizard_request_switch_mdi(engine));
        return -1;
    }
    if (event == VNSM_EV_STATE_TIMEOUT) {
        return SwitchError;
    }
    return wizard_is_switch_ack(messageOf(event, ptr)) ? SwitchComplete : -1;
}

// Used as a child by both wizardStates and flashStates, so a change to its rows or time-outs
// affects both.
const VnsmState switchMdiStates[] = {
    {"SwitchMDI", &onSwitchRequest, 0, {}, 1000},
    {"Complete", &vnp_state_result, VNSM_FINAL, VnsmParam(intptr_t{VNP_OK}), 1000},
    {"Error", &vnp_state_result, VNSM_FINAL, VnsmParam(intptr_t{VNP_ERR_FAILED}), 1000},
    {},
};

// SwitchBOOTS: asks the device to start its boot loader. Neither end row is
// final, so the step always ends by its parent's time-out.
int32_t onSwitchBootsRequest(VnsmMachine *m, uint32_t event, int32_t, void *)
{
    if (event == VNSM_EV_STATE_ENTER) {
        VnpEngine *engine = engineOf(m);
        wizard_send(engine, wizard_request_boots(engine, true));
        return -1;
    }
    // No reply is examined; the time-out alone moves on, to row 1, Complete.
    return event == VNSM_EV_STATE_TIMEOUT ? 1 : -1;
}

const VnsmState switchBootsStates[] = {
    {"SwitchBOOTS", &onSwitchBootsRequest, 0, {}, 1000},
    {"Complete", &vnp_state_result, 0, VnsmParam(intptr_t{VNP_OK}), 0},
    {"Error", &vnp_state_result, 0, VnsmParam(intptr_t{VNP_ERR_FAILED}), 0},
    {},
};

// FlashFile: a flash succeeds only through the switch to MDI, where the job
// stays current and is run by the MDI link.
enum FlashState : int32_t {
    FlashStart,
    FlashSwitchMDI,
    FlashSwitchBOOTS,
    FlashError,
};

// Reached only from onIdle with a flash job current. It reports the start and moves on in the same
// step, so its owner hears of the job before the link changes.
int32_t onFlashStart(VnsmMachine *m, uint32_t event, int32_t, void *)
{
    if (event != VNSM_EV_STATE_ENTER) {
        return -1;
    }
    vnp_set_job_state(engineOf(m)->currentJob, VNP_JOB_PROGRESS_START);
    return FlashSwitchMDI;
}

int32_t onFlashSwitchMDI(VnsmMachine *m, uint32_t event, int32_t arg, void *)
{
    // This row and the request inside its child have the same time-out of 1000. A silent device
    // may thus show up as this time-out or as the child's failure, and both lead to
    // FlashSwitchBOOTS.
    if (event == VNSM_EV_STATE_TIMEOUT) {
        return FlashSwitchBOOTS;
    }
    if (event != VNSM_EV_CHILD_COMPLETE) {
        return -1;
    }
    if (arg < 0) {
        return FlashSwitchBOOTS;
    }
    vnp_switch_mode(engineOf(m), VNP_MODE_MDI);
    return -1;
}

int32_t onFlashSwitchBOOTS(VnsmMachine *, uint32_t event, int32_t arg, void *)
{
    if (event == VNSM_EV_STATE_TIMEOUT || (event == VNSM_EV_CHILD_COMPLETE && arg < 0)) {
        return FlashError;
    }
    return -1;
}

// Acts on entry only, so later events cannot finish the job a second time. The result stored here
// ends the child, and onFlashFile returns to Idle.
int32_t onFlashError(VnsmMachine *m, uint32_t event, int32_t, void *)
{
    if (event == VNSM_EV_STATE_ENTER) {
        m->result = VNP_ERR_FAILED;
        vnp_finish_job(engineOf(m)->currentJob, VNP_ERR_FAILED);
    }
    return -1;
}

const VnsmState flashStates[] = {
    {"Start", &onFlashStart, 0, {}, 1000},
    {"SwitchMDI", &onFlashSwitchMDI, VNSM_CHILD, VnsmParam(switchMdiStates), 1000},
    {"SwitchBOOTS", &onFlashSwitchBOOTS, VNSM_CHILD, VnsmParam(switchBootsStates), 1000},
    {"Error", &onFlashError, VNSM_FINAL, {}, 1000},
    {},
};

// Rows in WizardState order. No handler here acts on a time-out of its own; the waits for the
// device are limited inside the child tables. InvalidJob takes its next state, Idle, from its
// parameter.
const VnsmState wizardStates[] = {
    {"Init", &onInit, 0, {}, 0},
    {"Update", &onUpdate, VNSM_CHILD, VnsmParam(updateStates), 0},
    {"Idle", &onIdle, 0, {}, 0},
    {"FlashFile", &onFlashFile, VNSM_CHILD, VnsmParam(flashStates), 0},
    {"SwitchMDI", &onSwitchMDI, VNSM_CHILD, VnsmParam(switchMdiStates), 0},
    {"InvalidJob", &vnp_state_invalid_job, 0, VnsmParam(intptr_t{Idle}), 0},
    {},
};

// The probe: any frame in answer to the configuration request will do.
enum ProbeState : int32_t {
    ProbeStart,
    ProbeGetConfigFile,
    ProbeSuccess,
    ProbeFailure,
};

// Parser and rate are set before the next state sends its request. The other way round, the
// request would leave at the rate of an earlier probe and the answer would meet the wrong parser.
int32_t onProbeStart(VnsmMachine *m, uint32_t event, int32_t, void *)
{
    if (event != VNSM_EV_STATE_ENTER) {
        return -1;
    }
    VnpEngine *engine = engineOf(m);
    vnp_set_parser(engine, 2);
    vnp_set_baud(engine, WIZARD_RATE);
    return ProbeGetConfigFile;
}

int32_t onProbeGetConfigFile(VnsmMachine *m, uint32_t event, int32_t, void *)
{
    switch (event) {
    case VNSM_EV_STATE_ENTER: {
        VnpEngine *engine = engineOf(m);
        wizard_send(engine, wizard_request_config(engine));
        return -1;
    }
    case VNSM_EV_STATE_TIMEOUT:
        return ProbeFailure;
    case VNP_EV_WIZARD_MESSAGE:
        // The message itself is not inspected: that a frame could be parsed at this rate is proof
        // enough of a WIZARD device.
        return ProbeSuccess;
    default:
        return -1;
    }
}

// Parser callback: context is the engine given to wizard_reset. The message is passed on by
// pointer, and the handlers above use it only during the dispatch.
void deliverMessage(void *context, WizardMessage *message)
{
    auto *engine = static_cast<VnpEngine *>(context);
    vnsm_dispatch(&engine->wizard.machine, VNP_EV_WIZARD_MESSAGE, 0, message);
}

} // namespace

// The result, VNP_OK or VNP_ERR_FAILED, is what the parent machine learns. The wait of 200 is
// shorter than the 1000 of the version requests, so a wrong guess costs the probing little time.
const VnsmState vnp_wizard_probe_states[] = {
    {"Start", &onProbeStart, 0, {}, 1000},
    {"GetConfigFile", &onProbeGetConfigFile, 0, {}, 200},
    {"Success", &vnp_state_result, VNSM_FINAL, VnsmParam(intptr_t{VNP_OK}), 0},
    {"Failure", &vnp_state_result, VNSM_FINAL, VnsmParam(intptr_t{VNP_ERR_FAILED}), 0},
    {},
};

// Binds the table, the engine as context and the log callbacks. It must come before
// vnp_wizard_start, and starts nothing itself.
int vnp_wizard_create(VnpEngine *engine)
{
    wizard_reset(&engine->wizard.parser, engine, engine);
    vnsm_init(&engine->wizard.machine, "WIZARDM", wizardStates, engine, &vnp_machine_log,
              &vnp_machine_event_name);
    return 1;
}

int vnp_wizard_start(VnpEngine *engine)
{
    // Reset again before the machine starts, so that part of a frame left from an earlier stay in
    // this mode is not joined to the first reply.
    wizard_reset(&engine->wizard.parser, engine, engine);
    vnsm_start(&engine->wizard.machine);
    return 1;
}

int vnp_wizard_destroy(VnpEngine *engine)
{
    vnsm_destroy(&engine->wizard.machine);
    return 1;
}

// Each message the parser completes goes through deliverMessage to the machine, so handlers may
// run, and even ask for a mode switch, before wizard_parse returns.
int vnp_wizard_rx(VnpEngine *engine, const uint8_t *bytes, int32_t length)
{
    wizard_parse(&engine->wizard.parser, bytes, length, &deliverMessage);
    return 1;
}
