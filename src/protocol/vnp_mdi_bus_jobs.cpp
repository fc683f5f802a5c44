// Jobs 37 to 54: the device's CAN, MOST, UDS and A2B bus interfaces. Each
// sends one request built from the job's record (the bus records are
// little-endian in memory, big-endian on the wire) and reads one reply; the
// message sends of the four buses wait for none. The answer to a UDS or A2B
// send is awaited beside the jobs (below), so that a late answer holds no
// other job; traffic the device sends on its own is the dispatcher's.

#include "protocol/vnp_mdi_jobs.h"
#include "protocol/vnp_mdi_request_job.h"
#include "protocol/vnp_modes.h"
#include "protocol/vnp_notifications.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace {

constexpr uint16_t CMD_CAN_FRAME_SEND = 0x610;
constexpr uint16_t CMD_CAN_OPEN = 0x612; // also the bit-rate request
constexpr uint16_t CMD_CAN_CLOSE = 0x613;
constexpr uint16_t CMD_CAN_SET_PARAM = 0x616;
constexpr uint16_t CMD_MOST_OPEN = 0x620;
constexpr uint16_t CMD_MOST_MSG_SEND = 0x621;
constexpr uint16_t CMD_MOST_CLOSE = 0x623;
constexpr uint16_t CMD_MOST_MODE = 0x624;
constexpr uint16_t CMD_MOST_QUERY = 0x625;
constexpr uint16_t CMD_UDS_MSG_SEND = 0x650;
constexpr uint16_t CMD_UDS_MESSAGE = 0x651;
constexpr uint16_t CMD_A2B_OPEN = 0x644;
constexpr uint16_t CMD_A2B_MSG_SEND = 0x645;
constexpr uint16_t CMD_A2B_CLOSE = 0x648;
constexpr uint16_t CMD_A2B_QUERY = 0x649;
constexpr uint16_t CMD_A2B_I2C = 0x64A;
constexpr uint16_t CMD_A2B_DESCRIPTOR = 0x64B;
constexpr uint16_t CMD_A2B_SET_PARAM = 0x64C;

// A UDS negative response: 0x7F, the service it answers, the reason; the
// reason "response pending" promises the answer still to come.
constexpr uint8_t UDS_NEGATIVE_RESPONSE = 0x7F;
constexpr uint8_t UDS_RESPONSE_PENDING = 0x78;
constexpr uint8_t UDS_POSITIVE_OFFSET = 0x40;
// How long a server that said "response pending" may take, from each such
// message (the diagnostic standard's extended time); also how long the
// answer of a request told unanswered is still recognised as late.
constexpr int32_t UDS_EXTENDED_ANSWER_MS = 5000;

// A bit-rate reply longer than this carries the device's rate.
constexpr int32_t CAN_BITRATE_SHORT_REPLY = 3;
// A MOST query reply of three bytes leaves the fourth result byte at this.
constexpr uint8_t MOST_QUERY_DEFAULT_BYTE3 = 1;

void putBytes(MdiRequest *request, const uint8_t *bytes, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        mdi_put_u8(request, bytes[i]);
    }
}

void valueRequest(MdiRequest *request, const VnpJobStruct *job)
{
    mdi_put_u32(request, static_cast<uint32_t>(job->data.value.value));
}

void parameterRequest(MdiRequest *request, const VnpJobStruct *job)
{
    mdi_put_u8(request, static_cast<uint8_t>(job->data.parameter.parameter));
    mdi_put_u8(request, job->data.parameter.value);
}

// Flags, the record's first byte, identifier, then at most eight data bytes.
void canFrameRequest(MdiRequest *request, const VnpJobStruct *job)
{
    const CanFrameStruct &frame = job->data.canFrame;
    mdi_put_u16(request, frame.flags);
    mdi_put_u8(request, frame.firstByte);
    mdi_put_u32(request, frame.identifier);
    putBytes(request, frame.data, std::min<size_t>(frame.length, CAN_FRAME_DATA_SIZE));
}

// A longer reply reports the device's rate, also to the owner.
int32_t canBitrateReply(VnpEngine *engine, VnpJobStruct *job, MdiMessage *message)
{
    uint32_t rate = 0;
    if (message->length <= CAN_BITRATE_SHORT_REPLY || !mdi_get_u32(message, &rate)) {
        return VNP_REQUEST_JOB_COMPLETE;
    }
    job->data.value.value = static_cast<int32_t>(rate);
    VnpNotification *n = vnp_post(engine, VNP_NOTIFY_CAN);
    n->subtype = 0;
    VnpCanNote note = vnp_note_can(n);
    note.messageField1 = rate;
    vnp_note_set_can(n, note);
    vnp_deliver(n);
    return VNP_REQUEST_JOB_COMPLETE;
}

// The device's result byte: zero is a refusal.
int32_t canSetParamReply(VnpEngine *, VnpJobStruct *, MdiMessage *message)
{
    uint8_t result = 0;
    mdi_get_u8(message, &result);
    return result != 0 ? VNP_REQUEST_JOB_COMPLETE : VNP_REQUEST_JOB_ERROR;
}

// The record in its own order with the spare byte as 0; an address of 0 is
// left out.
void mostMessageRequest(MdiRequest *request, const VnpJobStruct *job)
{
    const MostMsgStruct &message = job->data.mostMessage;
    const auto length = static_cast<uint16_t>(std::min<size_t>(message.length, MOST_MSG_DATA_SIZE));
    if (message.address != 0) {
        mdi_put_u16(request, message.address);
    }
    mdi_put_u8(request, message.fblockId);
    mdi_put_u8(request, message.instId);
    mdi_put_u16(request, message.fktId);
    mdi_put_u8(request, message.opType);
    mdi_put_u8(request, 0);
    mdi_put_u16(request, length);
    putBytes(request, message.data, length);
}

int32_t mostQueryReply(VnpEngine *, VnpJobStruct *job, MdiMessage *message)
{
    if (message->length < 3) {
        return -1;
    }
    uint8_t *result = job->data.raw;
    std::memcpy(result, message->payload, 3);
    result[3] = message->length > 3 ? message->payload[3] : MOST_QUERY_DEFAULT_BYTE3;
    return VNP_REQUEST_JOB_COMPLETE;
}

// Sets the mode when the job asks to, else only reads it.
void mostModeRequest(MdiRequest *request, const VnpJobStruct *job)
{
    if (job->data.raw[VNP_MOST_MODE_SET_FLAG] != 0) {
        mdi_put_u8(request, job->data.raw[VNP_MOST_MODE_VALUE]);
    }
}

int32_t mostModeReply(VnpEngine *, VnpJobStruct *job, MdiMessage *message)
{
    return mdi_get_u8(message, &job->data.raw[VNP_MOST_MODE_VALUE]) ? VNP_REQUEST_JOB_COMPLETE : -1;
}

// The service id and the data; the length itself is not sent. The answer is
// awaited from here: it cannot come before the request leaves. A request
// that asks for no positive answer awaits none, but a refusal may come.
void udsMessageRequest(MdiRequest *request, const VnpJobStruct *job)
{
    const UdsMsgStruct &message = job->data.udsMessage;
    mdi_put_u8(request, message.serviceId);
    putBytes(request, message.data, std::min<size_t>(message.length, UDS_MSG_DATA_SIZE));
    const VnpBusRequestKey key = vnp_uds_request_key(CMD_UDS_MSG_SEND, message);
    if (udsSuppressesAnswer(message)) {
        vnp_mdi_owe_refusal(job->engine, VNP_BUS_UDS, key);
    } else {
        vnp_mdi_await_answer(job->engine, VNP_BUS_UDS, key);
    }
}

void a2bMessageRequest(MdiRequest *request, const VnpJobStruct *job)
{
    const A2bMsgStruct &message = job->data.a2bMessage;
    const auto length = static_cast<uint16_t>(std::min<size_t>(message.length, A2B_MSG_PAYLOAD_SIZE));
    mdi_put_u16(request, message.targetNode);
    mdi_put_u8(request, static_cast<uint8_t>(message.functionBlock));
    mdi_put_u16(request, length);
    putBytes(request, message.payload, length);
    vnp_mdi_await_answer(job->engine, VNP_BUS_A2B, VnpBusRequestKey{CMD_A2B_MSG_SEND, 0, 0, {}});
}

void a2bQueryRequest(MdiRequest *request, const VnpJobStruct *job)
{
    mdi_put_u8(request, static_cast<uint8_t>(job->data.a2bQuery.eventKind));
}

// The reply names the kind it answers, then its values and the flag byte.
// The value area holds them in memory order (two bytes then a u16, or one
// u16 at its start), as the client reads them.
int32_t a2bQueryReply(VnpEngine *, VnpJobStruct *job, MdiMessage *message)
{
    if (message->length < 2) {
        return VNP_REQUEST_JOB_ERROR;
    }
    VnpJobA2bQuery &query = job->data.a2bQuery;
    uint8_t kind = 0;
    uint16_t value16 = 0;
    mdi_get_u8(message, &kind);
    switch (kind) {
    case A2bEventNetworkOn:
        break;
    case A2bEventDiscoveryStatus:
        mdi_get_u8(message, &query.value[0]);
        mdi_get_u8(message, &query.value[1]);
        break;
    case A2bEventPowerFault:
        mdi_get_u8(message, &query.value[0]);
        if (mdi_get_u16(message, &value16)) {
            std::memcpy(query.value + 2, &value16, sizeof value16);
        }
        break;
    case A2bEventBusDrop:
        if (mdi_get_u16(message, &value16)) {
            std::memcpy(query.value, &value16, sizeof value16);
        }
        break;
    default:
        return VNP_REQUEST_JOB_COMPLETE;
    }
    mdi_get_u8(message, &query.flag);
    return VNP_REQUEST_JOB_COMPLETE;
}

void a2bI2cRequest(MdiRequest *request, const VnpJobStruct *job)
{
    const VnpJobA2bI2c &i2c = job->data.a2bI2c;
    mdi_put_u16(request, i2c.address);
    mdi_put_u8(request, i2c.value);
    mdi_put_u8(request, std::min<uint8_t>(i2c.readCount, VNP_JOB_I2C_DATA_SIZE));
    putBytes(request, i2c.writeData, std::min<size_t>(i2c.writeCount, VNP_JOB_I2C_DATA_SIZE));
}

// At most the bytes asked for, and no more than arrived.
int32_t a2bI2cReply(VnpEngine *, VnpJobStruct *job, MdiMessage *message)
{
    VnpJobA2bI2c &i2c = job->data.a2bI2c;
    const size_t count = std::min<size_t>({i2c.readCount, VNP_JOB_I2C_DATA_SIZE, message->length});
    std::memcpy(i2c.readData, message->payload, count);
    return VNP_REQUEST_JOB_COMPLETE;
}

// A reply too short for the address is refused rather than reported as an
// address of 0.
int32_t a2bDescriptorReply(VnpEngine *, VnpJobStruct *job, MdiMessage *message)
{
    uint32_t address = 0;
    if (!mdi_get_u32(message, &address)) {
        return VNP_REQUEST_JOB_ERROR;
    }
    job->data.a2bDescriptor.address = static_cast<int32_t>(address);
    return VNP_REQUEST_JOB_COMPLETE;
}

// Type, command, also-command, sets running, error reply fails, checks type,
// request, reply.
constexpr VnpRequestJob canOpen = {
    VNP_JOB_CAN_OPEN, CMD_CAN_OPEN, 0, true, true, true, &valueRequest, &vnp_request_job_complete_on_reply};
constexpr VnpRequestJob canFrameSend = {
    VNP_JOB_CAN_FRAME_SEND, CMD_CAN_FRAME_SEND, 0, true, true, true, &canFrameRequest, nullptr};
constexpr VnpRequestJob canBitrate = {VNP_JOB_CAN_BITRATE, CMD_CAN_OPEN,    0, true, true, true,
                                      &valueRequest,       &canBitrateReply};
constexpr VnpRequestJob canClose = {
    VNP_JOB_CAN_CLOSE, CMD_CAN_CLOSE, 0, true, true, true, &valueRequest, &vnp_request_job_complete_on_reply};
constexpr VnpRequestJob canSetParam = {VNP_JOB_CAN_SET_PARAM, CMD_CAN_SET_PARAM, 0, true, true, true,
                                       &parameterRequest,     &canSetParamReply};
constexpr VnpRequestJob mostOpen = {
    VNP_JOB_MOST_OPEN, CMD_MOST_OPEN, 0, true, true, true, nullptr, &vnp_request_job_complete_on_reply};
constexpr VnpRequestJob mostMsgSend = {
    VNP_JOB_MOST_MSG_SEND, CMD_MOST_MSG_SEND, 0, true, true, true, &mostMessageRequest, nullptr};
constexpr VnpRequestJob mostQuery = {VNP_JOB_MOST_QUERY, CMD_MOST_QUERY, 0, true, true, true, nullptr,
                                     &mostQueryReply};
constexpr VnpRequestJob mostMode = {VNP_JOB_MOST_MODE, CMD_MOST_MODE, 0, true, true, true,
                                    &mostModeRequest,  &mostModeReply};
constexpr VnpRequestJob mostClose = {
    VNP_JOB_MOST_CLOSE, CMD_MOST_CLOSE, 0, true, true, true, nullptr, &vnp_request_job_complete_on_reply};
// The job ends once the request is out; its answer (0x650, or the service's
// response in 0x651) or refusal ends the wait the request started, so an
// unanswered send never holds the link's other jobs.
constexpr VnpRequestJob udsMsgSend = {VNP_JOB_UDS_MSG_SEND, CMD_UDS_MSG_SEND, 0, true, false, true,
                                      &udsMessageRequest,   nullptr};
constexpr VnpRequestJob a2bOpen = {
    VNP_JOB_A2B_OPEN, CMD_A2B_OPEN, 0, true, true, true, nullptr, &vnp_request_job_complete_on_reply};
// Like the UDS send: the device's answer (0x645) ends the send's wait.
constexpr VnpRequestJob a2bMsgSend = {VNP_JOB_A2B_MSG_SEND, CMD_A2B_MSG_SEND, 0, true, true, true,
                                      &a2bMessageRequest,   nullptr};
constexpr VnpRequestJob a2bQuery = {VNP_JOB_A2B_QUERY, CMD_A2B_QUERY, 0, true, true, true,
                                    &a2bQueryRequest,  &a2bQueryReply};
constexpr VnpRequestJob a2bI2c = {VNP_JOB_A2B_I2C, CMD_A2B_I2C, 0, true, true, true,
                                  &a2bI2cRequest,  &a2bI2cReply};
constexpr VnpRequestJob a2bDescriptor = {
    VNP_JOB_A2B_DESCRIPTOR, CMD_A2B_DESCRIPTOR, 0, true, true, true, nullptr, &a2bDescriptorReply};
constexpr VnpRequestJob a2bSetParam = {VNP_JOB_A2B_SET_PARAM,
                                       CMD_A2B_SET_PARAM,
                                       0,
                                       true,
                                       true,
                                       true,
                                       &parameterRequest,
                                       &vnp_request_job_complete_on_reply};
constexpr VnpRequestJob a2bClose = {
    VNP_JOB_A2B_CLOSE, CMD_A2B_CLOSE, 0, true, true, true, nullptr, &vnp_request_job_complete_on_reply};

void tell(VnpEngine *engine, int32_t bus, int32_t end)
{
    VnpNotification *n = vnp_post(engine, VNP_NOTIFY_BUS_ANSWER);
    n->subtype = bus;
    n->payload[0] = static_cast<uint8_t>(end + 128);
    vnp_deliver(n);
}

// Remembers a request whose answer may still come, so that it settles no
// later request; the oldest makes room.
void owe(VnpEngine *engine, int32_t bus, const VnpBusOwedAnswer &request)
{
    VnpBusOwedAnswer *owed = engine->mdi.owed[bus];
    VnpBusOwedAnswer *slot = &owed[0];
    for (int32_t i = 0; i < VNP_BUS_OWED_ANSWERS; ++i) {
        if (!owed[i].open) {
            slot = &owed[i];
            break;
        }
        if (static_cast<int32_t>(owed[i].order - slot->order) < 0) {
            slot = &owed[i];
        }
    }
    *slot = request;
    slot->open = true;
    slot->remainingMs = std::max<int32_t>(0, request.remainingMs);
}

// A wait told unanswered stays owed: its answer, should it still come, is
// shown as late.
void endWait(VnpEngine *engine, int32_t bus, int32_t end)
{
    VnpBusAnswerWait &wait = engine->mdi.answers[bus];
    wait.awaiting = false;
    if (end == VNP_BUS_UNANSWERED) {
        owe(engine, bus, {true, false, false, wait.key, wait.order, UDS_EXTENDED_ANSWER_MS});
    }
    tell(engine, bus, end);
}

// What a message says of a request: its answer, a refusal, a "still
// working", or nothing.
enum class Fit { None, Answer, Refusal, Pending };

// A positive response repeats the request's leading bytes; one that stops
// short is judged by what it carries.
bool echoes(const MdiMessage *message, const VnpBusRequestKey &key)
{
    for (int32_t i = 0; i < key.echoLength && 1 + i < message->length; ++i) {
        if (message->payload[1 + i] != key.echo[i]) {
            return false;
        }
    }
    return true;
}

// Only the service's own response in 0x651 concerns a UDS request: its
// positive response (with the request's identifier or sub-function), or a
// negative one naming the service. Messages about other services leave it
// waiting.
Fit udsFit(const MdiMessage *message, const VnpBusRequestKey &key)
{
    if (message->command != CMD_UDS_MESSAGE || message->length < 1) {
        return Fit::None;
    }
    const uint8_t *p = message->payload;
    if (p[0] == static_cast<uint8_t>(key.serviceId + UDS_POSITIVE_OFFSET)) {
        return echoes(message, key) ? Fit::Answer : Fit::None;
    }
    if (message->length < 3 || p[0] != UDS_NEGATIVE_RESPONSE || p[1] != key.serviceId) {
        return Fit::None;
    }
    return p[2] == UDS_RESPONSE_PENDING ? Fit::Pending : Fit::Refusal;
}

// The device's own reply to a send (0x650, 0x645) answers it, and its error
// reply naming the send's command refuses it.
Fit fitOf(int32_t bus, const VnpBusRequestKey &key, const MdiMessage *message, int32_t named)
{
    if (message->command == MDI_CMD_ERROR) {
        return named == key.command ? Fit::Refusal : Fit::None;
    }
    if (message->command == key.command) {
        return Fit::Answer;
    }
    return bus == VNP_BUS_UDS ? udsFit(message, key) : Fit::None;
}

// The command an error reply names; -1 when it names none.
int32_t namedCommand(MdiMessage *message)
{
    uint16_t code = 0;
    uint16_t named = 0;
    const bool names = mdi_get_u16(message, &code) && mdi_get_u16(message, &named);
    message->readPos = 0;
    return names ? named : -1;
}

// The oldest owed request of a bus that the message can be for; null when
// none. One that asked for no answer takes no positive answer.
VnpBusOwedAnswer *owedFor(VnpEngine *engine, int32_t bus, const MdiMessage *message, int32_t named, Fit &fit)
{
    VnpBusOwedAnswer *found = nullptr;
    fit = Fit::None;
    for (VnpBusOwedAnswer &owed : engine->mdi.owed[bus]) {
        if (!owed.open) {
            continue;
        }
        const Fit f = fitOf(bus, owed.key, message, named);
        if (f == Fit::None || (owed.suppressed && f == Fit::Answer)) {
            continue;
        }
        if (!found || static_cast<int32_t>(owed.order - found->order) < 0) {
            found = &owed;
            fit = f;
        }
    }
    return found;
}

// The bus whose wait is the oldest; -1: none.
int32_t oldestWait(VnpEngine *engine)
{
    const VnpBusAnswerWait *waits = engine->mdi.answers;
    int32_t found = -1;
    for (int32_t bus = 0; bus < VNP_BUS_ANSWER_KINDS; ++bus) {
        if (waits[bus].awaiting &&
            (found < 0 || static_cast<int32_t>(waits[bus].order - waits[found].order) < 0)) {
            found = bus;
        }
    }
    return found;
}

bool isBusSend(int32_t command)
{
    return command == CMD_UDS_MSG_SEND || command == CMD_A2B_MSG_SEND;
}

// How many of a UDS request's first data bytes its positive response
// repeats, and whether the first is a sub-function (whose top bit, the
// suppress flag, is not repeated).
struct UdsEcho
{
    int32_t bytes;
    bool subFunction;
};

UdsEcho udsEcho(uint8_t serviceId)
{
    switch (serviceId) {
    case 0x10: // session control
    case 0x11: // reset
    case 0x19: // read DTC information
    case 0x27: // security access
    case 0x28: // communication control
    case 0x29: // authentication
    case 0x2C: // dynamically define data identifier
    case 0x3E: // tester present
    case 0x83: // access timing parameter
    case 0x85: // control DTC setting
    case 0x86: // response on event
    case 0x87: // link control
        return {1, true};
    case 0x31: // routine control: sub-function and routine identifier
        return {3, true};
    case 0x22: // read data by identifier
    case 0x24: // read scaling data by identifier
    case 0x2E: // write data by identifier
    case 0x2F: // input output control by identifier
        return {2, false};
    case 0x36: // transfer data: the block sequence counter
        return {1, false};
    default:
        return {0, false};
    }
}

} // namespace

bool udsSuppressesAnswer(const UdsMsgStruct &message)
{
    // The services whose first data byte is a sub-function; bit 7 of it asks
    // the server to send no positive response.
    static constexpr uint8_t withSubFunction[] = {0x10, 0x11, 0x27, 0x28, 0x29, 0x31,
                                                  0x3E, 0x83, 0x85, 0x86, 0x87, 0x2C};
    if (message.length < 1 || (message.data[0] & 0x80) == 0) {
        return false;
    }
    return std::find(std::begin(withSubFunction), std::end(withSubFunction), message.serviceId) !=
           std::end(withSubFunction);
}

VnpBusRequestKey vnp_uds_request_key(uint16_t command, const UdsMsgStruct &message)
{
    VnpBusRequestKey key{command, message.serviceId, 0, {}};
    const UdsEcho echo = udsEcho(message.serviceId);
    const auto count = std::min<size_t>({static_cast<size_t>(echo.bytes), message.length, UDS_MSG_DATA_SIZE});
    for (size_t i = 0; i < count; ++i) {
        key.echo[i] = message.data[i];
    }
    if (count > 0 && echo.subFunction) {
        key.echo[0] &= 0x7F;
    }
    key.echoLength = static_cast<uint8_t>(count);
    return key;
}

void vnp_mdi_await_answer(VnpEngine *engine, int32_t bus, const VnpBusRequestKey &key)
{
    if (!engine || bus < 0 || bus >= VNP_BUS_ANSWER_KINDS) {
        return;
    }
    VnpBusAnswerWait &wait = engine->mdi.answers[bus];
    if (wait.awaiting) {
        // Its sender no longer awaits it (a new device, a send given up):
        // it keeps its place until its answer or its time-out, and what
        // comes of it is told to nobody, least of all to this send.
        owe(engine, bus, {true, false, true, wait.key, wait.order, wait.remainingMs});
    }
    wait.awaiting = true;
    wait.key = key;
    wait.order = engine->mdi.answerOrder++;
    wait.remainingMs = std::max<int32_t>(0, engine->mdi.answerTimeMs[bus].load());
}

void vnp_mdi_owe_refusal(VnpEngine *engine, int32_t bus, const VnpBusRequestKey &key)
{
    if (!engine || bus < 0 || bus >= VNP_BUS_ANSWER_KINDS) {
        return;
    }
    owe(engine, bus,
        {true, true, false, key, engine->mdi.answerOrder++, engine->mdi.answerTimeMs[bus].load()});
}

bool vnp_mdi_take_answer(VnpEngine *engine, MdiMessage *message)
{
    const bool error = message->command == MDI_CMD_ERROR;
    const int32_t named = error ? namedCommand(message) : -1;
    if (error && named < 0) {
        // An error reply that names no request refuses the oldest wait.
        const int32_t bus = oldestWait(engine);
        if (bus < 0) {
            return false;
        }
        endWait(engine, bus, VNP_BUS_REFUSED);
        return true;
    }
    // The request in flight takes what fits it; an earlier request's answer
    // or refusal is taken only where it cannot be the in-flight one's, so
    // one silence costs no more than its own request.
    for (int32_t bus = 0; bus < VNP_BUS_ANSWER_KINDS; ++bus) {
        VnpBusAnswerWait &wait = engine->mdi.answers[bus];
        if (!wait.awaiting) {
            continue;
        }
        switch (fitOf(bus, wait.key, message, named)) {
        case Fit::Answer:
            endWait(engine, bus, VNP_BUS_ANSWERED);
            return false;
        case Fit::Refusal:
            endWait(engine, bus, VNP_BUS_REFUSED);
            return error;
        case Fit::Pending:
            // The server is still working: the extended time of the
            // diagnostic standard from each such message.
            wait.remainingMs = std::max(wait.remainingMs, UDS_EXTENDED_ANSWER_MS);
            return false;
        case Fit::None:
            break;
        }
    }
    for (int32_t bus = 0; bus < VNP_BUS_ANSWER_KINDS; ++bus) {
        Fit fit = Fit::None;
        VnpBusOwedAnswer *owed = owedFor(engine, bus, message, named, fit);
        if (!owed) {
            continue;
        }
        if (fit == Fit::Pending) {
            owed->remainingMs = std::max(owed->remainingMs, UDS_EXTENDED_ANSWER_MS);
            return false;
        }
        owed->open = false;
        if (!owed->silent) {
            tell(engine, bus, owed->suppressed ? VNP_BUS_REFUSED_UNAWAITED : VNP_BUS_LATE);
        }
        return error;
    }
    // A refusal of a bus send nobody awaits any more is no job's.
    return error && isBusSend(named);
}

void vnp_mdi_advance_answers(VnpEngine *engine, int32_t elapsedMs)
{
    const auto advance = [elapsedMs](int32_t &remaining) {
        remaining = remaining > elapsedMs ? remaining - elapsedMs : 0;
    };
    for (VnpBusAnswerWait &wait : engine->mdi.answers) {
        if (wait.awaiting) {
            advance(wait.remainingMs);
        }
    }
    for (auto &bus : engine->mdi.owed) {
        for (VnpBusOwedAnswer &owed : bus) {
            if (owed.open) {
                advance(owed.remainingMs);
                owed.open = owed.remainingMs > 0;
            }
        }
    }
}

void vnp_mdi_expire_answers(VnpEngine *engine)
{
    for (int32_t bus = 0; bus < VNP_BUS_ANSWER_KINDS; ++bus) {
        if (engine->mdi.answers[bus].awaiting && engine->mdi.answers[bus].remainingMs <= 0) {
            endWait(engine, bus, VNP_BUS_UNANSWERED);
        }
    }
}

int32_t vnp_mdi_answer_remaining(VnpEngine *engine)
{
    int32_t remaining = INT32_MAX;
    for (const VnpBusAnswerWait &wait : engine->mdi.answers) {
        if (wait.awaiting) {
            remaining = std::min(remaining, wait.remainingMs);
        }
    }
    return remaining;
}

void vnp_mdi_end_answers(VnpEngine *engine, int32_t end)
{
    for (int32_t bus = 0; bus < VNP_BUS_ANSWER_KINDS; ++bus) {
        for (VnpBusOwedAnswer &owed : engine->mdi.owed[bus]) {
            owed.open = false;
        }
        if (engine->mdi.answers[bus].awaiting) {
            engine->mdi.answers[bus].awaiting = false;
            tell(engine, bus, end);
        }
    }
}

const VnsmState vnp_mdi_can_open_states[] = VNP_REQUEST_JOB_STATES(canOpen, 1000);
const VnsmState vnp_mdi_can_frame_send_states[] = VNP_REQUEST_JOB_STATES(canFrameSend, 1000);
const VnsmState vnp_mdi_can_bitrate_states[] = VNP_REQUEST_JOB_STATES(canBitrate, 1000);
const VnsmState vnp_mdi_can_close_states[] = VNP_REQUEST_JOB_STATES(canClose, 1000);
const VnsmState vnp_mdi_can_set_param_states[] = VNP_REQUEST_JOB_STATES(canSetParam, 1000);
const VnsmState vnp_mdi_most_open_states[] = VNP_REQUEST_JOB_STATES(mostOpen, 1000);
const VnsmState vnp_mdi_most_msg_send_states[] = VNP_REQUEST_JOB_STATES(mostMsgSend, 1000);
const VnsmState vnp_mdi_most_query_states[] = VNP_REQUEST_JOB_STATES(mostQuery, 1000);
const VnsmState vnp_mdi_most_mode_states[] = VNP_REQUEST_JOB_STATES(mostMode, 1000);
const VnsmState vnp_mdi_most_close_states[] = VNP_REQUEST_JOB_STATES(mostClose, 1000);
const VnsmState vnp_mdi_uds_msg_send_states[] = VNP_REQUEST_JOB_STATES(udsMsgSend, 1000);
const VnsmState vnp_mdi_a2b_open_states[] = VNP_REQUEST_JOB_STATES(a2bOpen, 1000);
const VnsmState vnp_mdi_a2b_msg_send_states[] = VNP_REQUEST_JOB_STATES(a2bMsgSend, 1000);
const VnsmState vnp_mdi_a2b_query_states[] = VNP_REQUEST_JOB_STATES(a2bQuery, 1000);
const VnsmState vnp_mdi_a2b_i2c_states[] = VNP_REQUEST_JOB_STATES(a2bI2c, 1000);
const VnsmState vnp_mdi_a2b_descriptor_states[] = VNP_REQUEST_JOB_STATES(a2bDescriptor, 1000);
const VnsmState vnp_mdi_a2b_set_param_states[] = VNP_REQUEST_JOB_STATES(a2bSetParam, 1000);
const VnsmState vnp_mdi_a2b_close_states[] = VNP_REQUEST_JOB_STATES(a2bClose, 1000);
