/*
 * Parses received bytes into checksummed frames, and builds, encodes and sends requests of the
 * same form. On the way in, mdi_parse keeps its progress in the message, so a frame may be split
 * across calls, and hands each good frame to a callback that takes the values out with the mdi_get
 * functions. On the way out, mdi_begin claims the engine's single request, the mdi_put functions
 * append to it, and mdi_send encodes it into the engine's output area for vnp_send. Call mdi_reset
 * before the first parse.
 */
#include "protocol/mdi_frame.h"

#include "protocol/vnp_engine.h"

#include <algorithm>
#include <cstring>

namespace {

// WaitStart has no case of its own in mdi_parse: the default branch handles it, so an unexpected
// state value also falls back to searching for a start byte.
enum ParserState : int32_t {
    WaitStart = 0,
    LengthHigh = 1,
    LengthLow = 2,
    CommandHigh = 3,
    CommandLow = 4,
    Payload = 5,
    Checksum = 6,
};

// Bounds the length by the payload array and treats a position outside it as nothing left, so the
// readers refuse instead of indexing out of range.
int32_t bytesLeft(const MdiMessage *m)
{
    const int32_t length = std::min<int32_t>(m->length, MDI_MAX_PAYLOAD);
    if (m->readPos < 0 || m->readPos >= length) {
        return 0;
    }
    return length - m->readPos;
}

// The length only grows, so writing again at an earlier position does not cut off the bytes after
// it.
void raiseLength(MdiRequest *r)
{
    if (r->writePos > r->length) {
        r->length = static_cast<uint16_t>(r->writePos);
    }
}

// At position 4093 two bytes still fit (4095); at 4094 they do not.
bool canWrite(const MdiRequest *r, int32_t count)
{
    return r->writePos >= 0 && r->writePos + count <= MDI_MAX_REQUEST_PAYLOAD;
}

} // namespace

// The other parser fields are set as a frame comes in, so only the state has to be cleared.
void mdi_reset(MdiMessage *message, void *context)
{
    message->state = WaitStart;
    message->context = context;
}

bool mdi_parse(MdiMessage *m, const uint8_t *bytes, int32_t count, MdiDeliverFn deliver)
{
    if (!m || !bytes || count <= 0) {
        return false;
    }
    bool delivered = false;
    const uint8_t *p = bytes;
    const uint8_t *const end = bytes + count;
    while (p < end) {
        switch (m->state) {
        case LengthHigh: {
            const uint8_t b = *p;
            m->length = static_cast<uint16_t>(b << 8);
            // A high byte of 0x10 (4096) may still be valid; 0x11 (4352) cannot be.
            if (m->length > MDI_MAX_PAYLOAD) {
                // Too long to be a frame: the byte may start the next one.
                m->state = WaitStart;
                continue;
            }
            m->checksum = static_cast<uint16_t>(m->checksum - b);
            m->state = LengthLow;
            ++p;
            break;
        }
        case LengthLow: {
            const uint8_t b = *p;
            // Catches 0x10 followed by a nonzero low byte. The byte is not consumed, so the start
            // search looks at it again.
            if (m->length + b > MDI_MAX_PAYLOAD) {
                m->state = WaitStart;
                continue;
            }
            m->length = static_cast<uint16_t>(m->length + b);
            m->checksum = static_cast<uint16_t>(m->checksum - b);
            m->command = 0;
            m->state = CommandHigh;
            ++p;
            break;
        }
        case CommandHigh:
            m->command = static_cast<uint16_t>(*p << 8);
            m->checksum = static_cast<uint16_t>(m->checksum - *p);
            m->state = CommandLow;
            ++p;
            break;
        case CommandLow:
            m->command = static_cast<uint16_t>(m->command + *p);
            m->checksum = static_cast<uint16_t>(m->checksum - *p);
            // While the payload arrives the read position serves as the fill position; it is
            // rewound before delivery.
            m->readPos = 0;
            m->state = m->length == 0 ? Checksum : Payload;
            ++p;
            break;
        case Payload: {
            // Copy the whole run of payload bytes at hand in one go.
            const int32_t want = std::min<int32_t>(m->length, MDI_MAX_PAYLOAD) - m->readPos;
            // Takes what is missing or what is at hand, whichever is less. A 100-byte payload
            // arriving as 60 and 40 bytes stays in this state after the first call and resumes at
            // position 60.
            const int32_t n = std::min<int32_t>(want, static_cast<int32_t>(end - p));
            std::memcpy(m->payload + m->readPos, p, static_cast<size_t>(n));
            uint32_t sum = 0;
            for (int32_t i = 0; i < n; ++i) {
                sum += p[i];
            }
            m->checksum = static_cast<uint16_t>(m->checksum - sum);
            m->readPos += n;
            p += n;
            if (m->readPos >= m->length) {
                m->state = Checksum;
            }
            break;
        }
        case Checksum: {
            // Only the low byte counts; the upper bits of the running value are left over from the
            // subtractions.
            const bool good = *p == static_cast<uint8_t>(m->checksum);
            ++p;
            // Set before the callback, so the parser is already looking for the next frame when
            // the callback runs.
            m->state = WaitStart;
            if (good) {
                m->readPos = 0;
                delivered = true;
                if (deliver) {
                    deliver(m->context, m);
                }
            }
            break;
        }
        default: {
            // Skips everything before the next start byte. 0xAA within a frame has no special
            // meaning, because the other states go by position.
            const void *start = std::memchr(p, MDI_START, static_cast<size_t>(end - p));
            if (!start) {
                p = end;
                break;
            }
            p = static_cast<const uint8_t *>(start) + 1;
            // Each later byte is subtracted from this, leaving the expected checksum in the low
            // byte. For AA 00 01 00 05 07 the sum is 0x0D, so F3 must follow.
            m->checksum = 0x100;
            m->length = 0;
            m->state = LengthHigh;
            break;
        }
        }
    }
    return delivered;
}

// Old payload bytes stay in the buffer but are not sent, since the length restarts at 0. There is
// one request per engine, so a new one replaces the last.
MdiRequest *mdi_begin(VnpEngine *engine, uint16_t command)
{
    MdiRequest *r = &engine->mdi.request;
    r->command = command;
    r->length = 0;
    r->writePos = 0;
    return r;
}

int mdi_put_u8(MdiRequest *r, uint8_t value)
{
    if (!canWrite(r, 1)) {
        return 0;
    }
    r->payload[r->writePos++] = value;
    raiseLength(r);
    return 1;
}

int mdi_put_u16(MdiRequest *r, uint16_t value)
{
    if (!canWrite(r, 2)) {
        return 0;
    }
    r->payload[r->writePos++] = static_cast<uint8_t>(value >> 8);
    r->payload[r->writePos++] = static_cast<uint8_t>(value);
    raiseLength(r);
    return 1;
}

int mdi_put_u32(MdiRequest *r, uint32_t value)
{
    if (!canWrite(r, 4)) {
        return 0;
    }
    // High byte first: 0x12345678 is written as 12 34 56 78.
    for (int shift = 24; shift >= 0; shift -= 8) {
        r->payload[r->writePos++] = static_cast<uint8_t>(value >> shift);
    }
    raiseLength(r);
    return 1;
}

int mdi_put_string(MdiRequest *r, const char *text, int32_t size)
{
    // Room is checked for the full size even if the text is shorter: "ab" with size 10 needs 10
    // free bytes but uses 3.
    if (!text || size <= 0 || !canWrite(r, size)) {
        return 0;
    }
    const size_t n = strnlen(text, static_cast<size_t>(size - 1));
    std::memcpy(r->payload + r->writePos, text, n);
    r->writePos += static_cast<int32_t>(n);
    r->payload[r->writePos++] = 0;
    raiseLength(r);
    return 1;
}

// Each byte is checked by itself, so with one byte of room the high byte is written and the low
// one dropped.
int mdi_put_u16_bytes(MdiRequest *r, uint16_t value)
{
    mdi_put_u8(r, static_cast<uint8_t>(value >> 8));
    mdi_put_u8(r, static_cast<uint8_t>(value));
    return 1;
}

int mdi_put_float(MdiRequest *r, float value)
{
    // Sends the bit pattern, not a converted number: 1.0f goes out as 3F 80 00 00.
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    mdi_put_u16(r, static_cast<uint16_t>(bits >> 16));
    mdi_put_u16(r, static_cast<uint16_t>(bits));
    return 1;
}

int mdi_put_u64(MdiRequest *r, uint64_t value)
{
    // With room for 4 to 7 bytes only the high half is written.
    mdi_put_u32(r, static_cast<uint32_t>(value >> 32));
    mdi_put_u32(r, static_cast<uint32_t>(value));
    return 1;
}

int mdi_put_double(MdiRequest *r, double value)
{
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return mdi_put_u64(r, bits);
}

int32_t mdi_encode(const MdiRequest *r, uint8_t *out, int32_t capacity)
{
    const int32_t n = std::min<int32_t>(r->length, MDI_MAX_PAYLOAD);
    if (capacity < n + MDI_FRAME_OVERHEAD) {
        return 0;
    }
    out[0] = MDI_START;
    out[1] = static_cast<uint8_t>(n >> 8);
    out[2] = static_cast<uint8_t>(n);
    out[3] = static_cast<uint8_t>(r->command >> 8);
    out[4] = static_cast<uint8_t>(r->command);
    std::memcpy(out + 5, r->payload, static_cast<size_t>(n));
    uint32_t sum = 0;
    // The sum starts at byte 1, as the start byte is not covered by the checksum.
    for (int32_t i = 1; i < n + 5; ++i) {
        sum += out[i];
    }
    // When the low byte of the sum is 0 the result is 0x100, which the cast turns into 0.
    out[n + 5] = static_cast<uint8_t>(0x100 - (sum & 0xFF));
    return n + MDI_FRAME_OVERHEAD;
}

int mdi_send(VnpEngine *engine, const MdiRequest *request)
{
    const int32_t n = mdi_encode(request, engine->mdi.output, sizeof engine->mdi.output);
    // Recorded before the bytes go out, so it already names this command while vnp_send runs.
    engine->mdi.sentCommand = request->command;
    vnp_send(engine, engine->mdi.output, n);
    return 1;
}

int mdi_get_u8(MdiMessage *m, uint8_t *out)
{
    if (bytesLeft(m) < 1) {
        return 0;
    }
    *out = m->payload[m->readPos++];
    return 1;
}

int mdi_get_u16(MdiMessage *m, uint16_t *out)
{
    // Both bytes are checked for before either is read, so a refused read does not move the
    // position.
    if (bytesLeft(m) < 2) {
        return 0;
    }
    const uint8_t *p = m->payload + m->readPos;
    *out = static_cast<uint16_t>(p[0] << 8 | p[1]);
    m->readPos += 2;
    return 1;
}

int mdi_get_u32(MdiMessage *m, uint32_t *out)
{
    if (bytesLeft(m) < 4) {
        return 0;
    }
    vnp_read_u32_be(m->payload + m->readPos, out);
    m->readPos += 4;
    return 1;
}

int mdi_get_i16(MdiMessage *m, int16_t *out)
{
    uint8_t high = 0;
    uint8_t low = 0;
    // A single remaining byte becomes the high one: 0x12 alone reads as 0x1200.
    mdi_get_u8(m, &high);
    mdi_get_u8(m, &low);
    *out = static_cast<int16_t>(static_cast<uint16_t>(high << 8 | low));
    return 1;
}

int mdi_get_float(MdiMessage *m, float *out)
{
    // With three bytes left the high half takes two, the low half stays 0 and one byte remains
    // unread.
    uint16_t high = 0;
    uint16_t low = 0;
    mdi_get_u16(m, &high);
    mdi_get_u16(m, &low);
    const uint32_t bits = static_cast<uint32_t>(high) << 16 | low;
    std::memcpy(out, &bits, sizeof bits);
    return 1;
}

int mdi_get_u64(MdiMessage *m, uint64_t *out)
{
    uint32_t high = 0;
    uint32_t low = 0;
    // With 4 to 7 bytes left only the high half is filled; with fewer, both stay 0 and the
    // position does not move.
    mdi_get_u32(m, &high);
    mdi_get_u32(m, &low);
    *out = static_cast<uint64_t>(high) << 32 | low;
    return 1;
}

int mdi_get_double(MdiMessage *m, double *out)
{
    uint64_t bits = 0;
    mdi_get_u64(m, &bits);
    std::memcpy(out, &bits, sizeof bits);
    return 1;
}

int mdi_get_string(MdiMessage *m, char *dest, int32_t size)
{
    if (size <= 0 || bytesLeft(m) == 0) {
        return 0;
    }
    int32_t n = 0;
    // If the size ends the loop, the rest stays unread for the next reader: "abcd" into size 4
    // gives "abc" and leaves the position at "d". Even a text that fits exactly leaves its zero
    // byte unread.
    while (n < size - 1 && bytesLeft(m) > 0) {
        const uint8_t c = m->payload[m->readPos++];
        if (c == 0) {
            break;
        }
        dest[n++] = static_cast<char>(c);
    }
    dest[n] = '\0';
    return 1;
}

// Right after delivery this is the whole payload length.
int32_t mdi_remaining(const MdiMessage *message)
{
    return message->length - message->readPos;
}
