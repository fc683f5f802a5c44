/*
 * Builds and reads WIZARD frames. Received bytes pass through a state machine whose progress is
 * kept in WizardParser, so a frame may be split anywhere between calls, and a message goes to the
 * callback when its checksum matches. In the other direction a request builder fills the engine's
 * one request record, and wizard_send encodes a message into the engine's output buffer and hands
 * it to vnp_send. The builders share that record, so a request has to be sent or copied before the
 * next is built.
 */
#include "protocol/wizard_frame.h"

#include "protocol/vnp_engine.h"

#include <cstring>
#include <initializer_list>

namespace {

constexpr uint8_t START1 = 0xFF;
constexpr uint8_t START2 = 0x55;
constexpr uint16_t CMD_SETTINGS = 0x0180;
constexpr uint16_t CMD_SWITCH_MDI = 0x0181;

enum ParserState : int32_t {
    WaitStart,
    WaitSecond,
    Length,
    LongHigh,
    LongLow,
    Type,
    CommandHigh,
    CommandLow,
    Payload,
    Checksum,
};

// Overwrites the shared record in place. Bytes of an earlier payload may remain past the new
// length, but wizard_encode copies only length bytes. The list must fit WIZARD_MAX_PAYLOAD.
WizardMessage *request(VnpEngine *engine, uint16_t command, std::initializer_list<uint8_t> payload)
{
    WizardMessage *r = &engine->wizard.request;
    r->type = WIZARD_TYPE_REQUEST;
    r->command = command;
    r->length = 0;
    for (const uint8_t b : payload) {
        r->payload[r->length++] = b;
    }
    return r;
}

bool isReply(const WizardMessage *m)
{
    return m && m->type == WIZARD_TYPE_REPLY && m->command == WIZARD_CMD_REPLY;
}

void deliver(WizardParser *p, WizardDeliverFn callback)
{
    if (callback) {
        callback(p->context, &p->message);
    }
}

} // namespace

// Checksum, length and message are left as they are, since a frame writes them before they are
// read.
void wizard_reset(WizardParser *parser, VnpEngine *engine, void *context)
{
    parser->engine = engine;
    parser->context = context;
    parser->state = WaitStart;
    parser->index = 0;
}

void wizard_parse(WizardParser *p, const uint8_t *bytes, int32_t count, WizardDeliverFn callback)
{
    if (!p || !bytes) {
        return;
    }
    WizardMessage &m = p->message;
    for (int32_t i = 0; i < count; ++i) {
        const uint8_t b = bytes[i];
        if (p->engine) {
            vnp_log(p->engine, "wizardmessage", "state %d", p->state);
        }
        switch (p->state) {
        case WaitStart:
            if (b == START1) {
                p->state = WaitSecond;
            }
            break;
        case WaitSecond:
            if (b == START2) {
                // Counts down from 0x100 so that the low byte left at the end is the two's
                // complement of the sum. The bytes 05 04 01 80 03 01 add up to 0x8E, and 0x100 -
                // 0x8E leaves 0x72, the checksum byte expected.
                p->checksum = 0x100;
                m.length = 0;
                p->index = 0;
                p->state = Length;
            }
            break;
        case Length:
            p->checksum = static_cast<uint16_t>(p->checksum - b);
            if (b == 0) {
                p->state = LongHigh;
            } else {
                p->length = b;
                p->state = Type;
            }
            break;
        case LongHigh:
            p->checksum = static_cast<uint16_t>(p->checksum - b);
            p->length = static_cast<uint16_t>(b << 8);
            p->state = LongLow;
            break;
        case LongLow:
            p->checksum = static_cast<uint16_t>(p->checksum - b);
            p->length = static_cast<uint16_t>(p->length + b);
            // Type and command take at least two bytes. A one-byte length of 1 is caught later, in
            // Type or CommandLow.
            p->state = p->length >= 2 ? Type : WaitStart;
            break;
        case Type:
            p->checksum = static_cast<uint16_t>(p->checksum - b);
            m.type = b;
            m.command = 0;
            if (b == WIZARD_TYPE_REQUEST) {
                p->state = p->length >= 3 ? CommandHigh : WaitStart;
            } else {
                p->state = CommandLow;
            }
            break;
        case CommandHigh:
            p->checksum = static_cast<uint16_t>(p->checksum - b);
            m.command = static_cast<uint16_t>(b << 8);
            p->state = CommandLow;
            break;
        case CommandLow: {
            p->checksum = static_cast<uint16_t>(p->checksum - b);
            m.command = static_cast<uint16_t>(m.command + b);
            // A one-byte length leaves no room for the command: such a frame
            // has a negative payload and is dropped like an oversized one.
            const int32_t payload = p->length - (m.type == WIZARD_TYPE_REQUEST ? 3 : 2);
            if (payload < 0 || payload > WIZARD_MAX_PAYLOAD) {
                p->state = WaitStart;
            } else {
                // The payload is now known to fit, which keeps index inside the array in the
                // Payload state. An empty payload has to skip that state, or the checksum byte
                // would be stored as data.
                m.length = static_cast<uint16_t>(payload);
                p->state = payload == 0 ? Checksum : Payload;
            }
            break;
        }
        case Payload:
            p->checksum = static_cast<uint16_t>(p->checksum - b);
            m.payload[p->index++] = b;
            if (p->index >= m.length) {
                p->state = Checksum;
            }
            break;
        case Checksum:
            if (b == static_cast<uint8_t>(p->checksum)) {
                deliver(p, callback);
            }
            p->state = WaitStart;
            break;
        default:
            p->state = WaitStart;
            break;
        }
    }
}

int32_t wizard_encode(const WizardMessage *m, uint8_t *out)
{
    if (!m || !out || m->length > WIZARD_MAX_PAYLOAD) {
        return 0;
    }
    const bool longCommand = m->type == WIZARD_TYPE_REQUEST;
    // At most 1 + 2 + 1024 = 1027, or 0x0403, which goes out as 00 04 03. The leading 00 marks the
    // long form; a short length is never 0 because total is at least 2.
    const int32_t total = 1 + (longCommand ? 2 : 1) + m->length;
    int32_t n = 0;
    out[n++] = START1;
    out[n++] = START2;
    // The sum starts at the length field, just as the parser starts counting after 0x55.
    const int32_t summed = n;
    if (total > 255) {
        out[n++] = 0;
        out[n++] = static_cast<uint8_t>(total >> 8);
        out[n++] = static_cast<uint8_t>(total);
    } else {
        out[n++] = static_cast<uint8_t>(total);
    }
    out[n++] = m->type;
    if (longCommand) {
        out[n++] = static_cast<uint8_t>(m->command >> 8);
    }
    out[n++] = static_cast<uint8_t>(m->command);
    std::memcpy(out + n, m->payload, m->length);
    n += m->length;
    uint8_t sum = 0;
    for (int32_t i = summed; i < n; ++i) {
        sum = static_cast<uint8_t>(sum + out[i]);
    }
    out[n++] = static_cast<uint8_t>(-sum);
    return n;
}

// The engine's output buffer must hold WIZARD_MAX_FRAME bytes and is overwritten by each send. A
// result of 1 means the frame was handed to vnp_send, 0 that the request could not be encoded.
int wizard_send(VnpEngine *engine, const WizardMessage *request)
{
    const int32_t n = wizard_encode(request, engine->wizard.output);
    if (n == 0) {
        return 0;
    }
    vnp_send(engine, engine->wizard.output, n);
    return 1;
}

WizardMessage *wizard_request_config(VnpEngine *engine)
{
    return request(engine, CMD_SETTINGS, {0x03, 0x01});
}

WizardMessage *wizard_request_app_version(VnpEngine *engine)
{
    return request(engine, CMD_SETTINGS, {0x05, 0x01});
}

WizardMessage *wizard_request_boot_version(VnpEngine *engine)
{
    return request(engine, CMD_SETTINGS, {0x06, 0x01});
}

WizardMessage *wizard_request_third_version(VnpEngine *engine)
{
    return request(engine, CMD_SETTINGS, {0x07, 0x01});
}

WizardMessage *wizard_request_boots(VnpEngine *engine, bool flag)
{
    return request(engine, CMD_SETTINGS, {static_cast<uint8_t>(flag ? 0x01 : 0x08)});
}

WizardMessage *wizard_request_switch_mdi(VnpEngine *engine)
{
    return request(engine, CMD_SWITCH_MDI, {0x00});
}

bool wizard_is_version_reply(const WizardMessage *m)
{
    // The length test comes before the payload is read and lets callers use payload[1] to
    // payload[3] after a true result.
    return isReply(m) && m->length >= 4 && m->payload[0] == 3;
}

bool wizard_is_switch_ack(const WizardMessage *m)
{
    return isReply(m) && m->length == 1;
}
