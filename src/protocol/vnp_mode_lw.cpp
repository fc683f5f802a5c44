// Mode 4: an LW loader link. LWM repeats the handshake, reads the loader's
// version, switches its debug output on and idles, pinging with the
// handshake every second. It runs three jobs: flashing an image (restart,
// erase, 64-byte blocks, CRC-32 verify, finalise), resetting the device and
// sending debug text. Flashing and resetting both end with the reset request
// and a return to probing. Debug text from the loader becomes notifications.

#include "protocol/lw_link_constants.h"
#include "protocol/qmf_file.h"
#include "protocol/vnp_engine.h"
#include "protocol/vnp_modes.h"
#include "protocol/vnp_notifications.h"

#include <cstring>

namespace {

// Drives the loader link with tables of states whose handlers take an event and return the row
// number of the next state, or -1 to stay; these values are the rows of lwStates. Bytes enter at
// vnp_lw_rx, and deliverReply passes each parsed reply to the machine, where handlers pick out the
// reply code they wait for. Debug and flash jobs run in child tables that finish the job
// themselves. The flash steps share the image, its size, the block number and the running CRC in
// engine->lw. vnp_lw_create must run before vnp_lw_start.
enum LwState : int32_t {
    Init,
    Enter,
    Version,
    DebugEnable,
    Idle,
    Ping,
    DebugSend,
    FlashFile,
    Reset,
    InvalidJob,
    Exit,
};

// Transfer phases the flash reports through its job.
enum : int32_t {
    // The numbers do not rise with time: a flash that succeeds reports 6, 7, 3, 5 and 12. Test
    // them for equality, not for "at least".
    PhaseVerify = 3,
    PhaseFinalise = 5,
    PhaseRestart = 6,
    PhaseErase = 7,
    PhaseDone = 12,
    PhaseVerifyFailed = 13,
    PhaseFailed = 14,
};

VnpEngine *engineOf(VnsmMachine *m)
{
    return vnp_machine_engine(m);
}

// Gives the reply when it has the expected code, else null. A late answer to an earlier request is
// therefore passed over instead of being taken for the answer to the current one.
const LwReply *replyOf(uint32_t event, void *ptr, uint8_t code)
{
    if (event != VNP_EV_LW_MESSAGE || !ptr) {
        return nullptr;
    }
    const auto *reply = static_cast<const LwReply *>(ptr);
    return reply->code == code ? reply : nullptr;
}

// The code alone is not enough: the reply must also carry the expected answer value, or the caller
// goes on waiting until its time-out.
bool handshakeAnswered(uint32_t event, void *ptr)
{
    const LwReply *reply = replyOf(event, ptr, LW_REPLY_HANDSHAKE);
    return reply && reply->answer == LW_HANDSHAKE_ANSWER;
}

void sendHandshake(VnpEngine *engine)
{
    lw_send(engine, lw_request_handshake(engine, LW_HANDSHAKE_REQUEST));
}

// The size is cleared along with the pointer, so the two never describe different images. It is
// also called with no image held, at the start of a flash and on destroy.
void releaseImage(VnpEngine *engine)
{
    Qmf::buffer_free(engine->lw.image);
    engine->lw.image = nullptr;
    engine->lw.imageSize = 0;
}

// A plain delay: entry and replies are ignored, and the row's 200 ms time-out is the one way on to
// Enter.
int32_t onInit(VnsmMachine *, uint32_t event, int32_t, void *)
{
    return event == VNSM_EV_STATE_TIMEOUT ? Enter : -1;
}

// The sync request goes out ahead of the handshake, and both share the row's 2000 ms. Just the
// handshake's answer is checked; without it the link is given up.
int32_t onEnter(VnsmMachine *m, uint32_t event, int32_t, void *ptr)
{
    if (event == VNSM_EV_STATE_ENTER) {
        VnpEngine *engine = engineOf(m);
        lw_send(engine, lw_request_sync(engine));
        sendHandshake(engine);
        return -1;
    }
    if (event == VNSM_EV_STATE_TIMEOUT) {
        return Exit;
    }
    return handshakeAnswered(event, ptr) ? Version : -1;
}

// The product id is stored twice, inside the version and on its own. Both are set before the
// notification is posted, so the device information is up to date by then.
int32_t onVersion(VnsmMachine *m, uint32_t event, int32_t, void *ptr)
{
    VnpEngine *engine = engineOf(m);
    if (event == VNSM_EV_STATE_ENTER) {
        lw_send(engine, lw_request_version(engine));
        return -1;
    }
    if (event == VNSM_EV_STATE_TIMEOUT) {
        return Exit;
    }
    const LwReply *reply = replyOf(event, ptr, LW_REPLY_VERSION);
    if (!reply) {
        return -1;
    }
    const vn::Version version{reply->productId, 0, reply->major, reply->minor, reply->patch};
    vnp_set_app_version(engine, &version);
    vnp_set_product_id(engine, reply->productId);
    vnp_deliver(vnp_post(engine, VNP_NOTIFY_DEVICE_INFO));
    return DebugEnable;
}

// Switches the loader's debug output on with an empty text: the request
// carries no message of its own.
int32_t onDebugEnable(VnsmMachine *m, uint32_t event, int32_t, void *)
{
    // No answer is awaited: the request is sent on entry and the machine goes on to Idle at once.
    if (event != VNSM_EV_STATE_ENTER) {
        return -1;
    }
    VnpEngine *engine = engineOf(m);
    lw_send(engine, lw_request_debug(engine, nullptr, 0));
    return Idle;
}

// Maps a job type to the state that runs it. A type this mode does not know leads to InvalidJob,
// so it is not left waiting in Idle.
int32_t jobState(int32_t type)
{
    switch (type) {
    case VNP_JOB_FLASH_FILE:
        return FlashFile;
    case VNP_JOB_RESET:
        return Reset;
    case VNP_JOB_DEBUG_SEND:
        return DebugSend;
    default:
        return InvalidJob;
    }
}

// Entry checks for a job too, since one may have been set during the handshake, a ping or an
// earlier job. Without a job the machine alternates between Idle and Ping, with 1000 ms of quiet
// before each ping.
int32_t onIdle(VnsmMachine *m, uint32_t event, int32_t, void *)
{
    switch (event) {
    case VNSM_EV_STATE_ENTER:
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

// Other replies, such as debug text, do not count as an answer. A ping without the right handshake
// answer in 1000 ms ends the link.
int32_t onPing(VnsmMachine *m, uint32_t event, int32_t, void *ptr)
{
    if (event == VNSM_EV_STATE_ENTER) {
        sendHandshake(engineOf(m));
        return -1;
    }
    if (event == VNSM_EV_STATE_TIMEOUT) {
        return Exit;
    }
    return handshakeAnswered(event, ptr) ? Idle : -1;
}

int32_t onDebugSend(VnsmMachine *, uint32_t event, int32_t, void *)
{
    return event == VNSM_EV_CHILD_COMPLETE ? Idle : -1;
}

// The flash child has finished the job; the device is reset either way.
int32_t onFlashFile(VnsmMachine *, uint32_t event, int32_t, void *)
{
    return event == VNSM_EV_CHILD_COMPLETE ? Reset : -1;
}

// Reached by a reset job and also after a flash. In the second case the flash child has already
// finished its job, so currentJob need not be a reset job here and may be null. The arrival of a
// reset reply is enough; its contents are not examined. Both outcomes lead to Exit.
int32_t onReset(VnsmMachine *m, uint32_t event, int32_t, void *ptr)
{
    VnpEngine *engine = engineOf(m);
    if (event == VNSM_EV_STATE_ENTER) {
        lw_send(engine, lw_request_reset(engine));
        return -1;
    }
    if (event == VNSM_EV_STATE_TIMEOUT) {
        vnp_finish_job(engine->currentJob, VNP_ERR_FAILED);
        return Exit;
    }
    if (replyOf(event, ptr, LW_REPLY_RESET)) {
        vnp_finish_job(engine->currentJob, VNP_OK);
        return Exit;
    }
    return -1;
}

// DebugSend: the job's text (at most 31 bytes) in one "d" request, which the
// loader does not answer.
enum DebugSendState : int32_t {
    DebugStart,
    DebugComplete,
    DebugError,
};

// Sends on entry and completes without waiting, so VNP_OK for this job means that the request was
// sent, not that the loader took it.
int32_t onDebugStart(VnsmMachine *m, uint32_t event, int32_t, void *)
{
    if (event == VNSM_EV_STATE_TIMEOUT) {
        return DebugError;
    }
    if (event != VNSM_EV_STATE_ENTER) {
        return -1;
    }
    VnpEngine *engine = engineOf(m);
    VnpJobStruct *job = engine->currentJob;
    if (!job) {
        return DebugError;
    }
    vnp_set_job_state(job, VNP_JOB_PROGRESS_START);
    const auto *text = reinterpret_cast<const char *>(job->data.debugText.text);
    // The length passed is the size of the whole text field, not the length of the text in it.
    lw_send(engine, lw_request_debug(engine, text, static_cast<int32_t>(sizeof job->data.debugText.text)));
    return DebugComplete;
}

// Final states that finish the current job with their parameter.
int32_t onFinishJob(VnsmMachine *m, uint32_t event, int32_t arg, void *)
{
    // Acts on entry alone, so the job is finished once even if more events reach the final state.
    if (event == VNSM_EV_STATE_ENTER) {
        m->result = arg;
        vnp_finish_job(engineOf(m)->currentJob, arg);
    }
    return -1;
}

const VnsmState debugSendStates[] = {
    {"Start", &onDebugStart, 0, {}, 1000},
    {"Complete", &onFinishJob, VNSM_FINAL, VnsmParam(intptr_t{VNP_OK}), 1000},
    {"Error", &onFinishJob, VNSM_FINAL, VnsmParam(intptr_t{VNP_ERR_FAILED}), 1000},
    {},
};

// FlashFile: the image goes in 64-byte blocks, each answered before the next
// is sent, with a running CRC-32 over the image bytes for the verify step.
enum FlashState : int32_t {
    // The values are the row numbers of flashStates below; both lists must keep the same order.
    FlashStart,
    FlashRestart,
    FlashErase,
    FlashProgram,
    FlashVerify,
    FlashFinal,
    FlashComplete,
    FlashError,
    FlashErrorVerify,
};

// The job state that tells the owner about new progress.
void reportProgress(VnpEngine *engine)
{
    vnp_set_job_state(engine->currentJob, VNP_JOB_PROGRESS);
}

int32_t onFlashStart(VnsmMachine *m, uint32_t event, int32_t, void *)
{
    if (event == VNSM_EV_STATE_TIMEOUT) {
        return FlashError;
    }
    if (event != VNSM_EV_STATE_ENTER) {
        return -1;
    }
    VnpEngine *engine = engineOf(m);
    VnpJobStruct *job = engine->currentJob;
    if (!job) {
        return FlashError;
    }
    vnp_set_job_state(job, VNP_JOB_PROGRESS_START);
    // Always the job's own file: an image left by a flash that never ended
    // belongs to another job.
    releaseImage(engine);
    engine->lw.image = Qmf::load_from_file_path(vnp_job_path(job));
    if (!engine->lw.image) {
        return FlashError;
    }
    // The size comes from the loaded image, not from the file on disk. The same number serves as
    // the progress total, the erase size and the size sent for the verify.
    engine->lw.imageSize = Qmf::buffer_size(engine->lw.image);
    vnp_job_flash_progress(job, 0, engine->lw.imageSize, 0);
    vnp_job_transfer_progress(job, 0, engine->lw.imageSize, 0);
    return FlashRestart;
}

// A status reply ("R", "E", "V", "F") decides a step: above 0 done, below 0
// failed, 0 not yet.
int32_t statusStep(uint32_t event, void *ptr, uint8_t code, int32_t done, int32_t failed)
{
    // A time-out counts as a failed step. A reply with status 0 keeps the step waiting and does
    // not restart its time here, so a loader that keeps answering "not yet" still has to finish
    // within the row's limit.
    if (event == VNSM_EV_STATE_TIMEOUT) {
        return failed;
    }
    const LwReply *reply = replyOf(event, ptr, code);
    if (!reply || reply->status == 0) {
        return -1;
    }
    return reply->status > 0 ? done : failed;
}

// The phase is reported before the request is sent, so the owner sees the step while the loader
// works on it. Erase, Verify and Final follow the same pattern and also leave the reply to
// statusStep.
int32_t onFlashRestart(VnsmMachine *m, uint32_t event, int32_t, void *ptr)
{
    if (event == VNSM_EV_STATE_ENTER) {
        VnpEngine *engine = engineOf(m);
        vnp_job_transfer_phase(engine->currentJob, PhaseRestart);
        reportProgress(engine);
        lw_send(engine, lw_request_restart(engine));
        return -1;
    }
    return statusStep(event, ptr, LW_REPLY_RESTART, FlashErase, FlashError);
}

// The erase covers the full image size and must succeed before the first block is sent.
int32_t onFlashErase(VnsmMachine *m, uint32_t event, int32_t, void *ptr)
{
    if (event == VNSM_EV_STATE_ENTER) {
        VnpEngine *engine = engineOf(m);
        vnp_job_transfer_phase(engine->currentJob, PhaseErase);
        reportProgress(engine);
        lw_send(engine, lw_request_erase(engine, engine->lw.imageSize));
        return -1;
    }
    return statusStep(event, ptr, LW_REPLY_ERASE, FlashProgram, FlashError);
}

// Sends the next piece as a block; false when the image is used up.
bool sendNextBlock(VnpEngine *engine)
{
    // Each call moves on to the next piece of the image and nothing here steps back, so a block
    // cannot be sent twice. An empty piece marks the end.
    const QmfChunk piece = Qmf::buffer_next_chunk(engine->lw.image);
    if (!piece.data || piece.length == 0) {
        return false;
    }
    // The CRC takes in the piece as it is sent. Blocks go out once and in order, so at the end it
    // covers the image bytes exactly once, as the verify step needs.
    crc32_update(piece.data, piece.length, &engine->lw.crc);
    lw_send(engine, lw_request_program(engine, engine->lw.block, piece.data, piece.length));
    return true;
}

// Entry sends block 0; after that each positive reply releases the next block, so one block at
// most is unanswered. Status 0 keeps waiting and a negative status ends the flash.
int32_t onFlashProgram(VnsmMachine *m, uint32_t event, int32_t, void *ptr)
{
    VnpEngine *engine = engineOf(m);
    VnpJobStruct *job = engine->currentJob;
    if (event == VNSM_EV_STATE_ENTER) {
        vnp_job_transfer_phase(job, PhaseErase);
        reportProgress(engine);
        // The block number and the CRC must be reset before the first sendNextBlock, which uses
        // both; values left from an earlier flash would spoil the numbering and the verify.
        engine->lw.block = 0;
        crc32_init(&engine->lw.crc);
        // An image without any bytes fails here, since there is no block whose answer could move
        // the state on.
        return sendNextBlock(engine) ? -1 : FlashError;
    }
    if (event == VNSM_EV_STATE_TIMEOUT) {
        return FlashError;
    }
    const LwReply *reply = replyOf(event, ptr, LW_REPLY_PROGRAM);
    if (!reply || reply->status == 0) {
        return -1;
    }
    if (reply->status < 0) {
        return FlashError;
    }
    // Counted up on the answer, not on sending, so the number stays that of the block in flight
    // until the loader has accepted it.
    ++engine->lw.block;
    if (job) {
        // Counts whole blocks. An image of 150 bytes goes out as 64, 64 and 22, while this count
        // runs 64, 128, 192; onFlashVerify then sets it to the exact 150.
        job->data.path.transferDone += LW_BLOCK_SIZE;
    }
    reportProgress(engine);
    if (!sendNextBlock(engine)) {
        return FlashVerify;
    }
    m->elapsed = 0; // each block has its own time-out
    return -1;
}

// Sets the byte count to the true image size, then sends the CRC and that size for the loader to
// compare. A refusal and a time-out both end in ErrorVerify, so the owner can tell them from
// failures of the other steps.
int32_t onFlashVerify(VnsmMachine *m, uint32_t event, int32_t, void *ptr)
{
    if (event == VNSM_EV_STATE_ENTER) {
        VnpEngine *engine = engineOf(m);
        vnp_job_transfer_done(engine->currentJob, engine->lw.imageSize);
        vnp_job_transfer_phase(engine->currentJob, PhaseVerify);
        reportProgress(engine);
        // Closes the running CRC. This is done once, after the last block; a new flash begins
        // again with crc32_init.
        const uint32_t crc = crc32_final(&engine->lw.crc);
        lw_send(engine, lw_request_verify(engine, crc, engine->lw.imageSize));
        return -1;
    }
    return statusStep(event, ptr, LW_REPLY_VERIFY, FlashFinal, FlashErrorVerify);
}

int32_t onFlashFinal(VnsmMachine *m, uint32_t event, int32_t, void *ptr)
{
    if (event == VNSM_EV_STATE_ENTER) {
        VnpEngine *engine = engineOf(m);
        vnp_job_transfer_done(engine->currentJob, engine->lw.imageSize);
        vnp_job_transfer_phase(engine->currentJob, PhaseFinalise);
        reportProgress(engine);
        lw_send(engine, lw_request_final(engine, 0));
        return -1;
    }
    return statusStep(event, ptr, LW_REPLY_FINAL, FlashComplete, FlashError);
}

// The last phase is set before the job is finished, so the owner finds it when told of the end.
// The image is freed here for all three outcomes, whichever step led to them.
int32_t onFlashEnd(VnsmMachine *m, uint32_t event, int32_t arg, void *)
{
    if (event != VNSM_EV_STATE_ENTER) {
        return -1;
    }
    VnpEngine *engine = engineOf(m);
    // VNP_OK gives 12, VNP_ERR_VERIFY gives 13 and any other result gives 14.
    const int32_t phase = arg == VNP_OK ? PhaseDone : arg == VNP_ERR_VERIFY ? PhaseVerifyFailed : PhaseFailed;
    vnp_job_transfer_phase(engine->currentJob, phase);
    releaseImage(engine);
    m->result = arg;
    vnp_finish_job(engine->currentJob, arg);
    return -1;
}

// The limits differ by step: 10000 ms for restart and erase, 20000 ms for verify and finalise. The
// 5000 ms of Program apply to one block, as onFlashProgram restarts the count after each answer.
const VnsmState flashStates[] = {
    {"Start", &onFlashStart, 0, {}, 1000},
    {"Restart", &onFlashRestart, 0, {}, 10000},
    {"Erase", &onFlashErase, 0, {}, 10000},
    {"Program", &onFlashProgram, 0, {}, 5000},
    {"Verify", &onFlashVerify, 0, {}, 20000},
    {"Final", &onFlashFinal, 0, {}, 20000},
    {"Complete", &onFlashEnd, VNSM_FINAL, VnsmParam(intptr_t{VNP_OK}), 0},
    {"Error", &onFlashEnd, VNSM_FINAL, VnsmParam(intptr_t{VNP_ERR_FAILED}), 0},
    {"ErrorVerify", &onFlashEnd, VNSM_FINAL, VnsmParam(intptr_t{VNP_ERR_VERIFY}), 0},
    {},
};

// Init must keep a time-out, because its handler leaves on nothing else. The two child rows have 0
// here; the limits for those jobs are in the rows of the child tables.
const VnsmState lwStates[] = {
    {"Init", &onInit, 0, {}, 200},
    {"Enter", &onEnter, 0, {}, 2000},
    {"Version", &onVersion, 0, {}, 1000},
    {"DebugEnable", &onDebugEnable, 0, {}, 1000},
    {"Idle", &onIdle, 0, {}, 1000},
    {"Ping", &onPing, 0, {}, 1000},
    {"DebugSend", &onDebugSend, VNSM_CHILD, VnsmParam(debugSendStates), 0},
    {"FlashFile", &onFlashFile, VNSM_CHILD, VnsmParam(flashStates), 0},
    {"Reset", &onReset, 0, {}, 1000},
    {"InvalidJob", &vnp_state_invalid_job, 0, VnsmParam(intptr_t{Idle}), 0},
    {"Exit", &vnp_state_exit, 0, {}, 0},
    {},
};

// Every reply goes to LWM; debug text also becomes a notification carrying
// the text as the parser stored it (at most 31 characters).
void deliverReply(void *context, LwReply *reply)
{
    auto *engine = static_cast<VnpEngine *>(context);
    // The machine gets the reply first, so a state change it causes comes before any notification.
    // Debug text passes through as well, but none of the handlers above asks for that code.
    vnsm_dispatch(&engine->lw.machine, VNP_EV_LW_MESSAGE, 0, reply);
    if (reply->code == LW_REPLY_DEBUG) {
        VnpNotification *n = vnp_post(engine, VNP_NOTIFY_DEBUG_TEXT);
        // strnlen stops at the end of the field, so text that fills it without a terminator is not
        // read past.
        vnp_note_set_debug_text(n, reinterpret_cast<const uint8_t *>(reply->text),
                                strnlen(reply->text, sizeof reply->text));
        vnp_deliver(n);
    }
}

} // namespace

int vnp_lw_create(VnpEngine *engine)
{
    vnsm_init(&engine->lw.machine, "LWM", lwStates, engine, &vnp_machine_log, &vnp_machine_event_name);
    lw_reset(&engine->lw.parser, engine);
    return 1;
}

// The parser is reset before the machine starts, so the rest of an unfinished reply cannot be
// mixed with the first answer of the new run.
int vnp_lw_start(VnpEngine *engine)
{
    lw_reset(&engine->lw.parser, engine);
    vnsm_start(&engine->lw.machine);
    return 1;
}

// The machine is ended before the image is freed, so no flash step can still read from it. A flash
// cut short never reaches onFlashEnd, which leaves the image to be freed here.
int vnp_lw_destroy(VnpEngine *engine)
{
    vnsm_destroy(&engine->lw.machine);
    releaseImage(engine);
    return 1;
}

// The parser lives in engine->lw and carries on between calls, so a reply may arrive split over
// several of them.
int vnp_lw_rx(VnpEngine *engine, const uint8_t *bytes, int32_t length)
{
    lw_parse(&engine->lw.parser, bytes, length, &deliverReply);
    return 1;
}
