// Mode 3: an MDI link. MDIM authenticates, raises the baud rate, reads what
// the device tells about itself, then idles, pinging every second, and runs
// each job the owner hands over. Every parsed message goes first to MDIM and
// then to the unsolicited-message dispatcher; during a file transfer the
// received bytes go to the file-transfer engine instead of the frame parser.

#include "protocol/vnp_dsp_jobs.h"
#include "protocol/vnp_engine.h"
#include "protocol/vnp_mdi_dispatch.h"
#include "protocol/vnp_mdi_jobs.h"
#include "protocol/vnp_modes.h"
#include "protocol/zmodem.h"

#include <cstdio>

namespace {

constexpr uint16_t CMD_SET_BAUD = 0x002;
constexpr uint32_t FAST_RATE = 230400;
// Keep-alive tries, a second each, while the device is heard but no answer
// comes; the link is lost after the last. An answer can wait behind a few
// seconds of a bus's frames already on their way.
constexpr int32_t PING_TRIES = 6;
// How long a UDS or A2B send awaits its answer unless the owner says.
constexpr int32_t BUS_ANSWER_MS = 1000;

enum MdiState : int32_t {
    Authent,
    SetBaud,
    SWVersion,
    SerialNumber,
    DipConfig,
    ConfigSync,
    EnableDebug,
    SystemStatus,
    Ping,
    Idle,
    DebugEnable,
    DebugSend,
    DspRead,
    DspWrite,
    FlashFile,
    ConfigUpload,
    ConfigDownload,
    FlashRead,
    FlashCrc,
    Reset,
    FactoryReset,
    DirChange,
    DirList,
    DirRm,
    DirFlash,
    LocalIDRead,
    LocalIDWrite,
    DspParamRead,
    DspParamWrite,
    DspTest,
    CanOpen,
    CanFrameSend,
    CanBitrate,
    CanClose,
    CanSetParam,
    MostOpen,
    MostMsgSend,
    MostQuery,
    MostMode,
    MostClose,
    UdsMsgSend,
    A2bOpen,
    A2bMsgSend,
    A2bQuery,
    A2bI2C,
    A2bDescriptor,
    A2bSetParam,
    A2bClose,
    InvalidJob,
    Exit,
    PingAgain,
};

VnpEngine *engineOf(VnsmMachine *m)
{
    return vnp_machine_engine(m);
}

bool transferring(const VnpEngine *engine)
{
    return engine->mdi.transfer && (engine->mdi.transferState == 1 || engine->mdi.transferState == 2);
}

// The state that runs a job of this type. Types 8 and 10 lead into the entry
// sequence, which runs on from that step to Ping and Idle.
int32_t jobState(int32_t type)
{
    switch (type) {
    case VNP_JOB_SERIAL_NUMBER:
        return SerialNumber;
    case VNP_JOB_SYSTEM_STATUS:
        return SystemStatus;
    case VNP_JOB_DEBUG_ENABLE:
        return DebugEnable;
    case VNP_JOB_DEBUG_SEND:
        return DebugSend;
    case VNP_JOB_DSP_READ:
        return DspRead;
    case VNP_JOB_DSP_WRITE:
        return DspWrite;
    case VNP_JOB_FLASH_FILE:
        return FlashFile;
    case VNP_JOB_CONFIG_UPLOAD:
        return ConfigUpload;
    case VNP_JOB_CONFIG_DOWNLOAD:
        return ConfigDownload;
    case VNP_JOB_FLASH_READ:
        return FlashRead;
    case VNP_JOB_FLASH_CRC:
        return FlashCrc;
    case VNP_JOB_RESET:
        return Reset;
    case VNP_JOB_FACTORY_RESET:
        return FactoryReset;
    case VNP_JOB_DIR_CHANGE:
        return DirChange;
    case VNP_JOB_DIR_LIST:
        return DirList;
    case VNP_JOB_DIR_RM:
        return DirRm;
    case VNP_JOB_DIR_FLASH:
        return DirFlash;
    case VNP_JOB_LOCAL_ID_READ:
        return LocalIDRead;
    case VNP_JOB_LOCAL_ID_WRITE:
        return LocalIDWrite;
    case VNP_JOB_DSP_PARAM_READ:
        return DspParamRead;
    case VNP_JOB_DSP_PARAM_WRITE:
        return DspParamWrite;
    case VNP_JOB_DSP_TEST:
        return DspTest;
    case VNP_JOB_CAN_OPEN:
        return CanOpen;
    case VNP_JOB_CAN_FRAME_SEND:
        return CanFrameSend;
    case VNP_JOB_CAN_BITRATE:
        return CanBitrate;
    case VNP_JOB_CAN_CLOSE:
        return CanClose;
    case VNP_JOB_CAN_SET_PARAM:
        return CanSetParam;
    case VNP_JOB_MOST_OPEN:
        return MostOpen;
    case VNP_JOB_MOST_MSG_SEND:
        return MostMsgSend;
    case VNP_JOB_MOST_QUERY:
        return MostQuery;
    case VNP_JOB_MOST_MODE:
        return MostMode;
    case VNP_JOB_MOST_CLOSE:
        return MostClose;
    case VNP_JOB_UDS_MSG_SEND:
        return UdsMsgSend;
    case VNP_JOB_A2B_OPEN:
        return A2bOpen;
    case VNP_JOB_A2B_MSG_SEND:
        return A2bMsgSend;
    case VNP_JOB_A2B_QUERY:
        return A2bQuery;
    case VNP_JOB_A2B_I2C:
        return A2bI2C;
    case VNP_JOB_A2B_DESCRIPTOR:
        return A2bDescriptor;
    case VNP_JOB_A2B_SET_PARAM:
        return A2bSetParam;
    case VNP_JOB_A2B_CLOSE:
        return A2bClose;
    default:
        return InvalidJob;
    }
}

int32_t onAuthent(VnsmMachine *, uint32_t event, int32_t arg, void *)
{
    if (event == VNSM_EV_CHILD_COMPLETE) {
        return arg == VNP_OK ? SetBaud : Exit;
    }
    return event == VNSM_EV_STATE_TIMEOUT ? Exit : -1;
}

// The device that accepts the higher rate must be authenticated again at it,
// and then refuses the repeated request; silence also moves on at the
// current rate.
int32_t onSetBaud(VnsmMachine *m, uint32_t event, int32_t, void *ptr)
{
    VnpEngine *engine = engineOf(m);
    switch (event) {
    case VNSM_EV_STATE_ENTER: {
        MdiRequest *request = mdi_begin(engine, CMD_SET_BAUD);
        mdi_put_u32(request, FAST_RATE);
        mdi_send(engine, request);
        return -1;
    }
    case VNSM_EV_STATE_TIMEOUT:
        return SWVersion;
    case VNP_EV_MDI_MESSAGE: {
        auto *message = static_cast<MdiMessage *>(ptr);
        if (message->command == MDI_CMD_ERROR) {
            return SWVersion;
        }
        uint8_t accepted = 0;
        if (message->command == CMD_SET_BAUD && mdi_get_u8(message, &accepted) && accepted == 1) {
            vnp_set_baud(engine, FAST_RATE);
            return Authent;
        }
        return -1;
    }
    default:
        return -1;
    }
}

// SWVersion to SystemStatus: each step's failure starts over at Authent.
int32_t onEntryStep(VnsmMachine *m, uint32_t event, int32_t arg, void *)
{
    if (event != VNSM_EV_CHILD_COMPLETE) {
        return -1;
    }
    return arg == VNP_OK ? m->current + 1 : Authent;
}

// The keep-alive. A device whose frames keep arriving is alive, though its
// answer may be lost among them (a bus streaming faster than the host reads
// it): a try that heard the device and got no answer within its second is
// sent again, up to PING_TRIES; a silent second, or the last try, ends the
// link. So no job waits on the keep-alive longer than those tries.
int32_t onPing(VnsmMachine *m, uint32_t event, int32_t arg, void *)
{
    VnpEngine *engine = engineOf(m);
    switch (event) {
    case VNSM_EV_STATE_ENTER:
        ++engine->mdi.pingTries;
        engine->mdi.pingHeard = false;
        return -1;
    case VNSM_EV_CHILD_COMPLETE:
        if (arg == VNP_OK) {
            return Idle;
        }
        [[fallthrough]];
    case VNSM_EV_STATE_TIMEOUT:
        if (engine->mdi.pingHeard && engine->mdi.pingTries < PING_TRIES) {
            return m->current == Ping ? PingAgain : Ping;
        }
        return Exit;
    case VNP_EV_MDI_MESSAGE:
        engine->mdi.pingHeard = true;
        return -1;
    default:
        return -1;
    }
}

// A job handed over while the machine was elsewhere waits in currentJob and
// is picked up here.
int32_t onIdle(VnsmMachine *m, uint32_t event, int32_t, void *)
{
    switch (event) {
    case VNSM_EV_STATE_ENTER:
        engineOf(m)->mdi.pingTries = 0;
        [[fallthrough]];
    case VNP_EV_NEWJOB: {
        const VnpJobStruct *job = engineOf(m)->currentJob;
        return job ? jobState(job->type) : -1;
    }
    case VNSM_EV_STATE_TIMEOUT:
        return Ping;
    default:
        return -1;
    }
}

// A job's child finishes the job itself; a failed one costs a full
// re-authentication.
int32_t onJobState(VnsmMachine *, uint32_t event, int32_t arg, void *)
{
    if (event != VNSM_EV_CHILD_COMPLETE) {
        return -1;
    }
    return arg == VNP_OK ? Idle : Authent;
}

const VnsmState mdiStates[] = {
    {"Authent", &onAuthent, VNSM_CHILD, VnsmParam(vnp_authenticate_states), 2000},
    {"SetBaud", &onSetBaud, 0, {}, 500},
    {"SWVersion", &onEntryStep, VNSM_CHILD, VnsmParam(vnp_mdi_version_states), 2000},
    {"SerialNumber", &onEntryStep, VNSM_CHILD, VnsmParam(vnp_mdi_serial_states), 2000},
    {"DipConfig", &onEntryStep, VNSM_CHILD, VnsmParam(vnp_mdi_dip_states), 2000},
    {"ConfigSync", &onEntryStep, VNSM_CHILD, VnsmParam(vnp_mdi_config_sync_states), 5000},
    {"EnableDebug", &onEntryStep, VNSM_CHILD, VnsmParam(vnp_mdi_debug_states), 5000},
    {"SystemStatus", &onEntryStep, VNSM_CHILD, VnsmParam(vnp_mdi_status_states), 1000},
    {"Ping", &onPing, VNSM_CHILD, VnsmParam(vnp_mdi_version_states), 1000},
    {"Idle", &onIdle, 0, {}, 1000},
    {"DebugEnable", &onJobState, VNSM_CHILD, VnsmParam(vnp_mdi_debug_states), 0},
    {"DebugSend", &onJobState, VNSM_CHILD, VnsmParam(vnp_mdi_debug_send_states), 0},
    {"DspRead", &onJobState, VNSM_CHILD, VnsmParam(vnp_dsp_read_states), 0},
    {"DspWrite", &onJobState, VNSM_CHILD, VnsmParam(vnp_dsp_write_states), 0},
    {"FlashFile", &onJobState, VNSM_CHILD, VnsmParam(vnp_mdi_flash_file_states), 0},
    {"ConfigUpload", &onJobState, VNSM_CHILD, VnsmParam(vnp_mdi_config_upload_states), 0},
    {"ConfigDownload", &onJobState, VNSM_CHILD, VnsmParam(vnp_mdi_config_download_states), 0},
    {"FlashRead", &onJobState, VNSM_CHILD, VnsmParam(vnp_mdi_flash_read_states), 0},
    {"FlashCrc", &onJobState, VNSM_CHILD, VnsmParam(vnp_mdi_flash_crc_states), 0},
    {"Reset", &onJobState, VNSM_CHILD, VnsmParam(vnp_mdi_reset_states), 0},
    {"FactoryReset", &onJobState, VNSM_CHILD, VnsmParam(vnp_mdi_factory_reset_states), 0},
    {"DirChange", &onJobState, VNSM_CHILD, VnsmParam(vnp_mdi_dir_change_states), 0},
    {"DirList", &onJobState, VNSM_CHILD, VnsmParam(vnp_mdi_dir_list_states), 0},
    {"DirRm", &onJobState, VNSM_CHILD, VnsmParam(vnp_mdi_dir_rm_states), 0},
    {"DirFlash", &onJobState, VNSM_CHILD, VnsmParam(vnp_mdi_dir_flash_states), 0},
    {"LocalIDRead", &onJobState, VNSM_CHILD, VnsmParam(vnp_mdi_local_id_read_states), 0},
    {"LocalIDWrite", &onJobState, VNSM_CHILD, VnsmParam(vnp_mdi_local_id_write_states), 0},
    {"DspParamRead", &onJobState, VNSM_CHILD, VnsmParam(vnp_mdi_dsp_param_read_states), 0},
    {"DspParamWrite", &onJobState, VNSM_CHILD, VnsmParam(vnp_mdi_dsp_param_write_states), 0},
    {"DspTest", &onJobState, VNSM_CHILD, VnsmParam(vnp_mdi_dsp_test_states), 0},
    {"CanOpen", &onJobState, VNSM_CHILD, VnsmParam(vnp_mdi_can_open_states), 0},
    {"CanFrameSend", &onJobState, VNSM_CHILD, VnsmParam(vnp_mdi_can_frame_send_states), 0},
    {"CanBitrate", &onJobState, VNSM_CHILD, VnsmParam(vnp_mdi_can_bitrate_states), 0},
    {"CanClose", &onJobState, VNSM_CHILD, VnsmParam(vnp_mdi_can_close_states), 0},
    {"CanSetParam", &onJobState, VNSM_CHILD, VnsmParam(vnp_mdi_can_set_param_states), 0},
    {"MostOpen", &onJobState, VNSM_CHILD, VnsmParam(vnp_mdi_most_open_states), 0},
    {"MostMsgSend", &onJobState, VNSM_CHILD, VnsmParam(vnp_mdi_most_msg_send_states), 0},
    {"MostQuery", &onJobState, VNSM_CHILD, VnsmParam(vnp_mdi_most_query_states), 0},
    {"MostMode", &onJobState, VNSM_CHILD, VnsmParam(vnp_mdi_most_mode_states), 0},
    {"MostClose", &onJobState, VNSM_CHILD, VnsmParam(vnp_mdi_most_close_states), 0},
    {"UdsMsgSend", &onJobState, VNSM_CHILD, VnsmParam(vnp_mdi_uds_msg_send_states), 0},
    {"A2bOpen", &onJobState, VNSM_CHILD, VnsmParam(vnp_mdi_a2b_open_states), 0},
    {"A2bMsgSend", &onJobState, VNSM_CHILD, VnsmParam(vnp_mdi_a2b_msg_send_states), 0},
    {"A2bQuery", &onJobState, VNSM_CHILD, VnsmParam(vnp_mdi_a2b_query_states), 0},
    {"A2bI2C", &onJobState, VNSM_CHILD, VnsmParam(vnp_mdi_a2b_i2c_states), 0},
    {"A2bDescriptor", &onJobState, VNSM_CHILD, VnsmParam(vnp_mdi_a2b_descriptor_states), 0},
    {"A2bSetParam", &onJobState, VNSM_CHILD, VnsmParam(vnp_mdi_a2b_set_param_states), 0},
    {"A2bClose", &onJobState, VNSM_CHILD, VnsmParam(vnp_mdi_a2b_close_states), 0},
    {"InvalidJob", &vnp_state_invalid_job, 0, VnsmParam(intptr_t{Idle}), 0},
    {"Exit", &vnp_state_exit, 0, {}, 0},
    {"PingAgain", &onPing, VNSM_CHILD, VnsmParam(vnp_mdi_version_states), 1000},
    {},
};

const char *const transferEventNames[ZMODEM_EVT_COUNT] = {
    "EV_ZMODEM_TX_STARTUP",  "EV_ZMODEM_TX_FINISHED", "EV_ZMODEM_TX_ABORTED",  "EV_ZMODEM_TX_CANCELED",
    "EV_ZMODEM_TX_STOPPED",  "EV_ZMODEM_TX_TIMEOUT",  "EV_ZMODEM_TX_SIZE",     "EV_ZMODEM_TX_DATE",
    "EV_ZMODEM_TX_POS",      "EV_ZMODEM_RX_STARTED",  "EV_ZMODEM_RX_FINISHED", "EV_ZMODEM_RX_ABORTED",
    "EV_ZMODEM_RX_CANCELED", "EV_ZMODEM_RX_STOPPED",  "EV_ZMODEM_RX_SIZE",     "EV_ZMODEM_RX_DATE",
    "EV_ZMODEM_RX_POS",
};

const char *mdiEventName(VnsmMachine *, uint32_t event)
{
    if (event >= EV_ZMODEM_TX_STARTUP && event <= EV_ZMODEM_RX_POS) {
        return transferEventNames[event - EV_ZMODEM_TX_STARTUP];
    }
    return vnp_event_name(event);
}

// An error reply that names a command other than the one the running step
// sent refuses an earlier request (a bus frame the device would not take,
// say): it is no answer to the step, and fails nothing of it. One that
// names no command (or 0) is the step's.
bool refusesAnotherRequest(const VnpEngine *engine, const MdiMessage *message)
{
    if (message->command != MDI_CMD_ERROR || message->length < 4) {
        return false;
    }
    const auto named = static_cast<uint16_t>(message->payload[2] << 8 | message->payload[3]);
    return named != 0 && named != engine->mdi.sentCommand;
}

void deliverMessage(void *context, MdiMessage *message)
{
    auto *engine = static_cast<VnpEngine *>(context);
    // An error reply that refused a bus request is no reply to the job.
    if (vnp_mdi_take_answer(engine, message) || refusesAnotherRequest(engine, message)) {
        return;
    }
    vnsm_dispatch(&engine->mdi.machine, VNP_EV_MDI_MESSAGE, 0, message);
    // The dispatcher reads the message from its start, whatever MDIM read.
    message->readPos = 0;
    vnp_mdi_dispatch(engine, message);
}

// The transfer's output goes on the link raw, and only while it runs.
void transferSend(void *user, const uint8_t *bytes, int32_t length, int32_t)
{
    auto *engine = static_cast<VnpEngine *>(user);
    if (engine->mdi.transferState == 1 || engine->mdi.transferState == 2) {
        vnp_send(engine, bytes, length);
    }
}

void transferEvent(ZmodemEngine *transfer, void *user, int32_t kind, int32_t value)
{
    if (kind < 0 || kind >= ZMODEM_EVT_COUNT) {
        return;
    }
    auto *engine = static_cast<VnpEngine *>(user);
    vnsm_dispatch(&engine->mdi.machine, EV_ZMODEM_TX_STARTUP + static_cast<uint32_t>(kind), value,
                  reinterpret_cast<void *>(static_cast<intptr_t>(value)));
    // A finished transfer leaves the engine ready for the next one (and
    // closes any file it had open).
    if (kind == ZMODEM_EVT_TX_STOPPED || kind == ZMODEM_EVT_RX_STOPPED) {
        zmodem_reset(transfer);
    }
}

// Transfer lines carry the chain of MDIM's current states.
void transferLog(ZmodemEngine *, void *user, const char *format, va_list args)
{
    auto *engine = static_cast<VnpEngine *>(user);
    char text[VNSM_LOG_TEXT_MAX + 1];
    std::vsnprintf(text, sizeof text, format, args);
    vnsm_log(vnp_mdi_innermost(engine), "%s", text);
}

} // namespace

VnsmMachine *vnp_mdi_innermost(VnpEngine *engine)
{
    VnsmMachine *innermost = &engine->mdi.machine;
    while (innermost->child) {
        innermost = innermost->child;
    }
    return innermost;
}

int vnp_mdi_create(VnpEngine *engine)
{
    const ZmodemCallbacks callbacks = {&transferSend, &transferEvent, &transferLog};
    engine->mdi.transfer = zmodem_create(&callbacks, engine);
    vnsm_init(&engine->mdi.machine, "MDIM", mdiStates, engine, &vnp_machine_log, &mdiEventName);
    for (auto &time : engine->mdi.answerTimeMs) {
        time = BUS_ANSWER_MS;
    }
    mdi_reset(&engine->mdi.message, engine);
    return 1;
}

// A link that starts holds no transfer, whatever the last one left behind.
int vnp_mdi_start(VnpEngine *engine)
{
    engine->mdi.transferState = 0;
    engine->mdi.pingTries = 0;
    if (engine->mdi.transfer) {
        zmodem_reset(engine->mdi.transfer);
    }
    mdi_reset(&engine->mdi.message, engine);
    vnsm_start(&engine->mdi.machine);
    return 1;
}

int vnp_mdi_destroy(VnpEngine *engine)
{
    vnsm_destroy(&engine->mdi.machine);
    zmodem_free(engine->mdi.transfer);
    engine->mdi.transfer = nullptr;
    return 1;
}

// A transfer that ends in the middle of a read hands the rest to the parser.
int vnp_mdi_rx(VnpEngine *engine, const uint8_t *bytes, int32_t length)
{
    for (int32_t i = 0; i < length;) {
        if (!transferring(engine)) {
            mdi_parse(&engine->mdi.message, bytes + i, length - i, &deliverMessage);
            break;
        }
        ++engine->mdi.transferBytesIn;
        zmodem_input(engine->mdi.transfer, bytes + i++, 1);
    }
    return 1;
}

int vnp_mdi_advance(VnpEngine *engine, int32_t elapsedMs)
{
    if (transferring(engine)) {
        zmodem_advance(engine->mdi.transfer, elapsedMs);
    }
    vnp_mdi_advance_answers(engine, elapsedMs);
    vnsm_advance(&engine->mdi.machine, elapsedMs);
    return 1;
}

int vnp_mdi_tick(VnpEngine *engine, int32_t elapsedMs)
{
    if (transferring(engine)) {
        zmodem_tick(engine->mdi.transfer, elapsedMs);
    }
    vnp_mdi_advance_answers(engine, elapsedMs);
    vnp_mdi_expire_answers(engine);
    vnsm_dispatch(&engine->mdi.machine, VNSM_EV_TIMEOUT, elapsedMs, nullptr);
    return 1;
}

int vnp_mdi_event(VnpEngine *engine, uint32_t event, int32_t arg, void *ptr)
{
    vnsm_dispatch(&engine->mdi.machine, event, arg, ptr);
    return 1;
}
