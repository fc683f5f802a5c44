// The device's file directory (jobs 15 to 18): change the folder, list it,
// remove a file and flash a file the device already holds. Each is one
// request; the listing reports every entry as progress, so the job's owner
// sees the entries one after the other in the job's directory member.

#include "protocol/vnp_mdi_jobs.h"
#include "protocol/vnp_mdi_request_job.h"
#include "protocol/vnp_modes.h"

#include <cstring>

namespace {

constexpr uint16_t CMD_DIR_CHANGE = 0x302;
constexpr uint16_t CMD_DIR_LIST = 0x303;
constexpr uint16_t CMD_DIR_RM = 0x304;
constexpr uint16_t CMD_DIR_FLASH = 0x305;

// A device text: at most VNP_JOB_PATH_SIZE - 1 characters are kept; the rest
// of a longer text is skipped up to its zero byte, so that what follows it in
// the reply is read where it stands. Empty when nothing is left.
void getText(MdiMessage *message, char (&text)[VNP_JOB_PATH_SIZE])
{
    text[0] = '\0';
    if (!mdi_get_string(message, text, VNP_JOB_PATH_SIZE)) {
        return;
    }
    const bool cut =
        message->readPos > 0 && message->payload[message->readPos - 1] != 0 && mdi_remaining(message) > 0;
    if (!cut) {
        return;
    }
    uint8_t skipped = 1;
    while (skipped != 0 && mdi_get_u8(message, &skipped)) {
    }
}

void textRequest(MdiRequest *request, const VnpJobStruct *job)
{
    mdi_put_string(request, job->data.directory.text, VNP_JOB_PATH_SIZE);
}

int32_t storeTextReply(VnpEngine *, VnpJobStruct *job, MdiMessage *message)
{
    getText(message, job->data.directory.text);
    return VNP_REQUEST_JOB_COMPLETE;
}

// Each complete entry is put into the job and reported before the next is
// read; a listing cut short fails after its last complete entry, so that its
// owner can tell it from a whole one.
int32_t listReply(VnpEngine *engine, VnpJobStruct *job, MdiMessage *message)
{
    uint16_t count = 0;
    if (!mdi_get_u16(message, &count)) {
        return -1;
    }
    vnsm_log(vnp_mdi_innermost(engine), "List File nentries=%d", count);
    VnpJobDirectory &entry = job->data.directory;
    for (int32_t i = 0; i < count; ++i) {
        uint16_t kind = 0;
        uint32_t size = 0;
        if (!mdi_get_u16(message, &kind)) {
            break;
        }
        char name[VNP_JOB_PATH_SIZE];
        getText(message, name);
        if (!mdi_get_u32(message, &size)) {
            break;
        }
        entry.entryIndex = i;
        entry.entryKind = kind;
        std::memcpy(entry.text, name, sizeof name);
        entry.entrySize = size;
        vnp_set_job_state(job, VNP_JOB_PROGRESS);
        if (i + 1 == count) {
            return VNP_REQUEST_JOB_COMPLETE;
        }
    }
    return count == 0 ? VNP_REQUEST_JOB_COMPLETE : VNP_REQUEST_JOB_ERROR;
}

constexpr VnpRequestJob dirChange = {VNP_JOB_DIR_CHANGE, CMD_DIR_CHANGE, 0, true, true, true,
                                     &textRequest,       &storeTextReply};
// The device's error reply is not an answer to a listing: only the time-out
// ends a refused one.
constexpr VnpRequestJob dirList = {VNP_JOB_DIR_LIST, CMD_DIR_LIST, 0, true, false, true, nullptr, &listReply};
constexpr VnpRequestJob dirRm = {
    VNP_JOB_DIR_RM, CMD_DIR_RM, 0, true, true, true, &textRequest, &vnp_request_job_complete_on_reply};
constexpr VnpRequestJob dirFlash = {VNP_JOB_DIR_FLASH, CMD_DIR_FLASH,  0, true, true, true,
                                    &textRequest,      &storeTextReply};

} // namespace

const VnsmState vnp_mdi_dir_change_states[] = VNP_REQUEST_JOB_STATES(dirChange, 1000);
const VnsmState vnp_mdi_dir_list_states[] = VNP_REQUEST_JOB_STATES(dirList, 1000);
const VnsmState vnp_mdi_dir_rm_states[] = VNP_REQUEST_JOB_STATES(dirRm, 1000);
const VnsmState vnp_mdi_dir_flash_states[] = VNP_REQUEST_JOB_STATES(dirFlash, 1000);
