// The request operations of the protocol client: each makes one job record
// (value-initialised, so that bytes the request does not set are zero and a
// result field the engine never fills reads 0), fills its type's member and
// queues it with the completion that turns the finished job into the future's
// value.

#include "protocol/vnp_requests.h"

#include "protocol/vnp_client_p.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace vn {

namespace request {

namespace {

// Copies count bytes, at most the destination's size; returns the count kept.
template <size_t N> uint16_t copyData(uint8_t (&destination)[N], const uint8_t *source, size_t count)
{
    // Bytes beyond the destination are dropped without an error: 200 bytes into a 128-byte array
    // copy 128 and return 128, which callers store as the length.
    const size_t kept = std::min(count, N);
    // The data() of an empty vector may be null, which memcpy must not be given even for zero
    // bytes.
    if (kept > 0) {
        std::memcpy(destination, source, kept);
    }
    return static_cast<uint16_t>(kept);
}

} // namespace

void copyText(char (&field)[VNP_JOB_PATH_SIZE], const std::string &text)
{
    std::memset(field, 0, sizeof field);
    // string::copy adds no terminator, so the zero fill and the spared last byte provide it. A
    // longer text is cut without telling the caller.
    text.copy(field, sizeof field - 1);
}

// Where the separator is a slash, "out/log.bin" gives "out/" and "log.bin". A path that ends in a
// separator gives an empty file name.
void splitPath(const std::string &path, char (&directory)[VNP_JOB_PATH_SIZE],
               char (&fileName)[VNP_JOB_PATH_SIZE])
{
    const std::filesystem::path p(path);
    std::string parent = p.parent_path().string();
    if (!parent.empty()) {
        parent += static_cast<char>(std::filesystem::path::preferred_separator);
    }
    copyText(directory, parent);
    copyText(fileName, p.filename().string());
}

// Copying field by field into a zeroed record leaves the data bytes past the length at zero,
// whatever the caller's frame holds there. Source and destination arrays have the same size, so
// the bound in copyData() also keeps the read inside the caller's frame. The other message copies
// below work the same way.
CanFrameStruct canFrame(const CanFrameStruct &frame)
{
    CanFrameStruct copy{};
    copy.firstByte = frame.firstByte;
    copy.identifier = frame.identifier;
    copy.flags = frame.flags;
    copy.length = copyData(copy.data, frame.data, frame.length);
    return copy;
}

MostMsgStruct mostMessage(const MostMsgStruct &message)
{
    MostMsgStruct copy{};
    copy.address = message.address;
    copy.fblockId = message.fblockId;
    copy.instId = message.instId;
    copy.fktId = message.fktId;
    copy.opType = message.opType;
    copy.length = copyData(copy.data, message.data, message.length);
    return copy;
}

UdsMsgStruct udsMessage(const UdsMsgStruct &message)
{
    UdsMsgStruct copy{};
    copy.serviceId = message.serviceId;
    copy.length = copyData(copy.data, message.data, message.length);
    return copy;
}

A2bMsgStruct a2bMessage(const A2bMsgStruct &message)
{
    A2bMsgStruct copy{};
    copy.targetNode = message.targetNode;
    copy.functionBlock = message.functionBlock & 0xFF;
    copy.length = copyData(copy.payload, message.payload, message.length);
    return copy;
}

VnpJobA2bI2c a2bI2c(uint16_t address, uint8_t value, const std::vector<uint8_t> &writeData, int readCount)
{
    VnpJobA2bI2c i2c{};
    i2c.address = address;
    i2c.value = value;
    i2c.writeCount = static_cast<uint8_t>(copyData(i2c.writeData, writeData.data(), writeData.size()));
    // Clamping comes before the cast: 300 becomes 128, where the cast alone would give 44, and a
    // negative count becomes 0.
    i2c.readCount = static_cast<uint8_t>(std::clamp<int>(readCount, 0, VNP_JOB_I2C_DATA_SIZE));
    return i2c;
}

// The value area holds two bytes and a u16 (kind 4), or one u16 (kind 5).
A2bStatus a2bStatus(const VnpJobStruct &job)
{
    const VnpJobA2bQuery &query = job.data.a2bQuery;
    const bool flag = query.flag != 0;
    uint16_t value16 = 0;
    // The event kind that getA2bStatus() stored selects how the value area is read. The values are
    // filled in even when job.result is an error, so check the first tuple element before using
    // the rest.
    switch (query.eventKind) {
    case A2bEventNetworkOn:
    case A2bEventNetworkOff:
        return {job.result, flag, 0, 0};
    case A2bEventDiscoveryStatus:
        return {job.result, flag, query.value[0], query.value[1]};
    case A2bEventPowerFault:
        // memcpy reads the u16 without assuming alignment, in the host's byte order; byte 1 of the
        // area is not delivered.
        std::memcpy(&value16, query.value + 2, sizeof value16);
        return {job.result, flag, query.value[0], value16};
    case A2bEventBusDrop:
        std::memcpy(&value16, query.value, sizeof value16);
        return {job.result, flag, 0, value16};
    default:
        // The job's own result is replaced here, so an unsupported kind reads as a failure even if
        // the job succeeded.
        return {-1, false, 0, 0};
    }
}

A2bI2cResult a2bI2cResult(const VnpJobStruct &job)
{
    std::vector<uint8_t> bytes;
    if (job.result >= 0) {
        const VnpJobA2bI2c &i2c = job.data.a2bI2c;
        // The bound keeps the copy inside readData whatever count the finished record carries.
        const size_t count = std::min<size_t>(i2c.readCount, VNP_JOB_I2C_DATA_SIZE);
        bytes.assign(i2c.readData, i2c.readData + count);
    }
    return {job.result, std::move(bytes)};
}

int a2bDescriptorAddress(const VnpJobStruct &job)
{
    return job.result >= 0 ? job.data.a2bDescriptor.address : -1;
}

} // namespace request

namespace {

// These completions turn a finished job into the future's value. Each must set its promise once,
// as a second set_value() throws. Here the result passes through unchanged, error codes included.
void setIntResult(const VnpJobStruct *job, std::promise<int> *promise)
{
    promise->set_value(job->result);
}

void setParamValue(const VnpJobStruct *job, std::promise<unsigned> *promise)
{
    // Only the value is delivered, not the job's result; a value the engine never filled reads 0,
    // so 0 does not prove a successful read.
    promise->set_value(job->data.dspParamRead.value);
}

void setDescriptorAddress(const VnpJobStruct *job, std::promise<int> *promise)
{
    promise->set_value(request::a2bDescriptorAddress(*job));
}

void setI2cResult(const VnpJobStruct *job, std::promise<Vnp::A2bI2cResult> *promise)
{
    promise->set_value(request::a2bI2cResult(*job));
}

void setA2bStatus(const VnpJobStruct *job, std::promise<Vnp::A2bStatus> *promise)
{
    promise->set_value(request::a2bStatus(*job));
}

} // namespace

std::future<int> Vnp::connect()
{
    // Without an engine the caller still gets a future, already holding the error, so waiting on
    // it returns at once.
    if (!d->engine) {
        std::promise<int> failed;
        failed.set_value(VNP_ERR_FAILED);
        return failed.get_future();
    }
    vnp_set_auto_connect_off(d->engine, 0);
    // The handler is set before the job is queued, so events raised while connecting already find
    // it. The local shared_ptr keeps the device alive during the call.
    if (const std::shared_ptr<IODevice> device = d->device()) {
        device->setEventHandler(d->deviceEventHandler());
    }
    VnpJobStruct job = d->makeJob(VNP_JOB_CONNECT);
    job.data.connect.value = VNP_JOB_CONNECT_VALUE;
    std::future<int> result = d->submit<int>(job, &setIntResult);
    // Done after the connect job is submitted, and only for a handler installed by now. The
    // returned future covers the connect job alone.
    if (d->dispatch.hasDebugDataHandler()) {
        d->requestDebugOutput();
    }
    return result;
}

std::future<int> Vnp::flashFile(const std::string &path)
{
    VnpJobStruct job = d->makeJob(VNP_JOB_FLASH_FILE);
    request::copyText(job.data.path.path, path);
    return d->submit<int>(job, &setIntResult);
}

std::future<int> Vnp::configUpload(const std::string &path)
{
    VnpJobStruct job = d->makeJob(VNP_JOB_CONFIG_UPLOAD);
    request::copyText(job.data.path.path, path);
    return d->submit<int>(job, &setIntResult);
}

std::future<int> Vnp::configDownload(const std::string &path)
{
    VnpJobStruct job = d->makeJob(VNP_JOB_CONFIG_DOWNLOAD);
    request::splitPath(path, job.data.download.directory, job.data.download.fileName);
    return d->submit<int>(job, &setIntResult);
}

std::future<int> Vnp::reset()
{
    VnpJobStruct job = d->makeJob(VNP_JOB_RESET);
    return d->submit<int>(job, &setIntResult);
}

std::future<int> Vnp::factoryReset()
{
    VnpJobStruct job = d->makeJob(VNP_JOB_FACTORY_RESET);
    return d->submit<int>(job, &setIntResult);
}

std::future<int> Vnp::flashRead(int area, int offset, int length, const std::string &path)
{
    VnpJobStruct job = d->makeJob(VNP_JOB_FLASH_READ);
    VnpJobFlashRead &read = job.data.flashRead;
    read.area = area;
    read.offset = offset;
    read.length = length;
    request::splitPath(path, read.directory, read.fileName);
    return d->submit<int>(job, &setIntResult);
}

std::future<int> Vnp::localIdRead(void *buffer, int flags)
{
    VnpJobStruct job = d->makeJob(VNP_JOB_LOCAL_ID_READ);
    // Only the pointer is stored, and no size goes with it. The caller's buffer must stay valid
    // until the future is ready; for localIdWrite() it must also stay unchanged until then.
    job.data.localId.buffer = buffer;
    job.data.localId.flags = static_cast<uint32_t>(flags);
    return d->submit<int>(job, &setIntResult);
}

std::future<int> Vnp::localIdWrite(void *buffer, int flags)
{
    VnpJobStruct job = d->makeJob(VNP_JOB_LOCAL_ID_WRITE);
    job.data.localId.buffer = buffer;
    job.data.localId.flags = static_cast<uint32_t>(flags);
    return d->submit<int>(job, &setIntResult);
}

void Vnp::debugSend(const uint8_t *bytes, int count)
{
    // A negative count must not reach the size_t cast below, where it would become a huge total.
    if (!bytes || count <= 0) {
        return;
    }
    // One byte per job is left for the terminator. With a 128-byte field, for instance, 300 bytes
    // go out as 127, 127 and 46.
    constexpr size_t piece = VNP_JOB_DEBUG_TEXT_SIZE - 1;
    const auto total = static_cast<size_t>(count);
    for (size_t sent = 0; sent < total; sent += piece) {
        VnpJobStruct job = d->makeJob(VNP_JOB_DEBUG_SEND);
        // The record is zero, so the text stays terminated.
        std::memcpy(job.data.debugText.text, bytes + sent, std::min(piece, total - sent));
        // No future comes back, so the caller does not learn whether a piece failed.
        d->submitDetached(job);
    }
}

std::future<int> Vnp::dspRead(VnpDspSettings *settings, uint32_t partMask, uint32_t presetMask,
                              uint64_t channelMask, bool initialise)
{
    VnpJobStruct job = d->makeJob(VNP_JOB_DSP_READ);
    VnpJobDspRead &read = job.data.dspRead;
    // Only the pointer travels with the job, so the settings object must outlive it and be left
    // alone until the future is ready; dspWrite() needs the same.
    read.settings = settings;
    read.partMask = partMask;
    read.presetMask = presetMask;
    read.channelMask = channelMask;
    read.initialise = initialise ? 1 : 0;
    return d->submit<int>(job, &setIntResult);
}

std::future<int> Vnp::dspWrite(VnpDspSettings *settings, uint32_t partMask, uint32_t presetMask,
                               uint64_t channelMask)
{
    VnpJobStruct job = d->makeJob(VNP_JOB_DSP_WRITE);
    VnpJobDspWrite &write = job.data.dspWrite;
    write.settings = settings;
    write.partMask = partMask;
    write.presetMask = presetMask;
    write.channelMask = channelMask;
    return d->submit<int>(job, &setIntResult);
}

std::future<unsigned> Vnp::dspParamRead(VNP_DSP_PARAM id)
{
    VnpJobStruct job = d->makeJob(VNP_JOB_DSP_PARAM_READ);
    job.data.dspParamRead.id = id;
    return d->submit<unsigned>(job, &setParamValue);
}

std::future<int> Vnp::dspParamWrite(VNP_DSP_PARAM id, int value)
{
    VnpJobStruct job = d->makeJob(VNP_JOB_DSP_PARAM_WRITE);
    job.data.dspParamWrite.id = id;
    job.data.dspParamWrite.value = value;
    return d->submit<int>(job, &setIntResult);
}

std::future<int> Vnp::dspTest(int command, uint64_t channelMask, void *buffer, int size)
{
    VnpJobStruct job = d->makeJob(VNP_JOB_DSP_TEST);
    VnpJobDspTest &test = job.data.dspTest;
    // Only the low byte of the command is kept: 0x101 becomes 0x01.
    test.command = static_cast<uint8_t>(command);
    test.channelMask = channelMask;
    test.buffer = buffer;
    test.size = size;
    return d->submit<int>(job, &setIntResult);
}

std::future<int> Vnp::canOpen(int bitRate)
{
    VnpJobStruct job = d->makeJob(VNP_JOB_CAN_OPEN);
    job.data.value.value = bitRate;
    return d->submit<int>(job, &setIntResult);
}

std::future<int> Vnp::canFrameSend(const CanFrameStruct &frame)
{
    VnpJobStruct job = d->makeJob(VNP_JOB_CAN_FRAME_SEND);
    // The job holds its own copy, so the caller may drop the frame as soon as this returns; the
    // same goes for the other message sends.
    job.data.canFrame = request::canFrame(frame);
    return d->submit<int>(job, &setIntResult);
}

std::future<int> Vnp::canClose()
{
    VnpJobStruct job = d->makeJob(VNP_JOB_CAN_CLOSE);
    return d->submit<int>(job, &setIntResult);
}

std::future<int> Vnp::canSetParam(int parameter, uint8_t value)
{
    VnpJobStruct job = d->makeJob(VNP_JOB_CAN_SET_PARAM);
    job.data.parameter.parameter = parameter;
    job.data.parameter.value = value;
    return d->submit<int>(job, &setIntResult);
}

std::future<int> Vnp::mostOpen()
{
    VnpJobStruct job = d->makeJob(VNP_JOB_MOST_OPEN);
    job.data.byte.value = 0;
    return d->submit<int>(job, &setIntResult);
}

std::future<int> Vnp::mostMsgSend(const MostMsgStruct &message)
{
    VnpJobStruct job = d->makeJob(VNP_JOB_MOST_MSG_SEND);
    job.data.mostMessage = request::mostMessage(message);
    return d->submit<int>(job, &setIntResult);
}

std::future<int> Vnp::mostClose()
{
    VnpJobStruct job = d->makeJob(VNP_JOB_MOST_CLOSE);
    job.data.byte.value = 0;
    return d->submit<int>(job, &setIntResult);
}

std::future<int> Vnp::udsMsgSend(const UdsMsgStruct &message)
{
    VnpJobStruct job = d->makeJob(VNP_JOB_UDS_MSG_SEND);
    job.data.udsMessage = request::udsMessage(message);
    return d->submit<int>(job, &setIntResult);
}

std::future<int> Vnp::a2bOpen()
{
    VnpJobStruct job = d->makeJob(VNP_JOB_A2B_OPEN);
    return d->submit<int>(job, &setIntResult);
}

std::future<int> Vnp::a2bMsgSend(const A2bMsgStruct &message)
{
    VnpJobStruct job = d->makeJob(VNP_JOB_A2B_MSG_SEND);
    job.data.a2bMessage = request::a2bMessage(message);
    return d->submit<int>(job, &setIntResult);
}

std::future<Vnp::A2bStatus> Vnp::getA2bStatus(A2bEventType kind)
{
    VnpJobStruct job = d->makeJob(VNP_JOB_A2B_QUERY);
    // a2bStatus() reads this field again when the job is done. A kind it does not know is still
    // queued, and then yields (-1, false, 0, 0).
    job.data.a2bQuery.eventKind = kind;
    return d->submit<A2bStatus>(job, &setA2bStatus);
}

std::future<Vnp::A2bI2cResult> Vnp::a2bI2c(uint16_t address, uint8_t value,
                                           const std::vector<uint8_t> &writeData, int readCount)
{
    VnpJobStruct job = d->makeJob(VNP_JOB_A2B_I2C);
    // The write data is copied into the job, so the vector need not outlive this call. A request
    // for more than 128 bytes returns at most 128, so go by the size of the returned vector.
    job.data.a2bI2c = request::a2bI2c(address, value, writeData, readCount);
    return d->submit<A2bI2cResult>(job, &setI2cResult);
}

std::future<int> Vnp::a2bDescriptorAddress()
{
    VnpJobStruct job = d->makeJob(VNP_JOB_A2B_DESCRIPTOR);
    return d->submit<int>(job, &setDescriptorAddress);
}

std::future<int> Vnp::a2bSetParam(int parameter, uint8_t value)
{
    // canSetParam() fills the same job member; the job type alone tells the two buses apart.
    VnpJobStruct job = d->makeJob(VNP_JOB_A2B_SET_PARAM);
    job.data.parameter.parameter = parameter;
    job.data.parameter.value = value;
    return d->submit<int>(job, &setIntResult);
}

std::future<int> Vnp::a2bClose()
{
    VnpJobStruct job = d->makeJob(VNP_JOB_A2B_CLOSE);
    return d->submit<int>(job, &setIntResult);
}

} // namespace vn
