// Mode 0: link probing. UNKNOWNM waits for a connect job, or, once the owner
// has switched automatic connection on, probes by itself: MDI at 115200 and
// 230400 baud, then LW at 115200, then a pause, over and over. A connected
// mode that loses its link comes back here, so this is also the reconnect
// loop. The boot-loader and WIZARD probes come before MDI in the chain; only
// a connect job that names one of those modes starts there.

#include "protocol/vnp_engine.h"
#include "protocol/vnp_modes.h"

namespace {

constexpr uint32_t PROBE_RATE = 115200;
constexpr uint32_t FAST_RATE = 230400;

enum UnknownState : int32_t {
    Init,
    Idle,
    ConnectStart,
    Boots,
    Wizard,
    Mdi,
    Lw,
    ConnectFailed,
    ConnectSuccess,
};

VnpEngine *engineOf(VnsmMachine *m)
{
    return vnp_machine_engine(m);
}

VnpJobStruct *connectJob(VnpEngine *engine)
{
    return vnp_current_job_of_type(engine, VNP_JOB_CONNECT);
}

// Where probing starts: the connect job's value names the first mode to try
// (the client always asks for MDI); without a job probing starts at MDI.
int32_t firstProbe(VnpEngine *engine)
{
    const VnpJobStruct *job = connectJob(engine);
    switch (job ? job->data.connect.value : VNP_MODE_MDI) {
    case VNP_MODE_BOOTS:
        return Boots;
    case VNP_MODE_WIZARD:
        return Wizard;
    default:
        return Mdi;
    }
}

// Clears what the last device reported, then goes straight on: the event that
// started the machine (a connect job's NEWJOB, say) must reach Idle.
int32_t onInit(VnsmMachine *m, uint32_t event, int32_t, void *)
{
    if (event == VNSM_EV_STATE_ENTER) {
        vnp_reset_device_info(engineOf(m));
    }
    return Idle;
}

int32_t onIdle(VnsmMachine *m, uint32_t event, int32_t, void *)
{
    VnpEngine *engine = engineOf(m);
    switch (event) {
    case VNSM_EV_STATE_ENTER:
    case VNSM_EV_STATE_TIMEOUT:
        return engine->autoConnectOff ? -1 : ConnectStart;
    case VNP_EV_NEWJOB:
        if (!engine->currentJob) {
            return -1;
        }
        if (connectJob(engine)) {
            return firstProbe(engine);
        }
        vnp_finish_job(engine->currentJob, VNP_ERR_NO_LINK);
        return -1;
    default:
        return -1;
    }
}

int32_t onConnectStart(VnsmMachine *m, uint32_t event, int32_t, void *)
{
    if (event != VNSM_EV_STATE_ENTER) {
        return -1;
    }
    VnpEngine *engine = engineOf(m);
    vnp_set_job_state(connectJob(engine), VNP_JOB_PROGRESS_START);
    return firstProbe(engine);
}

int32_t onBoots(VnsmMachine *m, uint32_t event, int32_t arg, void *)
{
    VnpEngine *engine = engineOf(m);
    switch (event) {
    case VNSM_EV_STATE_ENTER:
        vnp_set_job_state(connectJob(engine), VNP_JOB_PROGRESS);
        return -1;
    case VNSM_EV_STATE_TIMEOUT:
        return Wizard;
    case VNSM_EV_CHILD_COMPLETE:
        if (arg != VNP_OK) {
            return Wizard;
        }
        engine->foundMode = VNP_MODE_BOOTS;
        return ConnectSuccess;
    default:
        return -1;
    }
}

int32_t onWizard(VnsmMachine *m, uint32_t event, int32_t arg, void *)
{
    if (event == VNSM_EV_STATE_TIMEOUT) {
        return Mdi;
    }
    if (event == VNSM_EV_CHILD_COMPLETE) {
        if (arg != VNP_OK) {
            return Mdi;
        }
        engineOf(m)->foundMode = VNP_MODE_WIZARD;
        return ConnectSuccess;
    }
    return -1;
}

int32_t onMdi(VnsmMachine *m, uint32_t event, int32_t arg, void *)
{
    if (event == VNSM_EV_STATE_TIMEOUT) {
        return Lw;
    }
    if (event == VNSM_EV_CHILD_COMPLETE) {
        if (arg != VNP_OK) {
            return Lw;
        }
        engineOf(m)->foundMode = VNP_MODE_MDI;
        return ConnectSuccess;
    }
    return -1;
}

int32_t onLw(VnsmMachine *m, uint32_t event, int32_t arg, void *)
{
    if (event == VNSM_EV_STATE_TIMEOUT) {
        return ConnectFailed;
    }
    if (event == VNSM_EV_CHILD_COMPLETE) {
        if (arg != VNP_OK) {
            return ConnectFailed;
        }
        engineOf(m)->foundMode = VNP_MODE_LW;
        return ConnectSuccess;
    }
    return -1;
}

int32_t onConnectFailed(VnsmMachine *m, uint32_t event, int32_t, void *)
{
    if (event == VNSM_EV_STATE_ENTER) {
        vnp_finish_job(connectJob(engineOf(m)), VNP_ERR_FAILED);
    }
    return event == VNSM_EV_STATE_TIMEOUT ? Idle : -1;
}

// The baud rate and parser the probe chose stay in force in the mode found.
int32_t onConnectSuccess(VnsmMachine *m, uint32_t event, int32_t, void *)
{
    if (event == VNSM_EV_STATE_ENTER) {
        VnpEngine *engine = engineOf(m);
        vnp_finish_job(connectJob(engine), VNP_OK);
        vnp_switch_mode(engine, engine->foundMode);
    }
    return event == VNSM_EV_STATE_TIMEOUT ? Idle : -1;
}

// The MDI probe: the empty command-0 request at 115200 baud, then at 230400.
enum MdiProbeState : int32_t {
    ProbeStart,
    ProbeAuthenticate,
    ProbeTry230400,
    ProbeAuth230400,
    ProbeComplete,
    ProbeError,
};

// Each attempt starts by cancelling any file transfer the device may still
// run. The parser starts afresh at each rate: bytes heard at the wrong rate
// may have left it inside a frame that would swallow the real answer.
void startAttempt(VnpEngine *engine, uint32_t rate)
{
    vnp_set_baud(engine, rate);
    vnp_set_parser(engine, 3);
    vnp_send_abort_sequence(engine);
}

int32_t onProbeStart(VnsmMachine *m, uint32_t event, int32_t, void *)
{
    if (event != VNSM_EV_STATE_ENTER) {
        return -1;
    }
    startAttempt(engineOf(m), PROBE_RATE);
    return ProbeAuthenticate;
}

int32_t onProbeAuthenticate(VnsmMachine *, uint32_t event, int32_t arg, void *)
{
    if (event == VNSM_EV_STATE_TIMEOUT) {
        return ProbeTry230400;
    }
    if (event == VNSM_EV_CHILD_COMPLETE) {
        return arg == VNP_OK ? ProbeComplete : ProbeTry230400;
    }
    return -1;
}

int32_t onProbeTry230400(VnsmMachine *m, uint32_t event, int32_t, void *)
{
    if (event != VNSM_EV_STATE_ENTER) {
        return -1;
    }
    startAttempt(engineOf(m), FAST_RATE);
    return ProbeAuth230400;
}

int32_t onProbeAuth230400(VnsmMachine *, uint32_t event, int32_t arg, void *)
{
    if (event == VNSM_EV_STATE_TIMEOUT) {
        return ProbeError;
    }
    if (event == VNSM_EV_CHILD_COMPLETE) {
        return arg == VNP_OK ? ProbeComplete : ProbeError;
    }
    return -1;
}

const VnsmState mdiProbeStates[] = {
    {"Start", &onProbeStart, 0, {}, 0},
    {"Authenticate", &onProbeAuthenticate, VNSM_CHILD, VnsmParam(vnp_authenticate_states), 500},
    {"Try230400", &onProbeTry230400, 0, {}, 0},
    {"Auth230400", &onProbeAuth230400, VNSM_CHILD, VnsmParam(vnp_authenticate_states), 500},
    {"Complete", &vnp_state_result, VNSM_FINAL, VnsmParam(intptr_t{VNP_OK}), 0},
    {"Error", &vnp_state_result, VNSM_FINAL, VnsmParam(intptr_t{VNP_ERR_FAILED}), 0},
    {},
};

const VnsmState unknownStates[] = {
    {"Init", &onInit, 0, {}, 1000},
    {"Idle", &onIdle, 0, {}, 1000},
    {"ConnectStart", &onConnectStart, 0, {}, 0},
    {"Boots", &onBoots, VNSM_CHILD, VnsmParam(vnp_boots_probe_states), 5000},
    {"Wizard", &onWizard, VNSM_CHILD, VnsmParam(vnp_wizard_probe_states), 5000},
    {"Mdi", &onMdi, VNSM_CHILD, VnsmParam(mdiProbeStates), 5000},
    {"Lw", &onLw, VNSM_CHILD, VnsmParam(vnp_lw_probe_states), 5000},
    {"ConnectFailed", &onConnectFailed, 0, {}, 1000},
    {"ConnectSuccess", &onConnectSuccess, 0, {}, 1000},
    {},
};

// Authenticate: the device answers the empty command-0 request in kind.
int32_t onAuthStart(VnsmMachine *m, uint32_t event, int32_t, void *ptr)
{
    switch (event) {
    case VNSM_EV_STATE_ENTER:
    case VNSM_EV_STATE_TIMEOUT: {
        VnpEngine *engine = engineOf(m);
        mdi_send(engine, mdi_begin(engine, MDI_CMD_AUTHENTICATE));
        return -1;
    }
    case VNP_EV_MDI_MESSAGE:
        return static_cast<const MdiMessage *>(ptr)->command == MDI_CMD_AUTHENTICATE ? 1 : -1;
    default:
        return -1;
    }
}

void deliverLine(void *context, const char *line)
{
    auto *engine = static_cast<VnpEngine *>(context);
    vnsm_dispatch(&engine->probe.machine, VNP_EV_BOOTS_RESPONSE, 0, const_cast<char *>(line));
}

void deliverWizard(void *context, WizardMessage *message)
{
    auto *engine = static_cast<VnpEngine *>(context);
    vnsm_dispatch(&engine->probe.machine, VNP_EV_WIZARD_MESSAGE, 0, message);
}

void deliverMdi(void *context, MdiMessage *message)
{
    auto *engine = static_cast<VnpEngine *>(context);
    vnsm_dispatch(&engine->probe.machine, VNP_EV_MDI_MESSAGE, 0, message);
}

void deliverLw(void *context, LwReply *reply)
{
    auto *engine = static_cast<VnpEngine *>(context);
    vnsm_dispatch(&engine->probe.machine, VNP_EV_LW_MESSAGE, 0, reply);
}

} // namespace

const VnsmState vnp_authenticate_states[] = {
    {"Start", &onAuthStart, 0, {}, 100},
    {"Complete", &vnp_state_result, VNSM_FINAL, VnsmParam(intptr_t{VNP_OK}), 0},
    {},
};

int vnp_set_parser(VnpEngine *engine, int32_t parser)
{
    switch (parser) {
    case 0:
        break;
    case 1:
        boots_reset(&engine->probe.boots, engine, engine);
        break;
    case 2:
        wizard_reset(&engine->probe.wizard, engine, engine);
        break;
    case 3:
        mdi_reset(&engine->probe.mdi, engine);
        break;
    case 4:
        lw_reset(&engine->probe.lw, engine);
        break;
    default:
        return 0;
    }
    engine->parserSelect = parser;
    return 1;
}

int vnp_unknown_create(VnpEngine *engine)
{
    vnsm_init(&engine->probe.machine, "UNKNOWNM", unknownStates, engine, &vnp_machine_log,
              &vnp_machine_event_name);
    boots_reset(&engine->probe.boots, engine, engine);
    wizard_reset(&engine->probe.wizard, engine, engine);
    mdi_reset(&engine->probe.mdi, engine);
    lw_reset(&engine->probe.lw, engine);
    return 1;
}

int vnp_unknown_start(VnpEngine *engine)
{
    vnsm_start(&engine->probe.machine);
    return 1;
}

int vnp_unknown_destroy(VnpEngine *engine)
{
    vnsm_destroy(&engine->probe.machine);
    return 1;
}

int vnp_unknown_rx(VnpEngine *engine, const uint8_t *bytes, int32_t length)
{
    switch (engine->parserSelect) {
    case 1:
        boots_parse(&engine->probe.boots, bytes, length, &deliverLine);
        break;
    case 2:
        wizard_parse(&engine->probe.wizard, bytes, length, &deliverWizard);
        break;
    case 3:
        mdi_parse(&engine->probe.mdi, bytes, length, &deliverMdi);
        break;
    case 4:
        lw_parse(&engine->probe.lw, bytes, length, &deliverLw);
        break;
    default:
        vnsm_dispatch(&engine->probe.machine, VNP_EV_RAWDATA, length,
                      const_cast<void *>(static_cast<const void *>(bytes)));
        break;
    }
    return 1;
}

int vnp_unknown_event(VnpEngine *engine, uint32_t event, int32_t arg, void *ptr)
{
    // Only a connect job can run without a link. The probe's own states take
    // no other job, so one handed over while automatic probing runs would
    // wait for a link the probe may never find: it is refused here, as Idle
    // refuses it. Before the machine ever ran, the job's event starts it.
    if (event == VNP_EV_NEWJOB && engine->currentJob && !connectJob(engine) &&
        engine->currentJob->state != VNP_JOB_FINISHED && vnsm_current_state(&engine->probe.machine)) {
        vnp_finish_job(engine->currentJob, VNP_ERR_NO_LINK);
        return 1;
    }
    vnsm_dispatch(&engine->probe.machine, event, arg, ptr);
    return 1;
}
