// ZMODEM's frame coding: the checks, the escaping of the bytes sent, hex and
// binary headers and data subpackets, and what every part of the engine
// does to log, report and end a transfer.

#include "protocol/zmodem_internal.h"

#include "platform/termination_signals.h"

#include <unistd.h>
#include <zlib.h>

#include <cstdarg>
#include <cstring>

const uint8_t zmodem_abort_sequence[ZMODEM_ABORT_LENGTH] = {
    0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x08,
    0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08,
};

namespace zmodem_detail {

namespace {

const char *const eventNames[ZMODEM_EVT_COUNT] = {
    "FILETRANSFER_EVT_TX_STARTED",  "FILETRANSFER_EVT_TX_FINISHED", "FILETRANSFER_EVT_TX_ABORTED",
    "FILETRANSFER_EVT_TX_CANCELED", "FILETRANSFER_EVT_TX_STOPPED",  "FILETRANSFER_EVT_TX_TIMEOUT",
    "FILETRANSFER_EVT_TX_SIZE",     "FILETRANSFER_EVT_TX_DATE",     "FILETRANSFER_EVT_TX_POS",
    "FILETRANSFER_EVT_RX_STARTED",  "FILETRANSFER_EVT_RX_FINISHED", "FILETRANSFER_EVT_RX_ABORTED",
    "FILETRANSFER_EVT_RX_CANCELED", "FILETRANSFER_EVT_RX_STOPPED",  "FILETRANSFER_EVT_RX_SIZE",
    "FILETRANSFER_EVT_RX_DATE",     "FILETRANSFER_EVT_RX_POS",
};
// Eight bytes at a time: table k holds the check of a byte followed by k zero
// bytes, so the checks of the eight bytes (the running check folded into
// the first two) combine by XOR, without the byte-to-byte dependency of the
// plain loop. The data part of every subpacket goes through here.
constexpr std::array<std::array<uint16_t, 256>, 8> makeCrc16Slices()
{
    std::array<std::array<uint16_t, 256>, 8> slices{};
    slices[0] = makeCrc16Table();
    for (size_t k = 1; k < slices.size(); ++k) {
        for (uint32_t b = 0; b < 256; ++b) {
            const uint16_t previous = slices[k - 1][b];
            slices[k][b] = uint16_t((previous << 8) ^ slices[0][previous >> 8]);
        }
    }
    return slices;
}

constexpr std::array<std::array<uint16_t, 256>, 8> crc16Slices = makeCrc16Slices();

uint16_t crc16Bytes(uint16_t crc, const uint8_t *bytes, int32_t length)
{
    const auto &t = crc16Slices;
    int32_t i = 0;
    for (; i + 8 <= length; i += 8) {
        const uint8_t *d = bytes + i;
        crc = uint16_t(t[7][d[0] ^ (crc >> 8)] ^ t[6][d[1] ^ (crc & 0xFF)] ^ t[5][d[2]] ^ t[4][d[3]] ^
                       t[3][d[4]] ^ t[2][d[5]] ^ t[1][d[6]] ^ t[0][d[7]]);
    }
    for (; i < length; ++i) {
        crc = crc16Byte(crc, bytes[i]);
    }
    return crc;
}

// The byte that follows a ZDLE for a byte that must be escaped, or 0 when
// the byte goes as it is: the first table always, the second when the
// receiver asked for every control byte escaped.
constexpr std::array<uint8_t, 256> makeEscapes(bool controls)
{
    std::array<uint8_t, 256> table{};
    for (uint32_t b = 0; b < 256; ++b) {
        const bool always =
            b == ZDLE || b == 0x10 || b == 0x11 || b == 0x13 || b == 0x90 || b == 0x91 || b == 0x93;
        if (always || (controls && (b & 0x60) == 0)) {
            table[b] = uint8_t(b ^ 0x40);
        } else if (controls && b == 0x7F) {
            table[b] = ZRUB0;
        } else if (controls && b == 0xFF) {
            table[b] = ZRUB1;
        }
    }
    return table;
}

constexpr std::array<uint8_t, 256> plainEscapes = makeEscapes(false);
constexpr std::array<uint8_t, 256> controlEscapes = makeEscapes(true);
int32_t putEscaped(const ZmodemEngine *e, uint8_t *out, int32_t n, uint8_t b)
{
    const uint8_t escaped = (e->escapeControls ? controlEscapes : plainEscapes)[b];
    if (escaped) {
        out[n++] = ZDLE;
        out[n++] = escaped;
    } else {
        out[n++] = b;
    }
    return n;
}

// The check bytes of a binary header or a subpacket in the sender's check:
// CRC-32 low byte first, CRC-16 high byte first; the count written.
int32_t putCheck(const ZmodemEngine *e, uint8_t *out, int32_t n, uint32_t check)
{
    if (e->sendCrc32) {
        for (int k = 0; k < 4; ++k) {
            n = putEscaped(e, out, n, uint8_t(check >> (8 * k)));
        }
        return n;
    }
    n = putEscaped(e, out, n, uint8_t(check >> 8));
    return putEscaped(e, out, n, uint8_t(check));
}
} // namespace

void zlog(ZmodemEngine *e, const char *format, ...)
{
    if (!e->callbacks.log) {
        return;
    }
    va_list args;
    va_start(args, format);
    e->callbacks.log(e, e->user, format, args);
    va_end(args);
}

bool emit(ZmodemEngine *e, int32_t kind, int32_t value)
{
    const uint32_t generation = e->generation;
    zlog(e, " ZMD: %s", eventNames[kind]);
    if (e->callbacks.event) {
        e->callbacks.event(e, e->user, kind, value);
    }
    return e->generation == generation;
}

void sendRaw(ZmodemEngine *e, const uint8_t *bytes, int32_t length, int32_t dataFlag)
{
    if (e->callbacks.send) {
        e->callbacks.send(e->user, bytes, length, dataFlag);
    }
}

void sendAbort(ZmodemEngine *e)
{
    sendRaw(e, zmodem_abort_sequence, ZMODEM_ABORT_LENGTH, 0);
}

void positionBytes(uint32_t position, uint8_t data[4])
{
    data[0] = uint8_t(position);
    data[1] = uint8_t(position >> 8);
    data[2] = uint8_t(position >> 16);
    data[3] = uint8_t(position >> 24);
}

uint32_t positionOf(const uint8_t data[4])
{
    return data[0] | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 | uint32_t(data[3]) << 24;
}

void sendHexHeader(ZmodemEngine *e, uint8_t type, const uint8_t data[4])
{
    static constexpr char digits[] = "0123456789abcdef";
    uint8_t *out = e->out;
    int32_t n = 0;
    out[n++] = ZPAD;
    out[n++] = ZPAD;
    out[n++] = ZDLE;
    out[n++] = ZHEX;
    const uint8_t bytes[5] = {type, data[0], data[1], data[2], data[3]};
    const uint16_t crc = zmodem_crc16(0, bytes, 5);
    const uint8_t all[7] = {type, data[0], data[1], data[2], data[3], uint8_t(crc >> 8), uint8_t(crc)};
    for (uint8_t b : all) {
        out[n++] = uint8_t(digits[b >> 4]);
        out[n++] = uint8_t(digits[b & 0x0F]);
    }
    out[n++] = CR;
    out[n++] = LF_HIGH;
    if (type != ZACK && type != ZFIN) {
        out[n++] = XON;
    }
    sendRaw(e, out, n, 0);
}

void sendHexPosition(ZmodemEngine *e, uint8_t type, uint32_t position)
{
    uint8_t data[4];
    positionBytes(position, data);
    sendHexHeader(e, type, data);
}
void sendBinaryHeader(ZmodemEngine *e, uint8_t type, uint32_t position)
{
    uint8_t bytes[5] = {type};
    positionBytes(position, bytes + 1);
    const uint32_t check = e->sendCrc32 ? uint32_t(crc32(0, bytes, 5)) : zmodem_crc16(0, bytes, 5);
    uint8_t *out = e->out;
    int32_t n = 0;
    out[n++] = ZPAD;
    out[n++] = ZDLE;
    out[n++] = e->sendCrc32 ? ZBIN32 : ZBIN;
    for (uint8_t b : bytes) {
        n = putEscaped(e, out, n, b);
    }
    n = putCheck(e, out, n, check);
    sendRaw(e, out, n, 0);
}

void sendSubpacket(ZmodemEngine *e, const uint8_t *data, int32_t length, uint8_t end)
{
    uint8_t *out = e->out;
    int32_t n = 0;
    // Read once: the output bytes could otherwise alias the engine's flag.
    const std::array<uint8_t, 256> &escapes = e->escapeControls ? controlEscapes : plainEscapes;
    for (int32_t i = 0; i < length; ++i) {
        const uint8_t b = data[i];
        if (const uint8_t escaped = escapes[b]) {
            out[n++] = ZDLE;
            out[n++] = escaped;
        } else {
            out[n++] = b;
        }
    }
    uint32_t check = 0;
    if (e->sendCrc32) {
        check = uint32_t(crc32(crc32(0, data, uInt(length)), &end, 1));
    } else {
        check = crc16Byte(crc16Bytes(0, data, length), end);
    }
    out[n++] = ZDLE;
    out[n++] = end;
    n = putCheck(e, out, n, check);
    if (end == ZCRCW) {
        out[n++] = XON;
    }
    sendRaw(e, out, n, 1);
}

void closeFile(ZmodemEngine *e)
{
    if (e->file) {
        std::fclose(e->file);
        e->file = nullptr;
    }
    if (e->partPath[0]) {
        unlink(e->partPath);
        e->partPath[0] = 0;
    }
    vn::platform::releaseFileAtTermination(e->partHeld);
    e->partHeld = 0;
}

void resetParser(ZmodemParser &p)
{
    p.state = WaitPad;
    p.escapePending = false;
    p.hexHigh = false;
    p.headerCount = 0;
    p.length = 0;
    p.checkCount = 0;
}

void endTransfer(ZmodemEngine *e)
{
    closeFile(e);
    resetParser(e->parser);
    e->parser.dataUse = Skip;
    e->timerActive = false;
    e->awaitingAnswer = false;
    e->ended = true;
}

} // namespace zmodem_detail

uint16_t zmodem_crc16(uint16_t crc, const uint8_t *bytes, int32_t length)
{
    return zmodem_detail::crc16Bytes(crc, bytes, length);
}
