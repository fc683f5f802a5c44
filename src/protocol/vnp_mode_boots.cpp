// Mode 1: the boot loader's text console. BOOTSM reads the loader's product
// and version, then keeps the link alive with "echo off" every second. Its
// one job is flashing a file: raise the rate, start the loader's UART flash
// command, stream the file raw and follow the loader's progress lines.
// The boot-loader probe, run by the UNKNOWN machine, lives here too.

#include "protocol/vnp_engine.h"
#include "protocol/vnp_modes.h"

#include <algorithm>
#include <cstdio>

namespace {

// Runs the loader's console as tables of states whose handlers take an event and return the row
// number of the next state, or -1 to stay. Received bytes enter at vnp_boots_rx, the parser cuts
// them into lines, and deliverLine hands each line to the current handler as
// VNP_EV_BOOTS_RESPONSE. A flash job moves the main machine from Idle into the child table
// flashStates, whose steps share the open file, buffer, size and position in engine->boots.
// vnp_boots_create must run before vnp_boots_start. The probe table has its own handlers and
// leaves the upload fields alone.
constexpr uint32_t FLASH_RATE = 230400;
// Bytes read from the file and sent per tick at most.
constexpr int32_t UPLOAD_PIECE = 1024;

// The values are row numbers of bootsStates, so a state added or moved here must be added or moved
// there too.
enum BootsState : int32_t {
    Init,
    Version,
    Ping,
    Idle,
    FlashFile,
    InvalidJob,
    Exit,
};

// Flash phases (the job's flash progress) and transfer phases (its transfer
// progress) as the loader's lines move them on.
enum : int32_t {
    FlashPhaseCommand = 1,
    FlashPhaseUpload = 2,
    FlashPhaseUploaded = 3,
    TransferOpening = 1,
    TransferChecking = 3,
    TransferProgramming = 5,
    TransferFailed = 14,
};

VnpEngine *engineOf(VnsmMachine *m)
{
    return vnp_machine_engine(m);
}

// Gives the text for a response event and null for any other event. Handlers can pass every event
// through it and take null as "no line".
const char *lineOf(uint32_t event, void *ptr)
{
    return event == VNP_EV_BOOTS_RESPONSE ? static_cast<const char *>(ptr) : nullptr;
}

// Runs at the start and end of a flash and again on destroy, so it must cope with nothing being
// held. Clearing both pointers keeps a second call from closing or freeing the same thing twice.
void releaseUpload(VnpEngine *engine)
{
    VnpBootsState &b = engine->boots;
    if (b.file) {
        std::fclose(b.file);
        b.file = nullptr;
    }
    vnp_free(engine, b.buffer);
    b.buffer = nullptr;
}

int32_t onInit(VnsmMachine *, uint32_t, int32_t, void *)
{
    return Version;
}

// The product line alone does not end this state: it is stored and announced, and the machine
// moves on with the OK line after it. An OK without a readable product line also leads to Idle,
// with no version set.
int32_t onVersion(VnsmMachine *m, uint32_t event, int32_t, void *ptr)
{
    VnpEngine *engine = engineOf(m);
    if (event == VNSM_EV_STATE_ENTER) {
        vnp_send_text(engine, "version\n");
        return -1;
    }
    if (event == VNSM_EV_STATE_TIMEOUT) {
        return Exit;
    }
    const char *line = lineOf(event, ptr);
    if (!line) {
        return -1;
    }
    unsigned product = 0;
    int major = 0;
    int minor = 0;
    int patch = 0;
    // All four numbers must be read, so a line cut short is ignored. "Prod=0x1234, Ver=1.2.3"
    // gives product 0x1234 and version 1.2.3; the casts keep the low 16 bits of the product and
    // the low 8 of each version part.
    if (std::sscanf(line, "Prod=0x%x, Ver=%d.%d.%d", &product, &major, &minor, &patch) == 4) {
        const vn::Version version{static_cast<uint16_t>(product), 0, static_cast<uint8_t>(major),
                                  static_cast<uint8_t>(minor), static_cast<uint8_t>(patch)};
        vnp_set_boot_version(engine, &version);
        vnp_set_product_id(engine, static_cast<uint16_t>(product));
        vnp_deliver(vnp_post(engine, VNP_NOTIFY_DEVICE_INFO));
        return -1;
    }
    return boots_line_ok(line) ? Idle : -1;
}

// One missed answer ends the link: with no OK line within the row's 1000 ms the machine goes to
// Exit. Lines that are not OK are passed over and do not fail the ping.
int32_t onPing(VnsmMachine *m, uint32_t event, int32_t, void *ptr)
{
    if (event == VNSM_EV_STATE_ENTER) {
        vnp_send_text(engineOf(m), "echo off\n");
        return -1;
    }
    if (event == VNSM_EV_STATE_TIMEOUT) {
        return Exit;
    }
    return boots_line_ok(lineOf(event, ptr)) ? Idle : -1;
}

// A job is looked for on entry as well as on VNP_EV_NEWJOB, because it may have been set while a
// ping or another job was running. This relies on a finished job no longer being currentJob;
// otherwise coming back from FlashFile would start it again.
int32_t onIdle(VnsmMachine *m, uint32_t event, int32_t, void *)
{
    switch (event) {
    case VNSM_EV_STATE_ENTER:
    case VNP_EV_NEWJOB: {
        const VnpJobStruct *job = engineOf(m)->currentJob;
        if (!job) {
            return -1;
        }
        return job->type == VNP_JOB_FLASH_FILE ? FlashFile : InvalidJob;
    }
    case VNSM_EV_STATE_TIMEOUT:
        return Ping;
    default:
        return -1;
    }
}

// The child's result is not looked at here: its final states have already finished the job, so
// success and failure both lead back to Idle.
int32_t onFlashFile(VnsmMachine *, uint32_t event, int32_t, void *)
{
    return event == VNSM_EV_CHILD_COMPLETE ? Idle : -1;
}

// FlashFile: the file's bytes go unchanged; the loader decodes them itself.
enum FlashState : int32_t {
    FlashStart,
    CmdBaud,
    CmdFlash,
    SendData,
    WaitComplete,
    FlashComplete,
    FlashError,
};

// All the work is done on entry. A failure part of the way through may leave the file open or the
// buffer allocated; the Error state's onFlashEnd releases both, so the early returns need no
// clean-up of their own.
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
    VnpBootsState &b = engine->boots;
    // Drops what an earlier flash may still hold before the two pointers are overwritten.
    releaseUpload(engine);
    b.file = std::fopen(vnp_job_path(job), "rb");
    if (!b.file) {
        return FlashError;
    }
    b.buffer = static_cast<uint8_t *>(vnp_malloc(engine, UPLOAD_PIECE));
    if (!b.buffer || std::fseek(b.file, 0, SEEK_END) != 0) {
        return FlashError;
    }
    // The size is the offset of the file's end. ftell gives a negative value on failure, which
    // must be caught before the cast to unsigned, and the seek back to 0 makes the upload begin
    // with the first byte.
    const long length = std::ftell(b.file);
    if (length < 0 || std::fseek(b.file, 0, SEEK_SET) != 0) {
        return FlashError;
    }
    b.fileSize = static_cast<uint64_t>(length);
    b.position = 0;
    // Both progress records get the total before the job state changes, so whoever reacts to
    // VNP_JOB_PROGRESS_START already finds the size.
    vnp_job_flash_progress(job, 0, b.fileSize, 0);
    vnp_job_transfer_progress(job, 0, b.fileSize, 0);
    vnp_set_job_state(job, VNP_JOB_PROGRESS_START);
    return CmdBaud;
}

int32_t onCmdBaud(VnsmMachine *m, uint32_t event, int32_t, void *ptr)
{
    VnpEngine *engine = engineOf(m);
    if (event == VNSM_EV_STATE_ENTER) {
        vnp_send_text(engine, "baud %d\n", static_cast<int>(FLASH_RATE));
        return -1;
    }
    if (event == VNSM_EV_STATE_TIMEOUT) {
        return FlashError;
    }
    if (!boots_line_ok(lineOf(event, ptr))) {
        return -1;
    }
    // The order matters: the command and its OK pass at the old rate, and only then does this side
    // switch. The "ping" is the first text at the new rate; its answer arrives in CmdFlash, which
    // skips lines that do not start with READY.
    vnp_set_baud(engine, FLASH_RATE);
    vnp_send_text(engine, "ping\n");
    return CmdFlash;
}

int32_t onCmdFlash(VnsmMachine *m, uint32_t event, int32_t, void *ptr)
{
    VnpEngine *engine = engineOf(m);
    if (event == VNSM_EV_STATE_ENTER) {
        vnp_job_flash_progress(engine->currentJob, FlashPhaseCommand, engine->boots.fileSize, 0);
        vnp_set_job_state(engine->currentJob, VNP_JOB_PROGRESS);
        vnp_send_text(engine, "\n\n\nflash -uart\n");
        return -1;
    }
    if (event == VNSM_EV_STATE_TIMEOUT) {
        return FlashError;
    }
    const char *line = lineOf(event, ptr);
    if (!line) {
        return -1;
    }
    vnsm_log(m, "found %s", line);
    // No file byte may go out before READY. Until then other lines are logged and skipped, and the
    // row's 1000 ms limit turns a missing READY into an error.
    return boots_line_starts(line, "READY") ? SendData : -1;
}

// Sends as much of the file as the link takes now, one piece at most.
// Returns the next state: WaitComplete once the file is used up, Error when
// it cannot be read, else -1.
int32_t uploadPiece(VnpEngine *engine)
{
    VnpBootsState &b = engine->boots;
    // The lower bound of 0 keeps a negative room from becoming a huge size_t, and the upper bound
    // is the size of the buffer. With room for 4000 bytes, a 2500-byte file goes out as 1024, 1024
    // and 452.
    const auto room = static_cast<size_t>(std::clamp(vnp_tx_room(engine), 0, UPLOAD_PIECE));
    if (room > 0 && b.position < b.fileSize) {
        const size_t count = std::fread(b.buffer, 1, room, b.file);
        if (count > 0) {
            vnp_send(engine, b.buffer, static_cast<int32_t>(count));
            b.position += count;
        }
        // A short read means either the end of the file or a read error, and ferror tells them
        // apart. In the example above the third read returns 452 of 1024 without an error, so the
        // upload is over.
        if (count < room) {
            return std::ferror(b.file) ? FlashError : WaitComplete;
        }
    }
    // Catches a file whose last read filled the whole room, such as 2048 bytes in two full pieces,
    // without waiting for another tick. An empty file also ends here, on entry.
    return b.position >= b.fileSize ? WaitComplete : -1;
}

// Entry and each VNSM_EV_TIMEOUT tick send a piece. The state time-out is no failure here: it
// serves to report the position reached, and the upload goes on.
int32_t onSendData(VnsmMachine *m, uint32_t event, int32_t, void *)
{
    VnpEngine *engine = engineOf(m);
    VnpJobStruct *job = engine->currentJob;
    const VnpBootsState &b = engine->boots;
    switch (event) {
    case VNSM_EV_STATE_ENTER:
    case VNSM_EV_TIMEOUT:
        return uploadPiece(engine);
    case VNSM_EV_STATE_TIMEOUT:
        vnp_job_flash_progress(job, FlashPhaseUpload, b.fileSize, b.position);
        vnp_set_job_state(job, VNP_JOB_PROGRESS);
        vnsm_log(m, "PROGRESS %d : %d/%d", FlashPhaseUpload, static_cast<int>(b.position),
                 static_cast<int>(b.fileSize));
        return -1;
    case VNSM_EV_STATE_EXIT:
        vnp_job_flash_progress(job, FlashPhaseUpload, b.fileSize, b.fileSize);
        vnp_set_job_state(job, VNP_JOB_PROGRESS);
        vnp_job_flash_progress(job, FlashPhaseUploaded, b.fileSize, b.fileSize);
        vnp_set_job_state(job, VNP_JOB_PROGRESS);
        return -1;
    case VNP_EV_BOOTS_RESPONSE:
        // The loader says nothing while it receives; a line means trouble.
        return FlashError;
    default:
        return -1;
    }
}

// Follows the loader from the end of the upload to its verdict. The first group of tests sets the
// transfer phase, the second reads the percentage or the final result. A line that matches none of
// them still counts as a sign of life and gives the loader another 10 s.
int32_t onWaitComplete(VnsmMachine *m, uint32_t event, int32_t, void *ptr)
{
    if (event == VNSM_EV_STATE_TIMEOUT) {
        return FlashError;
    }
    const char *line = lineOf(event, ptr);
    if (!line) {
        return -1;
    }
    VnpEngine *engine = engineOf(m);
    VnpJobStruct *job = engine->currentJob;
    const uint64_t size = engine->boots.fileSize;
    int32_t outcome = -1;
    if (boots_line_starts(line, "OPENING")) {
        vnp_job_transfer_progress(job, TransferOpening, size, 0);
    } else if (boots_line_starts(line, "MD5 CHECK")) {
        vnp_job_transfer_phase(job, TransferChecking);
    } else if (boots_line_starts(line, "PROGRAMMING")) {
        vnp_job_transfer_phase(job, TransferProgramming);
    } else if (boots_line_starts(line, "ERROR")) {
        vnp_job_transfer_phase(job, TransferFailed);
        outcome = FlashError;
    }
    int percent = 0;
    if (std::sscanf(line, "PROGRESS %d", &percent) == 1) {
        // The loader's percentage of the file, in whole hundredths of its size.
        percent = std::clamp(percent, 0, 100);
        vnp_job_transfer_phase(job, TransferProgramming);
        // Clamping comes first because a negative percentage would turn into a huge unsigned
        // number. For a file of 150000 bytes one percent is 1500, so "PROGRESS 37" sets 55500.
        vnp_job_transfer_done(job, static_cast<uint64_t>(percent) * (size / 100));
    } else if (boots_line_ok(line)) {
        outcome = FlashComplete;
    } else if (boots_line_failed(line)) {
        outcome = FlashError;
    }
    vnp_set_job_state(job, VNP_JOB_PROGRESS);
    m->elapsed = 0; // every line restarts the wait
    return outcome;
}

// Serves both final rows, with the outcome in arg. The file is closed and the buffer freed before
// the job is finished, so nothing of the upload is still held when the owner learns of the end.
int32_t onFlashEnd(VnsmMachine *m, uint32_t event, int32_t arg, void *)
{
    if (event == VNSM_EV_STATE_ENTER) {
        VnpEngine *engine = engineOf(m);
        releaseUpload(engine);
        m->result = arg;
        vnp_finish_job(engine->currentJob, arg);
    }
    return -1;
}

// The rows follow FlashState, whose values the handlers return. Start to SendData have 1000 ms
// each, which in SendData is the interval to the progress report; WaitComplete gets 10000 ms,
// counted from the last line.
const VnsmState flashStates[] = {
    {"Start", &onFlashStart, 0, {}, 1000},
    {"CmdBaud", &onCmdBaud, 0, {}, 1000},
    {"CmdFlash", &onCmdFlash, 0, {}, 1000},
    {"SendData", &onSendData, 0, {}, 1000},
    {"WaitComplete", &onWaitComplete, 0, {}, 10000},
    {"Complete", &onFlashEnd, VNSM_FINAL, VnsmParam(intptr_t{VNP_OK}), 0},
    {"Error", &onFlashEnd, VNSM_FINAL, VnsmParam(intptr_t{VNP_ERR_FAILED}), 0},
    {},
};

// A loader that never answers "version" must not hold the link: the same
// second that a ping waits ends it.
const VnsmState bootsStates[] = {
    {"Init", &onInit, 0, {}, 0},
    {"Version", &onVersion, 0, {}, 1000},
    {"Ping", &onPing, 0, {}, 1000},
    {"Idle", &onIdle, 0, {}, 1000},
    {"FlashFile", &onFlashFile, VNSM_CHILD, VnsmParam(flashStates), 0},
    {"InvalidJob", &vnp_state_invalid_job, 0, VnsmParam(intptr_t{Idle}), 0},
    {"Exit", &vnp_state_exit, 0, {}, 0},
    {},
};

// The probe: at each rate, "echo off" and 100 ms for the loader's "OK".
enum ProbeState : int32_t {
    ProbeStart,
    // The row number of Success in vnp_boots_probe_states: Start is 0, four rates take two rows
    // each (1 to 8), and Failure is 9. Another rate adds two rows and makes this 12.
    ProbeSuccess = 10,
};

// The parser is chosen before the first "echo off" goes out, because onProbeEchoOff recognises the
// loader by a parsed text line.
int32_t onProbeStart(VnsmMachine *m, uint32_t event, int32_t, void *)
{
    if (event != VNSM_EV_STATE_ENTER) {
        return -1;
    }
    vnp_set_parser(engineOf(m), 1);
    return ProbeStart + 1;
}

// Sets the rate given in its row and moves straight to the row below, which must be the EchoOff
// row of the same rate.
int32_t onProbeBaud(VnsmMachine *m, uint32_t event, int32_t arg, void *)
{
    if (event != VNSM_EV_STATE_ENTER) {
        return -1;
    }
    vnp_set_baud(engineOf(m), static_cast<uint32_t>(arg));
    return m->current + 1;
}

// The time-out of the last rate leads on to Failure, the next row.
int32_t onProbeEchoOff(VnsmMachine *m, uint32_t event, int32_t, void *ptr)
{
    if (event == VNSM_EV_STATE_ENTER) {
        vnp_send_text(engineOf(m), "\necho off\n");
        return -1;
    }
    // From row 2 this leads to row 3, the next rate; from row 8 it leads to row 9, Failure. An OK
    // at any rate jumps to Success and leaves that rate set.
    if (event == VNSM_EV_STATE_TIMEOUT) {
        return m->current + 1;
    }
    return boots_line_ok(lineOf(event, ptr)) ? ProbeSuccess : -1;
}

// The context is the engine that boots_reset was given. The const_cast is there because events
// carry a plain void pointer; lineOf makes it const again, and the handlers here read the line
// without keeping the pointer.
void deliverLine(void *context, const char *line)
{
    auto *engine = static_cast<VnpEngine *>(context);
    vnsm_dispatch(&engine->boots.machine, VNP_EV_BOOTS_RESPONSE, 0, const_cast<char *>(line));
}

} // namespace

const VnsmState vnp_boots_probe_states[] = {
    {"Start", &onProbeStart, 0, {}, 1000},
    {"Baud=19200", &onProbeBaud, 0, VnsmParam(intptr_t{19200}), 100},
    {"EchoOff=19200", &onProbeEchoOff, 0, {}, 100},
    {"Baud=115200", &onProbeBaud, 0, VnsmParam(intptr_t{115200}), 100},
    {"EchoOff=115200", &onProbeEchoOff, 0, {}, 100},
    {"Baud=230400", &onProbeBaud, 0, VnsmParam(intptr_t{230400}), 100},
    {"EchoOff=230400", &onProbeEchoOff, 0, {}, 100},
    {"Baud=460800", &onProbeBaud, 0, VnsmParam(intptr_t{460800}), 100},
    {"EchoOff=460800", &onProbeEchoOff, 0, {}, 100},
    {"Failure", &vnp_state_result, VNSM_FINAL, VnsmParam(intptr_t{VNP_ERR_FAILED}), 0},
    {"Success", &vnp_state_result, VNSM_FINAL, VnsmParam(intptr_t{VNP_OK}), 0},
    {},
};

int vnp_boots_create(VnpEngine *engine)
{
    vnsm_init(&engine->boots.machine, "BOOTSM", bootsStates, engine, &vnp_machine_log,
              &vnp_machine_event_name);
    boots_reset(&engine->boots.parser, engine, engine);
    return 1;
}

// The parser is reset before the machine starts, so half a line left from an earlier run cannot be
// joined to the first answer of this one.
int vnp_boots_start(VnpEngine *engine)
{
    boots_reset(&engine->boots.parser, engine, engine);
    vnsm_start(&engine->boots.machine);
    return 1;
}

// The machine goes first, so none of its states can still use the file or buffer when they are
// released. The release is needed because a flash stopped midway never enters its final states.
int vnp_boots_destroy(VnpEngine *engine)
{
    vnsm_destroy(&engine->boots.machine);
    releaseUpload(engine);
    return 1;
}

// A call may bring part of a line or several lines. The parser stays in engine->boots between
// calls and calls deliverLine for the lines it completes.
int vnp_boots_rx(VnpEngine *engine, const uint8_t *bytes, int32_t length)
{
    boots_parse(&engine->boots.parser, bytes, length, &deliverLine);
    return 1;
}
