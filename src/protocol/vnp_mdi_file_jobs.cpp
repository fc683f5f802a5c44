// The MDI jobs that move a file by ZMODEM: firmware flash (3), configuration
// upload (4) and download (5), flash read (11); and the flash check (12),
// which asks the device for a checksum of the same area. Each asks the device to get ready, runs a
// transfer child, and for the uploads then waits for the device's verdict.
// While the device flashes it reports progress messages, each answered with
// an empty request so that the device sees the host is still there.

#include "protocol/vnp_engine.h"
#include "protocol/vnp_mdi_jobs.h"
#include "protocol/vnp_mdi_transfer.h"
#include "protocol/vnp_modes.h"
#include "protocol/zmodem.h"

#include <cstddef>
#include <cstring>

namespace {

constexpr uint16_t CMD_EMPTY = 0x000;
constexpr uint16_t CMD_FLASH_PROGRESS = 0x200;
constexpr uint16_t CMD_FLASH_START = 0x201;
constexpr uint16_t CMD_CONFIG_RESULT = 0x280;
constexpr uint16_t CMD_CONFIG_UPLOAD = 0x281;
constexpr uint16_t CMD_CONFIG_DOWNLOAD = 0x282;
constexpr uint16_t CMD_FLASH_READ = 0x202;
// The flash read's result byte when the device sends no area.
constexpr uint32_t FLASH_READ_REFUSED = 0;
constexpr uint16_t CMD_FLASH_CRC = 0x203;

// Where a flash read or check keeps the device's answer: the result and its
// three values as the last four 32-bit words of the job's data, and the
// check's three values over the start of the job's folder text.
constexpr size_t FLASH_ANSWER_OFFSET = VNP_JOB_DATA_SIZE - 4 * sizeof(uint32_t);
constexpr size_t FLASH_CRC_VALUES_OFFSET = offsetof(VnpJobFlashRead, directory);

enum FlashState : int32_t {
    FlashStart,
    FlashSendFile,
    FlashWaitComplete,
    FlashComplete,
    FlashError,
};

enum UploadState : int32_t {
    UploadStart,
    UploadSendFile,
    UploadWaitComplete,
    UploadComplete,
    UploadError,
};

enum DownloadState : int32_t {
    DownloadStart,
    DownloadReceiveFile,
    DownloadComplete,
    DownloadError,
};

enum FlashReadState : int32_t {
    ReadStart,
    ReadReceiveFile,
    ReadComplete,
    ReadError,
};

enum FlashCrcState : int32_t {
    CrcStart,
    CrcComplete,
    CrcError,
};

// What a progress message did to the job.
enum class Applied {
    Ignored,
    Reported,
    Succeeded,
    Failed,
};

const MdiMessage *messageOf(uint32_t event, void *ptr)
{
    return event == VNP_EV_MDI_MESSAGE ? static_cast<const MdiMessage *>(ptr) : nullptr;
}

VnpJobStruct *startJob(VnsmMachine *m, int32_t type)
{
    VnpJobStruct *job = vnp_current_job_of_type(vnp_machine_engine(m), type);
    vnp_set_job_state(job, VNP_JOB_PROGRESS_START);
    return job;
}

// Logs a start reply's result byte; -1 when it has none.
int32_t logResult(VnsmMachine *m, const MdiMessage *reply, const char *what)
{
    MdiMessage copy = *reply;
    uint8_t result = 0;
    if (!mdi_get_u8(&copy, &result)) {
        return -1;
    }
    vnsm_log(m, "%s File result=%d", what, result);
    return result;
}

// A device progress message written into the flash job's transfer triple:
// the phase, the total (kind 6) and the position (kind 7). Kinds 8 and 9
// finish the job. Counts only while a flash job runs.
Applied applyProgress(VnpEngine *engine, const MdiMessage *message)
{
    VnpJobStruct *job = vnp_current_job_of_type(engine, VNP_JOB_FLASH_FILE);
    if (!job || message->command != CMD_FLASH_PROGRESS) {
        return Applied::Ignored;
    }
    MdiMessage copy = *message;
    uint16_t kind = 0;
    uint32_t value = 0;
    if (!mdi_get_u16(&copy, &kind) || !mdi_get_u32(&copy, &value)) {
        return Applied::Ignored;
    }
    VnpJobPath &p = job->data.path;
    switch (kind) {
    case 0:
        vnp_job_transfer_progress(job, 1, 0, 0);
        break;
    case 1:
        vnp_job_transfer_progress(job, 2, 0, 0);
        break;
    case 2:
        vnp_job_transfer_phase(job, 3);
        break;
    case 3:
        vnp_job_transfer_phase(job, 4);
        break;
    case 4:
        vnp_job_transfer_phase(job, 7);
        break;
    case 5:
        vnp_job_transfer_phase(job, 5);
        break;
    case 6:
        vnp_job_transfer_progress(job, p.transferPhase, value, 0);
        break;
    case 7:
        vnp_job_transfer_done(job, value);
        break;
    case 8:
        vnp_job_transfer_phase(job, 12);
        vnp_set_job_state(job, VNP_JOB_PROGRESS);
        vnp_finish_job(job, VNP_OK);
        return Applied::Succeeded;
    case 9:
        vnp_job_transfer_phase(job, 14);
        vnp_set_job_state(job, VNP_JOB_PROGRESS);
        vnp_finish_job(job, VNP_ERR_FAILED);
        return Applied::Failed;
    case 10:
        vnp_job_transfer_phase(job, 8);
        break;
    case 11:
        vnp_job_transfer_phase(job, 9);
        break;
    case 12:
        vnp_job_transfer_phase(job, 10);
        break;
    default:
        break;
    }
    vnp_set_job_state(job, VNP_JOB_PROGRESS);
    return Applied::Reported;
}

bool finished(Applied applied)
{
    return applied == Applied::Succeeded || applied == Applied::Failed;
}

// The send child's request: the job's own file under the device's name.
void requestSend(VnpEngine *engine, VnpJobStruct *job, const char *remoteName)
{
    VnpTransferRequest &request = engine->mdi.transferRequest;
    request = {};
    request.localPath = vnp_job_path(job);
    request.remoteName = remoteName;
    request.job = job;
    if (job) {
        VnpJobPath &p = job->data.path;
        request.progress = {&p.flashPhase, &p.flashTotal, &p.flashDone};
    }
}

// A transfer state left before its child ended (its time-out) must not leave
// the engine sending or receiving.
void stopTransfer(VnpEngine *engine)
{
    if (engine->mdi.transfer) {
        zmodem_reset(engine->mdi.transfer);
    }
    engine->mdi.transferState = 0;
    engine->mdi.transferRequest = {};
}

// The job was finished by what the device reported (kind 8 or 9): the
// machine ends well either way, so that MDIM stays authenticated.
int32_t onFlashComplete(VnsmMachine *m, uint32_t event, int32_t, void *)
{
    if (event == VNSM_EV_STATE_ENTER) {
        m->result = VNP_OK;
    }
    return -1;
}

// Cancels whatever the device's side of the transfer still expects.
template <int32_t Type> int32_t onTransferError(VnsmMachine *m, uint32_t event, int32_t, void *)
{
    if (event != VNSM_EV_STATE_ENTER) {
        return -1;
    }
    VnpEngine *engine = vnp_machine_engine(m);
    vnp_send_abort_sequence(engine);
    stopTransfer(engine);
    m->result = VNP_ERR_FAILED;
    vnp_finish_job(vnp_current_job_of_type(engine, Type), VNP_ERR_FAILED);
    return -1;
}

// The flash read and check end well when there was no job of theirs to
// fail: a stray start costs no re-authentication.
template <int32_t Type> int32_t onFlashAreaError(VnsmMachine *m, uint32_t event, int32_t, void *)
{
    if (event != VNSM_EV_STATE_ENTER) {
        return -1;
    }
    VnpEngine *engine = vnp_machine_engine(m);
    if (engine->mdi.transferState != 0) {
        vnp_send_abort_sequence(engine);
        stopTransfer(engine);
    }
    VnpJobStruct *job = vnp_current_job_of_type(engine, Type);
    m->result = job ? VNP_ERR_FAILED : VNP_OK;
    vnp_finish_job(job, VNP_ERR_FAILED);
    return -1;
}

template <int32_t Type> int32_t onJobComplete(VnsmMachine *m, uint32_t event, int32_t, void *)
{
    if (event == VNSM_EV_STATE_ENTER) {
        m->result = VNP_OK;
        vnp_finish_job(vnp_current_job_of_type(vnp_machine_engine(m), Type), VNP_OK);
    }
    return -1;
}

// ---- firmware flash ----

int32_t onFlashStart(VnsmMachine *m, uint32_t event, int32_t, void *ptr)
{
    VnpEngine *engine = vnp_machine_engine(m);
    if (event == VNSM_EV_STATE_ENTER) {
        if (!startJob(m, VNP_JOB_FLASH_FILE)) {
            return FlashError;
        }
        mdi_send(engine, mdi_begin(engine, CMD_FLASH_START));
        return -1;
    }
    if (event == VNSM_EV_STATE_TIMEOUT) {
        return FlashError;
    }
    const MdiMessage *message = messageOf(event, ptr);
    if (!message) {
        return -1;
    }
    if (message->command == CMD_FLASH_START) {
        logResult(m, message, "Send");
        return -1;
    }
    const Applied applied = applyProgress(engine, message);
    if (applied == Applied::Ignored) {
        return -1;
    }
    return finished(applied) ? FlashComplete : FlashSendFile;
}

int32_t onFlashSendFile(VnsmMachine *m, uint32_t event, int32_t arg, void *)
{
    VnpEngine *engine = vnp_machine_engine(m);
    switch (event) {
    case VNSM_EV_STATE_ENTER:
        requestSend(engine, vnp_current_job_of_type(engine, VNP_JOB_FLASH_FILE), "update");
        return -1;
    case VNSM_EV_CHILD_COMPLETE:
        return arg < 0 ? FlashError : FlashWaitComplete;
    case VNSM_EV_STATE_TIMEOUT:
        return FlashError;
    default:
        return -1;
    }
}

// Only silence ends the wait: every message restarts its time-out.
int32_t onFlashWait(VnsmMachine *m, uint32_t event, int32_t, void *ptr)
{
    if (event == VNSM_EV_STATE_TIMEOUT) {
        return FlashError;
    }
    const MdiMessage *message = messageOf(event, ptr);
    if (!message) {
        return -1;
    }
    VnpEngine *engine = vnp_machine_engine(m);
    m->elapsed = 0;
    const Applied applied = applyProgress(engine, message);
    mdi_send(engine, mdi_begin(engine, CMD_EMPTY));
    return finished(applied) ? FlashComplete : -1;
}

// ---- configuration upload ----

// The device's verdict on an uploaded configuration: 1 good, other nonzero
// bad, 0 not yet.
int32_t uploadVerdict(const MdiMessage *message)
{
    if (message->command != CMD_CONFIG_RESULT) {
        return -1;
    }
    MdiMessage copy = *message;
    uint8_t result = 0;
    if (!mdi_get_u8(&copy, &result) || result == 0) {
        return -1;
    }
    return result == 1 ? UploadComplete : UploadError;
}

int32_t onUploadStart(VnsmMachine *m, uint32_t event, int32_t, void *ptr)
{
    if (event == VNSM_EV_STATE_ENTER) {
        if (!startJob(m, VNP_JOB_CONFIG_UPLOAD)) {
            return UploadError;
        }
        VnpEngine *engine = vnp_machine_engine(m);
        mdi_send(engine, mdi_begin(engine, CMD_CONFIG_UPLOAD));
        return -1;
    }
    if (event == VNSM_EV_STATE_TIMEOUT) {
        return UploadError;
    }
    const MdiMessage *message = messageOf(event, ptr);
    if (message && message->command == CMD_CONFIG_UPLOAD) {
        return logResult(m, message, "Send") == 1 ? UploadSendFile : -1;
    }
    return -1;
}

int32_t onUploadSendFile(VnsmMachine *m, uint32_t event, int32_t arg, void *ptr)
{
    VnpEngine *engine = vnp_machine_engine(m);
    switch (event) {
    case VNSM_EV_STATE_ENTER:
        requestSend(engine, vnp_current_job_of_type(engine, VNP_JOB_CONFIG_UPLOAD), "config");
        return -1;
    case VNSM_EV_CHILD_COMPLETE:
        return arg < 0 ? UploadError : UploadWaitComplete;
    case VNSM_EV_STATE_TIMEOUT:
        return UploadError;
    default:
        break;
    }
    const MdiMessage *message = messageOf(event, ptr);
    return message ? uploadVerdict(message) : -1;
}

int32_t onUploadWait(VnsmMachine *m, uint32_t event, int32_t, void *ptr)
{
    if (event == VNSM_EV_STATE_TIMEOUT) {
        return UploadError;
    }
    const MdiMessage *message = messageOf(event, ptr);
    if (!message) {
        return -1;
    }
    m->elapsed = 0;
    return uploadVerdict(message);
}

// ---- configuration download ----

int32_t onDownloadStart(VnsmMachine *m, uint32_t event, int32_t, void *ptr)
{
    if (event == VNSM_EV_STATE_ENTER) {
        if (!startJob(m, VNP_JOB_CONFIG_DOWNLOAD)) {
            return DownloadError;
        }
        VnpEngine *engine = vnp_machine_engine(m);
        mdi_send(engine, mdi_begin(engine, CMD_CONFIG_DOWNLOAD));
        return -1;
    }
    if (event == VNSM_EV_STATE_TIMEOUT) {
        return DownloadError;
    }
    const MdiMessage *message = messageOf(event, ptr);
    if (message && message->command == CMD_CONFIG_DOWNLOAD) {
        return logResult(m, message, "Receive") == 1 ? DownloadReceiveFile : -1;
    }
    return -1;
}

int32_t onDownloadReceiveFile(VnsmMachine *m, uint32_t event, int32_t arg, void *)
{
    VnpEngine *engine = vnp_machine_engine(m);
    switch (event) {
    case VNSM_EV_STATE_ENTER: {
        VnpJobStruct *job = vnp_current_job_of_type(engine, VNP_JOB_CONFIG_DOWNLOAD);
        VnpTransferRequest &request = engine->mdi.transferRequest;
        request = {};
        if (job) {
            VnpJobDownload &d = job->data.download;
            d.directory[sizeof d.directory - 1] = '\0';
            d.fileName[sizeof d.fileName - 1] = '\0';
            request.folder = d.directory;
            request.localName = d.fileName;
        }
        request.job = job;
        return -1;
    }
    case VNSM_EV_CHILD_COMPLETE:
        return arg < 0 ? DownloadError : DownloadComplete;
    case VNSM_EV_STATE_TIMEOUT:
        return DownloadError;
    default:
        return -1;
    }
}

// ---- flash read and check ----

void sendFlashArea(VnpEngine *engine, uint16_t command, const VnpJobStruct *job)
{
    MdiRequest *request = mdi_begin(engine, command);
    mdi_put_u8(request, uint8_t(job->data.flashRead.area));
    mdi_put_u32(request, uint32_t(job->data.flashRead.offset));
    mdi_put_u32(request, uint32_t(job->data.flashRead.length));
    mdi_send(engine, request);
}

void storeWords(VnpJobStruct *job, size_t offset, const uint32_t *words, size_t count)
{
    std::memcpy(job->data.raw + offset, words, count * sizeof(uint32_t));
}

// The reply's result byte and three values; false when it is incomplete.
bool readFlashAnswer(const MdiMessage *reply, uint32_t answer[4])
{
    MdiMessage copy = *reply;
    uint8_t result = 0;
    if (!mdi_get_u8(&copy, &result)) {
        return false;
    }
    answer[0] = result;
    return mdi_get_u32(&copy, &answer[1]) && mdi_get_u32(&copy, &answer[2]) && mdi_get_u32(&copy, &answer[3]);
}

// A refusal (the error reply, or result 0) ends the job at once: no file
// follows it, and waiting out the time-out would only keep the caller from
// hearing so.
int32_t onFlashReadStart(VnsmMachine *m, uint32_t event, int32_t, void *ptr)
{
    VnpEngine *engine = vnp_machine_engine(m);
    VnpJobStruct *job = vnp_current_job_of_type(engine, VNP_JOB_FLASH_READ);
    if (event == VNSM_EV_STATE_ENTER) {
        if (!startJob(m, VNP_JOB_FLASH_READ)) {
            return ReadError;
        }
        sendFlashArea(engine, CMD_FLASH_READ, job);
        return -1;
    }
    if (event == VNSM_EV_STATE_TIMEOUT) {
        return ReadError;
    }
    const MdiMessage *message = messageOf(event, ptr);
    if (!job || !message) {
        return -1;
    }
    if (message->command == MDI_CMD_ERROR) {
        return ReadError;
    }
    uint32_t answer[4];
    if (message->command != CMD_FLASH_READ || !readFlashAnswer(message, answer)) {
        return -1;
    }
    storeWords(job, FLASH_ANSWER_OFFSET, answer, 4);
    return answer[0] == FLASH_READ_REFUSED ? ReadError : ReadReceiveFile;
}

int32_t onFlashReadReceiveFile(VnsmMachine *m, uint32_t event, int32_t arg, void *)
{
    VnpEngine *engine = vnp_machine_engine(m);
    switch (event) {
    case VNSM_EV_STATE_ENTER: {
        VnpJobStruct *job = vnp_current_job_of_type(engine, VNP_JOB_FLASH_READ);
        VnpTransferRequest &request = engine->mdi.transferRequest;
        request = {};
        if (job) {
            VnpJobFlashRead &r = job->data.flashRead;
            r.directory[sizeof r.directory - 1] = '\0';
            r.fileName[sizeof r.fileName - 1] = '\0';
            request.folder = r.directory;
            request.localName = r.fileName;
            request.progress = {&r.transferPhase, &r.transferTotal, &r.transferPosition};
        }
        request.job = job;
        return -1;
    }
    case VNSM_EV_CHILD_COMPLETE:
        return arg < 0 ? ReadError : ReadComplete;
    case VNSM_EV_STATE_TIMEOUT:
        return ReadError;
    default:
        return -1;
    }
}

int32_t onFlashCrcStart(VnsmMachine *m, uint32_t event, int32_t, void *ptr)
{
    VnpEngine *engine = vnp_machine_engine(m);
    VnpJobStruct *job = vnp_current_job_of_type(engine, VNP_JOB_FLASH_CRC);
    if (event == VNSM_EV_STATE_ENTER) {
        if (!startJob(m, VNP_JOB_FLASH_CRC)) {
            return CrcError;
        }
        sendFlashArea(engine, CMD_FLASH_CRC, job);
        return -1;
    }
    if (event == VNSM_EV_STATE_TIMEOUT) {
        return CrcError;
    }
    const MdiMessage *message = messageOf(event, ptr);
    uint32_t answer[4];
    if (!job || !message || message->command != CMD_FLASH_CRC || !readFlashAnswer(message, answer)) {
        return -1;
    }
    storeWords(job, FLASH_ANSWER_OFFSET, answer, 1);
    storeWords(job, FLASH_CRC_VALUES_OFFSET, answer + 1, 3);
    return CrcComplete;
}

} // namespace

const VnsmState vnp_mdi_flash_file_states[] = {
    {"Start", &onFlashStart, 0, {}, 1000},
    {"SendFile", &onFlashSendFile, VNSM_CHILD, VnsmParam(vnp_mdi_send_states), 300000},
    {"WaitComplete", &onFlashWait, 0, {}, 300000},
    {"Complete", &onFlashComplete, VNSM_FINAL, {}, 0},
    {"Error", &onTransferError<VNP_JOB_FLASH_FILE>, VNSM_FINAL, {}, 0},
    {},
};

const VnsmState vnp_mdi_config_upload_states[] = {
    {"Start", &onUploadStart, 0, {}, 1000},
    {"SendFile", &onUploadSendFile, VNSM_CHILD, VnsmParam(vnp_mdi_send_states), 300000},
    {"WaitComplete", &onUploadWait, 0, {}, 5000},
    {"Complete", &onJobComplete<VNP_JOB_CONFIG_UPLOAD>, VNSM_FINAL, {}, 0},
    {"Error", &onTransferError<VNP_JOB_CONFIG_UPLOAD>, VNSM_FINAL, {}, 0},
    {},
};

const VnsmState vnp_mdi_config_download_states[] = {
    {"Start", &onDownloadStart, 0, {}, 1000},
    {"ReceiveFile", &onDownloadReceiveFile, VNSM_CHILD, VnsmParam(vnp_mdi_receive_states), 300000},
    {"Complete", &onJobComplete<VNP_JOB_CONFIG_DOWNLOAD>, VNSM_FINAL, {}, 0},
    {"Error", &onTransferError<VNP_JOB_CONFIG_DOWNLOAD>, VNSM_FINAL, {}, 0},
    {},
};

const VnsmState vnp_mdi_flash_read_states[] = {
    {"Start", &onFlashReadStart, 0, {}, 5000},
    {"ReceiveFile", &onFlashReadReceiveFile, VNSM_CHILD, VnsmParam(vnp_mdi_receive_states), 300000},
    {"Complete", &onJobComplete<VNP_JOB_FLASH_READ>, VNSM_FINAL, {}, 0},
    {"Error", &onFlashAreaError<VNP_JOB_FLASH_READ>, VNSM_FINAL, {}, 0},
    {},
};

const VnsmState vnp_mdi_flash_crc_states[] = {
    {"Start", &onFlashCrcStart, 0, {}, 5000},
    {"Complete", &onJobComplete<VNP_JOB_FLASH_CRC>, VNSM_FINAL, {}, 0},
    {"Error", &onFlashAreaError<VNP_JOB_FLASH_CRC>, VNSM_FINAL, {}, 0},
    {},
};
