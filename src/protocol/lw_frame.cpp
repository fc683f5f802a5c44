/*
 * Turns loader replies from a byte stream into decoded records and packs loader requests for
 * sending. Two tables drive it: one gives each reply code its payload length and decoder, the
 * other each request code its packer. To send, a builder clears the engine's single request record
 * and fills in the values, then lw_send lays out the bytes and passes them to vnp_send; starting
 * another request overwrites the one before. To receive, call lw_reset once, then lw_parse with
 * chunks of whatever size arrives.
 */
#include "protocol/lw_frame.h"

#include "protocol/vnp_engine.h"

#include <algorithm>
#include <cstring>

namespace {

// Negative, so it cannot be confused with a fixed length, not even the 0 of the reset reply.
constexpr int32_t UNTIL_ZERO = -1;

struct ReplyEntry
{
    uint8_t code;
    int32_t payload; // fixed payload length, or UNTIL_ZERO
    void (*decode)(LwReply *reply);
};

// The bytes 4C 57 4F 4B give 0x4B4F574C. Each byte is widened before its shift, so a top byte of
// 0x80 or more never lands in the sign bit of an int.
uint32_t readLe32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Decoders write only their own fields; the others keep what earlier replies left there, so a
// reader must go by the code.
void decodeAnswer(LwReply *r)
{
    r->answer = readLe32(r->bytes + 1);
}

// Byte 1 is not used; the product id, then major, minor and patch.
void decodeVersion(LwReply *r)
{
    r->productId = static_cast<uint16_t>(r->bytes[2] | r->bytes[3] << 8);
    r->major = r->bytes[4];
    r->minor = r->bytes[5];
    r->patch = r->bytes[6];
}

void decodeStatus(LwReply *r)
{
    // The signed cast makes failures negative: 0xFF becomes -1.
    r->status = static_cast<int8_t>(r->bytes[1]);
}

// Lets deliver call the decoder without a null check.
void decodeNothing(LwReply *) {}

void decodeText(LwReply *r)
{
    // The length counts the code byte, so the text is one shorter. A full record of 68 bytes holds
    // 67 characters, of which 31 are kept.
    const int32_t n = std::clamp<int32_t>(r->length - 1, 0, LW_REPLY_TEXT_SIZE - 1);
    std::memcpy(r->text, r->bytes + 1, static_cast<size_t>(n));
    r->text[n] = '\0';
}

// Payload lengths leave out the code byte: a version reply of 6 is complete at 7 stored bytes.
const ReplyEntry replies[] = {
    {LW_REPLY_HANDSHAKE, 4, &decodeAnswer},    {LW_REPLY_VERSION, 6, &decodeVersion},
    {LW_REPLY_RESTART, 1, &decodeStatus},      {LW_REPLY_ERASE, 1, &decodeStatus},
    {LW_REPLY_PROGRAM, 1, &decodeStatus},      {LW_REPLY_VERIFY, 1, &decodeStatus},
    {LW_REPLY_FINAL, 1, &decodeStatus},        {LW_REPLY_RESET, 0, &decodeNothing},
    {LW_REPLY_DEBUG, UNTIL_ZERO, &decodeText},
};
constexpr int32_t REPLY_COUNT = sizeof replies / sizeof replies[0];

int32_t findReply(uint8_t code)
{
    for (int32_t i = 0; i < REPLY_COUNT; ++i) {
        if (replies[i].code == code) {
            return i;
        }
    }
    return -1;
}

// Completes the reply in progress. The state goes back to 0 before the callback runs, so the
// parser is already waiting for the next code by then.
void deliver(LwParser *p, LwDeliverFn callback)
{
    LwReply *r = &p->reply;
    r->length = p->count;
    replies[p->entry].decode(r);
    p->state = 0;
    if (callback) {
        callback(p->context, r);
    }
}

// A packer fills the bytes after the code from the value fields and sets the final length.
struct RequestEntry
{
    uint8_t code;
    void (*pack)(LwRequest *request);
};

void packSync(LwRequest *r)
{
    std::memset(r->bytes + 1, 0, LW_SYNC_LENGTH - 1);
    r->length = LW_SYNC_LENGTH;
}

// Low byte first: 0x12345678 is stored as 78 56 34 12.
void writeLe32(uint8_t *p, uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// Code and one 32-bit value: handshake, erase, finalise.
void packValue(LwRequest *r)
{
    writeLe32(r->bytes + 1, r->value);
    r->length = 5;
}

void packCodeOnly(LwRequest *r)
{
    r->length = 1;
}

void packProgram(LwRequest *r)
{
    r->bytes[1] = static_cast<uint8_t>(r->block);
    r->bytes[2] = static_cast<uint8_t>(r->block >> 8);
    // Always copies the whole block; a short piece is padded because the builder started from
    // zeroed data.
    std::memcpy(r->bytes + 3, r->data, LW_BLOCK_SIZE);
    r->length = 3 + LW_BLOCK_SIZE;
}

void packVerify(LwRequest *r)
{
    // The CRC takes bytes 1 to 4 and the image size bytes 5 to 8.
    writeLe32(r->bytes + 1, r->value);
    writeLe32(r->bytes + 5, r->value2);
    r->length = 9;
}

// The text never runs past its area: the scan stops after 31 characters,
// and the zero that ends the request is written here.
void packDebug(LwRequest *r)
{
    // For "boot" n is 4 and the length 6: code, four characters, zero.
    const size_t n = strnlen(r->text, LW_REQUEST_TEXT_SIZE - 1);
    std::memcpy(r->bytes + 1, r->text, n);
    r->bytes[1 + n] = 0;
    r->length = static_cast<int32_t>(2 + n);
}

const RequestEntry requests[] = {
    {LW_REQ_SYNC, &packSync},        {LW_REQ_HANDSHAKE, &packValue}, {LW_REQ_VERSION, &packCodeOnly},
    {LW_REQ_RESTART, &packCodeOnly}, {LW_REQ_ERASE, &packValue},     {LW_REQ_PROGRAM, &packProgram},
    {LW_REQ_VERIFY, &packVerify},    {LW_REQ_FINAL, &packValue},     {LW_REQ_RESET, &packCodeOnly},
    {LW_REQ_DEBUG, &packDebug},
};

// The packers do no bounds checks, so the longest layouts must be proved to fit here; the program
// request fills the area exactly, 3 + 64 = 67.
static_assert(3 + LW_BLOCK_SIZE <= LW_MAX_REQUEST);
static_assert(1 + LW_REQUEST_TEXT_SIZE <= LW_MAX_REQUEST);

// Every request starts from an empty value area, so nothing of the previous
// request is ever sent again.
LwRequest *beginRequest(VnpEngine *engine, uint8_t code)
{
    LwRequest *r = &engine->lw.request;
    *r = LwRequest{};
    r->code = code;
    r->bytes[0] = code;
    // A length of 1 is enough for lw_send to accept the record; the packer then sets the real one.
    r->length = 1;
    return r;
}

} // namespace

// Must run before the first parse, and also abandons a half-collected reply. The entry needs no
// reset, as it is read only in state 1, which is entered after setting it.
void lw_reset(LwParser *parser, void *context)
{
    parser->state = 0;
    parser->count = 0;
    parser->context = context;
}

void lw_parse(LwParser *p, const uint8_t *bytes, int32_t count, LwDeliverFn callback)
{
    if (!p || !bytes) {
        return;
    }
    for (int32_t i = 0; i < count; ++i) {
        const uint8_t b = bytes[i];
        if (p->state == 0) {
            const int32_t entry = findReply(b);
            if (entry < 0) {
                continue;
            }
            p->entry = entry;
            p->reply.code = b;
            p->reply.bytes[0] = b;
            p->count = 1;
            p->state = 1;
            // A reply without payload is complete with its code byte, so it is delivered now
            // instead of waiting for another byte.
            if (replies[entry].payload == 0) {
                deliver(p, callback);
            }
            continue;
        }
        // A reply that outgrows the record (only debug text can) is cut here.
        if (p->count >= LW_MAX_REPLY) {
            deliver(p, callback);
            continue;
        }
        const ReplyEntry &entry = replies[p->entry];
        // The closing zero is not stored, so an empty debug text is delivered with length 1.
        if (entry.payload == UNTIL_ZERO && b == 0) {
            deliver(p, callback);
            continue;
        }
        p->reply.bytes[p->count++] = b;
        // The extra 1 is the code byte: a status reply with payload 1 is done at a count of 2.
        if (entry.payload != UNTIL_ZERO && p->count >= entry.payload + 1) {
            deliver(p, callback);
        }
    }
}

LwRequest *lw_request_sync(VnpEngine *engine)
{
    return beginRequest(engine, LW_REQ_SYNC);
}

LwRequest *lw_request_handshake(VnpEngine *engine, uint32_t value)
{
    LwRequest *r = beginRequest(engine, LW_REQ_HANDSHAKE);
    r->value = value;
    return r;
}

LwRequest *lw_request_version(VnpEngine *engine)
{
    return beginRequest(engine, LW_REQ_VERSION);
}

LwRequest *lw_request_restart(VnpEngine *engine)
{
    return beginRequest(engine, LW_REQ_RESTART);
}

LwRequest *lw_request_erase(VnpEngine *engine, uint32_t imageSize)
{
    LwRequest *r = beginRequest(engine, LW_REQ_ERASE);
    r->value = imageSize;
    return r;
}

LwRequest *lw_request_program(VnpEngine *engine, uint16_t block, const uint8_t *piece, uint32_t length)
{
    LwRequest *r = beginRequest(engine, LW_REQ_PROGRAM);
    r->block = block;
    // Without a piece the block goes out as 64 zero bytes.
    if (piece) {
        std::memcpy(r->data, piece, std::min<uint32_t>(length, LW_BLOCK_SIZE));
    }
    return r;
}

LwRequest *lw_request_verify(VnpEngine *engine, uint32_t crc, uint32_t imageSize)
{
    LwRequest *r = beginRequest(engine, LW_REQ_VERIFY);
    r->value = crc;
    r->value2 = imageSize;
    return r;
}

LwRequest *lw_request_final(VnpEngine *engine, uint32_t value)
{
    LwRequest *r = beginRequest(engine, LW_REQ_FINAL);
    r->value = value;
    return r;
}

LwRequest *lw_request_reset(VnpEngine *engine)
{
    return beginRequest(engine, LW_REQ_RESET);
}

LwRequest *lw_request_debug(VnpEngine *engine, const char *text, int32_t maxLength)
{
    LwRequest *r = beginRequest(engine, LW_REQ_DEBUG);
    if (text && maxLength > 0) {
        // Maximum lengths of 0 or less are ruled out above, since the cast would turn a negative
        // one into a huge bound. Copying at most 31 characters into the zeroed area keeps the text
        // terminated.
        const size_t bound = std::min<size_t>(static_cast<size_t>(maxLength), LW_REQUEST_TEXT_SIZE - 1);
        std::memcpy(r->text, text, strnlen(text, bound));
    }
    return r;
}

// Packs from the code and value fields as they stand at the call, so fields changed after the
// builder still count, and a record can be sent again.
int lw_send(VnpEngine *engine, LwRequest *request)
{
    if (!request || request->length < 1) {
        return 0;
    }
    for (const RequestEntry &entry : requests) {
        if (entry.code == request->code) {
            // The code field decides the byte sent, whatever the byte area held.
            request->bytes[0] = request->code;
            entry.pack(request);
            vnp_send(engine, request->bytes, request->length);
            return 1;
        }
    }
    return 0;
}
