// Jobs 28 to 30: one DSP parameter read or written, one DSP test run. The
// parameter id travels as u16; a test's argument is one byte (commands 6 and
// 7), two bytes (command 8) or the eight-byte output-channel mask.

#include "protocol/vnp_mdi_jobs.h"
#include "protocol/vnp_mdi_request_job.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint16_t CMD_DSP_PARAM_WRITE = 0x717;
constexpr uint16_t CMD_DSP_PARAM_READ = 0x718;
constexpr uint16_t CMD_DSP_TEST = 0x719;

// u16 id and u32 value; a reply of any other length is not this one.
constexpr int32_t PARAM_REPLY_LENGTH = 6;

void paramReadRequest(MdiRequest *request, const VnpJobStruct *job)
{
    mdi_put_u16(request, static_cast<uint16_t>(job->data.dspParamRead.id));
}

int32_t paramReadReply(VnpEngine *, VnpJobStruct *job, MdiMessage *message)
{
    if (message->length != PARAM_REPLY_LENGTH) {
        return -1;
    }
    uint16_t id = 0;
    mdi_get_u16(message, &id);
    mdi_get_u32(message, &job->data.dspParamRead.value);
    return VNP_REQUEST_JOB_COMPLETE;
}

void paramWriteRequest(MdiRequest *request, const VnpJobStruct *job)
{
    mdi_put_u16(request, static_cast<uint16_t>(job->data.dspParamWrite.id));
    mdi_put_u32(request, static_cast<uint32_t>(job->data.dspParamWrite.value));
}

// Bytes of a test command's argument.
int32_t testArgumentSize(uint8_t command)
{
    switch (command) {
    case 6:
    case 7:
        return 1;
    case 8:
        return 2;
    default:
        return 8;
    }
}

// The argument, big-endian, cut to its width.
uint64_t testArgument(const VnpJobDspTest &test)
{
    const int32_t size = testArgumentSize(test.command);
    return size == 8 ? test.channelMask : test.channelMask & ((uint64_t{1} << (8 * size)) - 1);
}

void testRequest(MdiRequest *request, const VnpJobStruct *job)
{
    const VnpJobDspTest &test = job->data.dspTest;
    mdi_put_u8(request, test.command);
    const uint64_t argument = testArgument(test);
    for (int32_t shift = 8 * (testArgumentSize(test.command) - 1); shift >= 0; shift -= 8) {
        mdi_put_u8(request, static_cast<uint8_t>(argument >> shift));
    }
}

// Only a reply that echoes the command and its argument belongs to this test;
// the bytes after them are its result.
int32_t testReply(VnpEngine *, VnpJobStruct *job, MdiMessage *message)
{
    const VnpJobDspTest &test = job->data.dspTest;
    const int32_t argumentSize = testArgumentSize(test.command);
    if (message->length < 2 || message->length < 1 + argumentSize || message->payload[0] != test.command) {
        return -1;
    }
    uint64_t echoed = 0;
    for (int32_t i = 0; i < argumentSize; ++i) {
        echoed = echoed << 8 | message->payload[1 + i];
    }
    if (echoed != testArgument(test)) {
        return -1;
    }
    const int32_t offset = 1 + argumentSize;
    if (test.buffer && test.size > 0) {
        const auto count = std::min<int64_t>(message->length - offset, test.size);
        std::memcpy(test.buffer, message->payload + offset, static_cast<size_t>(count));
    }
    return VNP_REQUEST_JOB_COMPLETE;
}

constexpr VnpRequestJob paramRead = {VNP_JOB_DSP_PARAM_READ, CMD_DSP_PARAM_READ, 0, true, true, false,
                                     &paramReadRequest,      &paramReadReply};
constexpr VnpRequestJob paramWrite = {
    VNP_JOB_DSP_PARAM_WRITE,           CMD_DSP_PARAM_WRITE, 0, true, true, false, &paramWriteRequest,
    &vnp_request_job_complete_on_reply};
// The test job is not set running before its reply.
constexpr VnpRequestJob dspTest = {VNP_JOB_DSP_TEST, CMD_DSP_TEST, 0, false, true, false,
                                   &testRequest,     &testReply};

} // namespace

const VnsmState vnp_mdi_dsp_param_read_states[] = VNP_REQUEST_JOB_STATES(paramRead, 1000);
const VnsmState vnp_mdi_dsp_param_write_states[] = VNP_REQUEST_JOB_STATES(paramWrite, 1000);
const VnsmState vnp_mdi_dsp_test_states[] = VNP_REQUEST_JOB_STATES(dspTest, 2000);
