// The steps of the MDI entry sequence: versions (also the ping), serial
// number, DIP configuration, configuration sync, debug output and system
// status. Each sends one request and reads its reply into the engine's
// device-information slots. They run without a job, except that the serial
// number, debug output and system status steps also run jobs 8, 24 and 10:
// such a job, whether handed over in Idle or waiting while the sequence runs,
// is started and finished by its step.

#include "protocol/vnp_engine.h"
#include "protocol/vnp_mdi_transfer.h"
#include "protocol/vnp_modes.h"
#include "protocol/zmodem.h"

namespace {

constexpr uint16_t CMD_VERSION = 0x001;
constexpr uint16_t CMD_SYSTEM_STATUS = 0x012;
constexpr uint16_t CMD_SERIAL_NUMBER = 0x020;
constexpr uint16_t CMD_DIP_CONFIG = 0x025;
constexpr uint16_t CMD_DEBUG_ENABLE = 0x400;
constexpr uint16_t CMD_CONFIG_DOWNLOAD = 0x282;

// Every step's states in this order; a step without an error outcome has no
// Error state.
enum StepState : int32_t {
    Start,
    Complete,
    Error,
};

enum ConfigSyncState : int32_t {
    SyncStart,
    SyncReceiveFile,
    SyncComplete,
    SyncError,
    SyncCompleteIgnore,
};

VnpEngine *engineOf(VnsmMachine *m)
{
    return vnp_machine_engine(m);
}

void sendEmpty(VnpEngine *engine, uint16_t command)
{
    mdi_send(engine, mdi_begin(engine, command));
}

void postDeviceInfo(VnpEngine *engine)
{
    vnp_deliver(vnp_post(engine, VNP_NOTIFY_DEVICE_INFO));
}

// The step's own job, set running, when it waits.
void startOwnJob(VnpEngine *engine, int32_t type)
{
    vnp_set_job_state(vnp_current_job_of_type(engine, type), VNP_JOB_PROGRESS_START);
}

void finishOwnJob(VnpEngine *engine, int32_t type, int32_t result)
{
    vnp_finish_job(vnp_current_job_of_type(engine, type), result);
}

const MdiMessage *messageOf(uint32_t event, void *ptr)
{
    return event == VNP_EV_MDI_MESSAGE ? static_cast<const MdiMessage *>(ptr) : nullptr;
}

// One 6-byte version record: product id, variant, major, minor, patch.
bool readVersion(MdiMessage *message, vn::Version *out)
{
    if (mdi_remaining(message) < 6) {
        return false;
    }
    mdi_get_u16(message, &out->productId);
    mdi_get_u8(message, &out->variant);
    mdi_get_u8(message, &out->major);
    mdi_get_u8(message, &out->minor);
    mdi_get_u8(message, &out->patch);
    return true;
}

// Up to four records, read until one is incomplete: boot loader (with the
// product id), application, then the two module versions. Records the reply
// lacks keep what they held.
bool storeVersions(VnpEngine *engine, MdiMessage *message)
{
    vn::Version v;
    if (!readVersion(message, &v)) {
        return false;
    }
    vnp_set_product_id(engine, v.productId);
    vnp_set_boot_version(engine, &v);
    if (!readVersion(message, &v)) {
        return true;
    }
    vnp_set_app_version(engine, &v);
    for (int32_t index = 0; index < 2 && readVersion(message, &v); ++index) {
        vnp_set_extra_version(engine, index, &v);
    }
    return true;
}

int32_t onVersionStart(VnsmMachine *m, uint32_t event, int32_t, void *ptr)
{
    VnpEngine *engine = engineOf(m);
    if (event == VNSM_EV_STATE_ENTER) {
        sendEmpty(engine, CMD_VERSION);
        return -1;
    }
    if (event == VNSM_EV_STATE_TIMEOUT) {
        return Error;
    }
    if (const MdiMessage *reply = messageOf(event, ptr)) {
        if (reply->command == MDI_CMD_ERROR) {
            return Error;
        }
        if (reply->command == CMD_VERSION && storeVersions(engine, static_cast<MdiMessage *>(ptr))) {
            return Complete;
        }
    }
    return -1;
}

int32_t onInfoComplete(VnsmMachine *m, uint32_t event, int32_t, void *)
{
    if (event == VNSM_EV_STATE_ENTER) {
        m->result = VNP_OK;
        postDeviceInfo(engineOf(m));
    }
    return -1;
}

// The slot keeps four bytes of a longer serial number; an error reply leaves
// it as it was.
int32_t onSerialStart(VnsmMachine *m, uint32_t event, int32_t, void *ptr)
{
    VnpEngine *engine = engineOf(m);
    if (event == VNSM_EV_STATE_ENTER) {
        startOwnJob(engine, VNP_JOB_SERIAL_NUMBER);
        sendEmpty(engine, CMD_SERIAL_NUMBER);
        return -1;
    }
    if (event == VNSM_EV_STATE_TIMEOUT) {
        return Error;
    }
    if (const MdiMessage *reply = messageOf(event, ptr)) {
        if (reply->command == MDI_CMD_ERROR) {
            return Complete;
        }
        if (reply->command == CMD_SERIAL_NUMBER) {
            vnp_set_serial_number(engine, reply->payload, reply->length);
            return Complete;
        }
    }
    return -1;
}

int32_t onSerialComplete(VnsmMachine *m, uint32_t event, int32_t arg, void *ptr)
{
    if (event == VNSM_EV_STATE_ENTER) {
        onInfoComplete(m, event, arg, ptr);
        finishOwnJob(engineOf(m), VNP_JOB_SERIAL_NUMBER, VNP_OK);
    }
    return -1;
}

int32_t onSerialError(VnsmMachine *m, uint32_t event, int32_t, void *)
{
    if (event == VNSM_EV_STATE_ENTER) {
        m->result = VNP_ERR_FAILED;
        finishOwnJob(engineOf(m), VNP_JOB_SERIAL_NUMBER, VNP_ERR_FAILED);
    }
    return -1;
}

// A complete reply sets the configuration, an error reply clears it; an
// incomplete reply is ignored. The step always completes.
int32_t onDipStart(VnsmMachine *m, uint32_t event, int32_t, void *ptr)
{
    VnpEngine *engine = engineOf(m);
    if (event == VNSM_EV_STATE_ENTER) {
        sendEmpty(engine, CMD_DIP_CONFIG);
        return -1;
    }
    if (event == VNSM_EV_STATE_TIMEOUT) {
        return Complete;
    }
    const MdiMessage *reply = messageOf(event, ptr);
    if (!reply) {
        return -1;
    }
    if (reply->command == MDI_CMD_ERROR) {
        vnp_set_dip_config(engine, nullptr);
        return Complete;
    }
    if (reply->command != CMD_DIP_CONFIG) {
        return -1;
    }
    auto *message = static_cast<MdiMessage *>(ptr);
    VnpDipConfig dip{};
    if (mdi_get_u8(message, &dip.value1) && mdi_get_u8(message, &dip.value2) &&
        mdi_get_u32(message, &dip.value3) && mdi_get_u32(message, &dip.value4) &&
        mdi_get_string(message, dip.text, sizeof dip.text)) {
        vnp_set_dip_config(engine, &dip);
        return Complete;
    }
    return -1;
}

// Only an engine told to synchronise its configuration asks the device for
// it (the flag is set by no operation of the library); otherwise the step
// ends at once, without a transfer and without the notification.
int32_t onConfigSyncStart(VnsmMachine *m, uint32_t event, int32_t, void *ptr)
{
    VnpEngine *engine = engineOf(m);
    if (event == VNSM_EV_STATE_ENTER) {
        if (!engine->configSync) {
            return SyncCompleteIgnore;
        }
        sendEmpty(engine, CMD_CONFIG_DOWNLOAD);
        return -1;
    }
    if (event == VNSM_EV_STATE_TIMEOUT) {
        return SyncError;
    }
    const MdiMessage *reply = messageOf(event, ptr);
    if (!reply || reply->command != CMD_CONFIG_DOWNLOAD) {
        return -1;
    }
    uint8_t result = 0;
    mdi_get_u8(static_cast<MdiMessage *>(ptr), &result);
    vnsm_log(m, "Receive File result=%d", result);
    return result == 1 ? SyncReceiveFile : -1;
}

int32_t onConfigSyncReceive(VnsmMachine *, uint32_t event, int32_t arg, void *)
{
    if (event == VNSM_EV_CHILD_COMPLETE) {
        return arg == VNP_OK ? SyncComplete : SyncError;
    }
    return event == VNSM_EV_STATE_TIMEOUT ? SyncError : -1;
}

int32_t onConfigSyncComplete(VnsmMachine *m, uint32_t event, int32_t, void *)
{
    if (event == VNSM_EV_STATE_ENTER) {
        m->result = VNP_OK;
        vnp_deliver(vnp_post(engineOf(m), VNP_NOTIFY_CONFIG_SYNC));
    }
    return -1;
}

// A receive cut short by the time-out leaves the transfer running: it is
// ended here, so that the link's bytes go to the frame parser again.
int32_t onConfigSyncError(VnsmMachine *m, uint32_t event, int32_t, void *)
{
    if (event == VNSM_EV_STATE_ENTER) {
        VnpEngine *engine = engineOf(m);
        m->result = VNP_ERR_FAILED;
        if (engine->mdi.transferState != 0) {
            vnp_send_abort_sequence(engine);
            zmodem_reset(engine->mdi.transfer);
            engine->mdi.transferState = 0;
        }
    }
    return -1;
}

// Sends job 24's switch, which the engine keeps for every later entry
// sequence; without the job, the kept switch.
int32_t onDebugStart(VnsmMachine *m, uint32_t event, int32_t, void *ptr)
{
    VnpEngine *engine = engineOf(m);
    if (event == VNSM_EV_STATE_ENTER) {
        if (VnpJobStruct *job = vnp_current_job_of_type(engine, VNP_JOB_DEBUG_ENABLE)) {
            vnp_set_job_state(job, VNP_JOB_PROGRESS_START);
            engine->debugSetting = job->data.raw[0]; // the debug-enable member: one on/off byte
        }
        MdiRequest *request = mdi_begin(engine, CMD_DEBUG_ENABLE);
        mdi_put_u8(request, engine->debugSetting);
        mdi_send(engine, request);
        return -1;
    }
    if (event == VNSM_EV_STATE_TIMEOUT) {
        return Error;
    }
    if (const MdiMessage *reply = messageOf(event, ptr)) {
        if (reply->command == CMD_DEBUG_ENABLE) {
            return Complete;
        }
        if (reply->command == MDI_CMD_ERROR) {
            return Error;
        }
    }
    return -1;
}

// The debug output and system status steps fail only their own job: for the
// machine an error counts as success, so that the entry sequence goes on.
// A debug-enable job handed over after the switch went out was not served
// by it: it stays for Idle, which sends its switch.
int32_t onDebugEnd(VnsmMachine *m, uint32_t event, int32_t arg, void *)
{
    if (event == VNSM_EV_STATE_ENTER) {
        m->result = VNP_OK;
        VnpJobStruct *job = vnp_current_job_of_type(engineOf(m), VNP_JOB_DEBUG_ENABLE);
        if (job && job->state == VNP_JOB_PROGRESS_START) {
            vnp_finish_job(job, arg);
        }
    }
    return -1;
}

int32_t onStatusStart(VnsmMachine *m, uint32_t event, int32_t, void *ptr)
{
    VnpEngine *engine = engineOf(m);
    if (event == VNSM_EV_STATE_ENTER) {
        startOwnJob(engine, VNP_JOB_SYSTEM_STATUS);
        sendEmpty(engine, CMD_SYSTEM_STATUS);
        return -1;
    }
    if (event == VNSM_EV_STATE_TIMEOUT) {
        return Error;
    }
    if (const MdiMessage *reply = messageOf(event, ptr)) {
        if (reply->command == MDI_CMD_ERROR) {
            return Error;
        }
        uint32_t status = 0;
        if (reply->command == CMD_SYSTEM_STATUS) {
            if (!mdi_get_u32(static_cast<MdiMessage *>(ptr), &status)) {
                return Error;
            }
            vnp_set_system_status(engine, status);
            return Complete;
        }
    }
    return -1;
}

int32_t onStatusComplete(VnsmMachine *m, uint32_t event, int32_t, void *)
{
    if (event == VNSM_EV_STATE_ENTER) {
        m->result = VNP_OK;
        postDeviceInfo(engineOf(m));
        finishOwnJob(engineOf(m), VNP_JOB_SYSTEM_STATUS, VNP_OK);
    }
    return -1;
}

int32_t onStatusError(VnsmMachine *m, uint32_t event, int32_t, void *)
{
    if (event == VNSM_EV_STATE_ENTER) {
        m->result = VNP_OK;
        finishOwnJob(engineOf(m), VNP_JOB_SYSTEM_STATUS, VNP_ERR_FAILED);
    }
    return -1;
}

} // namespace

const VnsmState vnp_mdi_version_states[] = {
    {"Start", &onVersionStart, 0, {}, 1000},
    {"Complete", &onInfoComplete, VNSM_FINAL, {}, 0},
    {"Error", &vnp_state_result, VNSM_FINAL, VnsmParam(intptr_t{VNP_ERR_FAILED}), 0},
    {},
};

const VnsmState vnp_mdi_serial_states[] = {
    {"Start", &onSerialStart, 0, {}, 1000},
    {"Complete", &onSerialComplete, VNSM_FINAL, {}, 0},
    {"Error", &onSerialError, VNSM_FINAL, {}, 0},
    {},
};

const VnsmState vnp_mdi_dip_states[] = {
    {"Start", &onDipStart, 0, {}, 1000},
    {"Complete", &onInfoComplete, VNSM_FINAL, {}, 0},
    {},
};

const VnsmState vnp_mdi_config_sync_states[] = {
    {"Start", &onConfigSyncStart, 0, {}, 1000},
    {"ReceiveFile", &onConfigSyncReceive, VNSM_CHILD, VnsmParam(vnp_mdi_config_sync_receive_states), 5000},
    {"Complete", &onConfigSyncComplete, VNSM_FINAL, {}, 0},
    {"Error", &onConfigSyncError, VNSM_FINAL, {}, 0},
    {"CompleteIgnore", &vnp_state_result, VNSM_FINAL, VnsmParam(intptr_t{VNP_OK}), 0},
    {},
};

const VnsmState vnp_mdi_debug_states[] = {
    {"Start", &onDebugStart, 0, {}, 1000},
    {"Complete", &onDebugEnd, VNSM_FINAL, VnsmParam(intptr_t{VNP_OK}), 0},
    {"Error", &onDebugEnd, VNSM_FINAL, VnsmParam(intptr_t{VNP_ERR_FAILED}), 0},
    {},
};

const VnsmState vnp_mdi_status_states[] = {
    {"Start", &onStatusStart, 0, {}, 1000},
    {"Complete", &onStatusComplete, VNSM_FINAL, {}, 0},
    {"Error", &onStatusError, VNSM_FINAL, {}, 0},
    {},
};
