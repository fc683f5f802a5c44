#include "protocol/zmodem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

const uint8_t zmodem_abort_sequence[ZMODEM_ABORT_LENGTH] = {
    0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x08,
    0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08,
};

namespace {

constexpr uint8_t ZPAD = '*';
constexpr uint8_t ZDLE = 0x18;
constexpr uint8_t CAN = 0x18;
constexpr uint8_t XON = 0x11;
constexpr uint8_t XOFF = 0x13;
constexpr uint8_t CR = 0x0D;
constexpr uint8_t LF_HIGH = 0x8A;

// Header encodings.
constexpr uint8_t ZBIN = 'A';
constexpr uint8_t ZHEX = 'B';
constexpr uint8_t ZBIN32 = 'C';
constexpr uint8_t ZBINR32 = 'D'; // read like ZBIN

// Subpacket ends and the two escaped rubouts.
constexpr uint8_t ZCRCE = 'h'; // frame ends, no answer wanted
constexpr uint8_t ZCRCG = 'i'; // more data follows, no answer wanted
constexpr uint8_t ZCRCQ = 'j'; // more data follows, ZACK wanted
constexpr uint8_t ZCRCW = 'k'; // frame ends, ZACK wanted
constexpr uint8_t ZRUB0 = 'l'; // 0x7F
constexpr uint8_t ZRUB1 = 'm'; // 0xFF

// ZRINIT capabilities (ZF0, header byte 3).
constexpr uint8_t CANFDX = 0x01;
constexpr uint8_t CANOVIO = 0x02;
constexpr uint8_t CANFC32 = 0x20;
constexpr uint8_t ESCCTL = 0x40;
constexpr uint32_t RECEIVE_BUFFER = 0x2800;

constexpr int32_t CANCEL_RUN = 5;

enum ParserState : int32_t {
    WaitPad,
    Pad,
    Encoding,
    Header,
    HexCr,
    HexLf,
    Data,
    DataCheck,
};

// What the subpackets of the frame being read are for.
enum DataUse : int32_t {
    Skip,
    SkipWhileSending,
    FileInfo,
    Write,
};

const char *const frameNames[] = {
    "ZRQINIT", "ZRINIT", "ZSINIT", "ZACK", "ZFILE",      "ZSKIP",  "ZNAK", "ZABORT",   "ZFIN",     "ZRPOS",
    "ZDATA",   "ZEOF",   "ZFERR",  "ZCRC", "ZCHALLENGE", "ZCOMPL", "ZCAN", "ZFREECNT", "ZCOMMAND",
};

const char *const eventNames[ZMODEM_EVT_COUNT] = {
    "FILETRANSFER_EVT_TX_STARTED",  "FILETRANSFER_EVT_TX_FINISHED", "FILETRANSFER_EVT_TX_ABORTED",
    "FILETRANSFER_EVT_TX_CANCELED", "FILETRANSFER_EVT_TX_STOPPED",  "FILETRANSFER_EVT_TX_TIMEOUT",
    "FILETRANSFER_EVT_TX_SIZE",     "FILETRANSFER_EVT_TX_DATE",     "FILETRANSFER_EVT_TX_POS",
    "FILETRANSFER_EVT_RX_STARTED",  "FILETRANSFER_EVT_RX_FINISHED", "FILETRANSFER_EVT_RX_ABORTED",
    "FILETRANSFER_EVT_RX_CANCELED", "FILETRANSFER_EVT_RX_STOPPED",  "FILETRANSFER_EVT_RX_SIZE",
    "FILETRANSFER_EVT_RX_DATE",     "FILETRANSFER_EVT_RX_POS",
};

constexpr std::array<uint16_t, 256> makeCrc16Table()
{
    std::array<uint16_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n << 8;
        for (int k = 0; k < 8; ++k) {
            c = (c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1;
        }
        table[n] = uint16_t(c);
    }
    return table;
}

constexpr std::array<uint16_t, 256> crc16Table = makeCrc16Table();

inline uint16_t crc16Byte(uint16_t crc, uint8_t b)
{
    return uint16_t((crc << 8) ^ crc16Table[(crc >> 8) ^ b]);
}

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

void zlog(ZmodemEngine *e, const char *format, ...) __attribute__((format(printf, 2, 3)));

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

// Reports one event; false when the owner ended the transfer meanwhile, so
// that the caller touches nothing more.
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

// Closes the open file. A received file that was not kept is incomplete:
// its temporary file goes, and whatever stood under the target name stays.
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

// A transfer that failed: its file is closed (one being received goes), the
// timer stops and nothing more is read, so that whatever the line still
// brings finds nothing to act on until the owner resets the engine.
void endTransfer(ZmodemEngine *e)
{
    closeFile(e);
    resetParser(e->parser);
    e->parser.dataUse = Skip;
    e->timerActive = false;
    e->awaitingAnswer = false;
    e->ended = true;
}

// ---- sender ----

// A send that wants an answer: the timer repeats it until one comes.
void awaitAnswer(ZmodemEngine *e)
{
    ++e->retries;
    ++e->sendsWithoutProgress;
    e->awaitingAnswer = true;
    e->elapsedMs = 0;
}

// Clean single-block exchanges in a row after a rewind before the window
// widens again. On a line that damages most blocks, a wider window would
// put blocks behind each damaged one that reach the receiver at the wrong
// position, and a receiver counts each of those as one more error.
constexpr int32_t WINDOW_GROWTH_AFTER = 3;

// A header that moves the sender on: the window, narrowed to one block by a
// ZRPOS, doubles with each once a few have come back in a row, so that a
// single error on a long transfer costs a few exchanges and not the rest of
// the file at one block per exchange.
void goodAnswer(ZmodemEngine *e)
{
    if (e->goodCount < ZMODEM_WINDOW_MAX) {
        ++e->goodCount;
    }
    if (e->goodCount < WINDOW_GROWTH_AFTER) {
        return;
    }
    e->ackWindow = e->ackWindow * 2 < ZMODEM_WINDOW_MAX ? e->ackWindow * 2 : ZMODEM_WINDOW_MAX;
}

void sendRqinit(ZmodemEngine *e)
{
    static constexpr uint8_t zero[4] = {};
    e->ackWindow = ZMODEM_WINDOW_MAX;
    e->goodCount = 0;
    sendHexHeader(e, ZRQINIT, zero);
    awaitAnswer(e);
}

void sendFileHeader(ZmodemEngine *e, bool report)
{
    static constexpr uint8_t zero[4] = {};
    e->state = ZMODEM_TX_FILE_SENT;
    // The offer's subpacket is checked as its header is: a binary header
    // where the receiver reads CRC-32.
    if (e->sendCrc32) {
        sendBinaryHeader(e, ZFILE, 0);
    } else {
        sendHexHeader(e, ZFILE, zero);
    }
    char info[ZMODEM_NAME_MAX + 40];
    const int32_t nameLength = int32_t(std::strlen(e->remoteName));
    std::memcpy(info, e->remoteName, size_t(nameLength) + 1);
    const int32_t numbers = std::snprintf(info + nameLength + 1, sizeof info - size_t(nameLength) - 1,
                                          "%u %o", unsigned(e->fileSize), unsigned(e->fileTime));
    sendSubpacket(e, reinterpret_cast<const uint8_t *>(info), nameLength + 1 + numbers, ZCRCW);
    awaitAnswer(e);
    if (report && emit(e, ZMODEM_EVT_TX_SIZE, int32_t(e->fileSize))) {
        emit(e, ZMODEM_EVT_TX_DATE, int32_t(e->fileTime));
    }
}

void sendEof(ZmodemEngine *e)
{
    e->state = ZMODEM_TX_EOF_SENT;
    sendHexPosition(e, ZEOF, e->fileSize);
    awaitAnswer(e);
}

void sendFin(ZmodemEngine *e, bool report)
{
    static constexpr uint8_t zero[4] = {};
    e->state = ZMODEM_TX_FIN_SENT;
    sendHexHeader(e, ZFIN, zero);
    awaitAnswer(e);
    if (report) {
        emit(e, ZMODEM_EVT_TX_FINISHED, 0);
    }
}

// This side gives the transfer up: the peer is told, the owner too.
void abortSend(ZmodemEngine *e, const char *why)
{
    zlog(e, " ZMD: %s", why);
    sendAbort(e);
    endTransfer(e);
    emit(e, ZMODEM_EVT_TX_ABORTED, int32_t(e->offset));
}

// The receiver will not take the file: the session is closed with ZFIN, but
// the send has failed.
void refusedByReceiver(ZmodemEngine *e, const char *why)
{
    zlog(e, " ZMD: %s", why);
    sendFin(e, false);
    endTransfer(e);
    emit(e, ZMODEM_EVT_TX_ABORTED, int32_t(e->offset));
}

bool seekTo(ZmodemEngine *e, uint32_t position)
{
    if (fseeko(e->file, off_t(position), SEEK_SET) != 0) {
        return false;
    }
    e->filePosition = position;
    return true;
}

constexpr int32_t UNANSWERED_MAX = int32_t(sizeof(ZmodemEngine::unansweredStarts) / sizeof(uint32_t));

// The oldest blocks in flight have been answered.
void dropUnanswered(ZmodemEngine *e, int32_t count)
{
    count = count < e->blocksUnanswered ? count : e->blocksUnanswered;
    std::memmove(e->unansweredStarts, e->unansweredStarts + count,
                 size_t(e->blocksUnanswered - count) * sizeof(uint32_t));
    e->blocksUnanswered -= count;
}

void noteSent(ZmodemEngine *e, uint32_t start)
{
    if (e->blocksUnanswered == UNANSWERED_MAX) {
        dropUnanswered(e, 1);
    }
    e->unansweredStarts[e->blocksUnanswered++] = start;
}

// The data begins (again) at a position: nothing sent before counts.
void beginData(ZmodemEngine *e, uint32_t position)
{
    e->dataStart = position;
    e->sentEnd = position;
    std::memset(e->sentEnds, 0, e->sentEndsBytes);
}

// The bit of the grid point at a position from the data's start; false
// when the position is off the grid.
bool gridBit(const ZmodemEngine *e, uint32_t position, uint32_t *byte, uint8_t *mask)
{
    const uint32_t fromStart = position - e->dataStart;
    const uint32_t point = fromStart / uint32_t(ZMODEM_SPLIT_SIZE);
    *byte = point / 8;
    *mask = uint8_t(1u << point % 8);
    return position >= e->dataStart && fromStart % uint32_t(ZMODEM_SPLIT_SIZE) == 0 &&
           *byte < e->sentEndsBytes;
}

// A subpacket sent ends at a position.
void noteSentEnd(ZmodemEngine *e, uint32_t end)
{
    if (end > e->sentEnd) {
        e->sentEnd = end;
    }
    uint32_t byte = 0;
    uint8_t mask = 0;
    if (gridBit(e, end, &byte, &mask)) {
        e->sentEnds[byte] |= mask;
    }
}

// Sends blocks from the offset until one asks for an acknowledgement: the
// last block of the file, or the one that fills the window.
void sendData(ZmodemEngine *e)
{
    e->state = ZMODEM_TX_DATA;
    e->awaitingAnswer = false;
    for (;;) {
        if (e->filePosition != e->offset) {
            zlog(e, " ZMD: File Pos out of synch!");
            if (!seekTo(e, e->offset)) {
                abortSend(e, "File seek failed");
                return;
            }
        }
        const uint32_t remaining = e->fileSize - e->offset;
        const uint32_t wanted = remaining < uint32_t(ZMODEM_BLOCK_SIZE) ? remaining : ZMODEM_BLOCK_SIZE;
        const size_t count = std::fread(e->block, 1, wanted, e->file);
        e->filePosition += uint32_t(count);
        if (count != wanted) {
            // The file shrank or cannot be read: what was announced cannot
            // be delivered.
            abortSend(e, "File read failed");
            return;
        }
        e->blockStart = e->offset;
        e->offset += uint32_t(count);
        ++e->blocksSinceAck;
        noteSent(e, e->blockStart);
        const bool last = e->offset == e->fileSize || e->blocksSinceAck >= e->ackWindow;
        sendBinaryHeader(e, ZDATA, e->blockStart);
        // While the window holds one block (from a rewind until it widens
        // again) the block goes split; its subpackets but the last are
        // followed by more of the frame.
        const int32_t piece = e->ackWindow == 1 ? ZMODEM_SPLIT_SIZE : ZMODEM_BLOCK_SIZE;
        int32_t done = 0;
        for (;;) {
            const int32_t length = int32_t(count) - done < piece ? int32_t(count) - done : piece;
            const bool blockEnds = done + length == int32_t(count);
            sendSubpacket(e, e->block + done, length, !blockEnds ? ZCRCG : last ? ZCRCW : ZCRCE);
            done += length;
            noteSentEnd(e, e->blockStart + uint32_t(done));
            if (blockEnds) {
                break;
            }
        }
        if (last) {
            awaitAnswer(e);
        } else {
            e->retries = 0;
        }
        if (!emit(e, ZMODEM_EVT_TX_POS, int32_t(e->offset)) || last) {
            return;
        }
    }
}

// Sending goes on from a position, one block per acknowledgement at first.
bool rewindTo(ZmodemEngine *e, uint32_t position)
{
    if (!seekTo(e, position)) {
        abortSend(e, "File seek failed");
        return false;
    }
    // Back before where the data began (the receiver starts the file
    // over): nothing sent before counts.
    if (position < e->dataStart) {
        beginData(e, position);
    }
    e->offset = position;
    e->blockStart = position;
    e->blocksSinceAck = 0;
    e->ackWindow = 1;
    e->goodCount = 0;
    e->awaitingAnswer = false;
    e->state = ZMODEM_TX_DATA;
    return true;
}

int32_t resendGap(const ZmodemEngine *e)
{
    return ZMODEM_RESEND_GAP_MS + 2 * e->answerMs;
}

// A position the receiver can only be at with the data this sender sent:
// the start of the file or of the data, or the end of a subpacket sent. Any
// other means the receiver took bytes the line made up (a zero byte in
// front of a subpacket passes a CRC-16 unseen) and holds a file that is not
// the one sent; following it would only deliver that file as done.
bool isPositionSent(const ZmodemEngine *e, uint32_t position)
{
    if (position == 0 || position == e->dataStart) {
        return true;
    }
    if (position < e->dataStart || position > e->sentEnd) {
        return false;
    }
    uint32_t byte = 0;
    uint8_t mask = 0;
    return position == e->fileSize || (gridBit(e, position, &byte, &mask) && (e->sentEnds[byte] & mask) != 0);
}

// The receiver names a position this sender never gave it: the transfer
// cannot end well.
bool refuseUnsentPosition(ZmodemEngine *e, const char *frame, uint32_t position)
{
    if (isPositionSent(e, position)) {
        return false;
    }
    zlog(e, " ZMD: %s %u: no subpacket sent ends there", frame, unsigned(position));
    abortSend(e, "the receiver's position is not one sent");
    return true;
}

// The receiver wants the data again from a position. Each block in flight
// behind the one it refused reaches it at the wrong position and brings the
// same request back; so do blocks behind a position it moved to with blocks
// it kept from ahead. The blocks sent are kept in order until answered:
// the requests that those in flight will bring are passed over, and while a
// copy of the block asked for is still on its way, its answer is awaited.
// Otherwise the data is sent again at once, the first block asking for an
// acknowledgement. One damaged block then costs one resend, not a resend per
// request, each of which would be refused in turn and bring further
// requests.
void restartFrom(ZmodemEngine *e, uint32_t position)
{
    // The ZEOF is on its way: the requests of blocks in flight before it
    // are not answered with one ZEOF each (the timer repeats a lost one).
    if (e->state == ZMODEM_TX_EOF_SENT && position == e->fileSize) {
        dropUnanswered(e, 1);
        zlog(e, " ZMD: ZRPOS at the end: ZEOF already sent");
        return;
    }
    // A receiver's position never goes back: a request behind the last one
    // was sent before it.
    if (position < e->restartPosition || (position == e->restartPosition && e->staleRequests > 0)) {
        if (position == e->restartPosition) {
            --e->staleRequests;
            // Should this have been the resend's own answer (a block in
            // flight was lost on the way), the resend goes again once the
            // gap has passed without an acknowledgement.
            e->resendPending = e->state == ZMODEM_TX_DATA && e->awaitingAnswer;
        }
        dropUnanswered(e, 1);
        zlog(e, " ZMD: ZRPOS %u already followed", unsigned(position));
        return;
    }
    // The block refused: the first at or beyond the position, or, when all
    // in flight were behind it, the first. Where that is a copy of the
    // position, it is the newest copy: the older ones were answered, or
    // their answers were lost and the timer sent the newest, so none of
    // them is still to be answered.
    int32_t refused = 0;
    for (int32_t i = 0; i < e->blocksUnanswered; ++i) {
        if (e->unansweredStarts[i] >= position) {
            refused = i;
            break;
        }
    }
    if (refused < e->blocksUnanswered && e->unansweredStarts[refused] == position) {
        for (int32_t i = e->blocksUnanswered - 1; i > refused; --i) {
            if (e->unansweredStarts[i] == position) {
                refused = i;
                break;
            }
        }
    }
    dropUnanswered(e, refused + 1);
    // A copy behind blocks that were in flight after the refused one is
    // still on its way: its answer is awaited.
    for (int32_t i = 0; i < e->blocksUnanswered; ++i) {
        if (e->unansweredStarts[i] == position) {
            e->restartPosition = position;
            e->staleRequests = i;
            zlog(e, " ZMD: ZRPOS %u: a copy is on its way", unsigned(position));
            return;
        }
    }
    // A receiver may answer one damaged block more than once (its data,
    // then the rest of it as noise), and each answer too many would bring a
    // resend that reaches it after the one it takes, is refused in turn and
    // costs it one more error, for ever. Once a position was resent, a
    // request for it that comes before the resend could have been answered
    // is followed once the gap has passed, unless the acknowledgement comes
    // first.
    if (position == e->restartPosition && e->state == ZMODEM_TX_DATA && e->awaitingAnswer &&
        e->sameRestarts >= 1 && e->elapsedMs < resendGap(e)) {
        e->resendPending = true;
        zlog(e, " ZMD: ZRPOS %u: resend on its way", unsigned(position));
        return;
    }
    e->sameRestarts = position == e->restartPosition ? e->sameRestarts + 1 : 1;
    e->resendPending = false;
    e->restartPosition = position;
    e->staleRequests = e->blocksUnanswered;
    if (!rewindTo(e, position)) {
        return;
    }
    // The receiver has the whole file: only the end is missing.
    if (position == e->fileSize) {
        sendEof(e);
    } else {
        sendData(e);
    }
}

void senderHeader(ZmodemEngine *e, uint8_t type, const uint8_t data[4])
{
    const uint32_t position = positionOf(data);
    switch (type) {
    case ZRINIT:
        if (e->state == ZMODEM_TX_RQINIT_SENT) {
            goodAnswer(e);
            e->escapeControls = (data[3] & ESCCTL) != 0;
            e->sendCrc32 = (data[3] & CANFC32) != 0;
            e->state = ZMODEM_TX_RINIT_RECEIVED;
            e->retries = 0;
            sendFileHeader(e, true);
        } else if (e->state == ZMODEM_TX_EOF_SENT) {
            goodAnswer(e);
            sendFin(e, true);
        }
        return;
    case ZRPOS:
        if (e->state == ZMODEM_TX_FILE_SENT) {
            if (position > e->fileSize) {
                return;
            }
            goodAnswer(e);
            if (!emit(e, ZMODEM_EVT_TX_STARTED, 0)) {
                return;
            }
            if (!seekTo(e, position)) {
                abortSend(e, "File seek failed");
                return;
            }
            e->offset = position;
            e->blockStart = position;
            beginData(e, position);
            e->furthestRequest = position;
            e->blocksSinceAck = 0;
            sendData(e);
        } else if (e->state == ZMODEM_TX_DATA || e->state == ZMODEM_TX_EOF_SENT) {
            if (refuseUnsentPosition(e, "ZRPOS", position)) {
                return;
            }
            // An answer, though the data it asks for again was damaged: the
            // sends before it were not unanswered. Only sends the receiver
            // keeps refusing with nothing of the file getting through count
            // toward the end of the transfer.
            e->retries = 0;
            if (position > e->furthestRequest) {
                e->furthestRequest = position;
                e->sendsWithoutProgress = 0;
            } else if (e->sendsWithoutProgress >= ZMODEM_REFUSED_MAX) {
                zlog(e, " ZMD: ZRPOS %u after %d sends without progress", unsigned(position),
                     int(e->sendsWithoutProgress));
                abortSend(e, "the receiver keeps refusing the data");
                return;
            }
            restartFrom(e, position);
        }
        return;
    case ZACK:
        if (e->state == ZMODEM_TX_FILE_SENT) {
            goodAnswer(e);
            e->blocksSinceAck = 0;
            beginData(e, e->offset);
            sendData(e);
        } else if ((e->state == ZMODEM_TX_DATA || e->state == ZMODEM_TX_EOF_SENT) &&
                   refuseUnsentPosition(e, "ZACK", position)) {
            return;
        } else if (e->state == ZMODEM_TX_DATA && e->awaitingAnswer) {
            goodAnswer(e);
            // Requests from before the resend came before its answer.
            e->staleRequests = 0;
            e->blocksUnanswered = 0;
            e->resendPending = false;
            e->sameRestarts = 0;
            e->answerMs = (3 * e->answerMs + e->elapsedMs) / 4;
            e->retries = 0;
            e->sendsWithoutProgress = 0;
            e->blocksSinceAck = 0;
            if (e->offset == e->fileSize) {
                sendEof(e);
            } else {
                sendData(e);
            }
        }
        return;
    case ZNAK:
        e->ackWindow = 1;
        e->goodCount = 0;
        if (e->state == ZMODEM_TX_DATA) {
            // Resent at the next timer expiry: a receiver that answers
            // noise with ZNAK would otherwise get a resend for each.
            e->staleRequests = 0;
            rewindTo(e, e->blockStart);
        }
        return;
    case ZSKIP:
        if (e->state == ZMODEM_TX_FILE_SENT) {
            refusedByReceiver(e, "the receiver skipped the file");
        }
        return;
    case ZABORT:
        if (e->state != ZMODEM_TX_FIN_SENT && e->state != ZMODEM_TX_DONE) {
            refusedByReceiver(e, "the receiver aborted the transfer");
        }
        return;
    case ZFERR:
        // The receiver could not store what it got: the file there is not
        // the one sent, whatever follows.
        if (e->state != ZMODEM_TX_FIN_SENT && e->state != ZMODEM_TX_DONE) {
            refusedByReceiver(e, "the receiver could not write the file");
        }
        return;
    case ZFIN:
        if (e->state == ZMODEM_TX_FIN_SENT) {
            static constexpr uint8_t over[2] = {'O', 'O'};
            goodAnswer(e);
            e->state = ZMODEM_TX_FIN_RECEIVED;
            zlog(e, " ZMD: TX: OO");
            sendRaw(e, over, 2, 0);
            e->state = ZMODEM_TX_DONE;
            e->timerActive = false;
            e->awaitingAnswer = false;
            emit(e, ZMODEM_EVT_TX_STOPPED, 0);
        }
        return;
    case ZCAN:
        endTransfer(e);
        emit(e, ZMODEM_EVT_TX_CANCELED, 0);
        return;
    default:
        return;
    }
}

// ---- receiver ----

void sendRinit(ZmodemEngine *e)
{
    const uint8_t data[4] = {uint8_t(RECEIVE_BUFFER), uint8_t(RECEIVE_BUFFER >> 8), 0,
                             CANFDX | CANOVIO | CANFC32};
    sendHexHeader(e, ZRINIT, data);
}

// Something moved the receive on: its timer starts over.
void heard(ZmodemEngine *e)
{
    e->retries = 0;
    e->elapsedMs = 0;
}

// Asks for the data from the offset. Until a ZDATA for that offset comes,
// the rest of what the sender had already sent is passed over in silence:
// answering each header-like run of bytes in it would only bury the sender
// in requests.
void requestPosition(ZmodemEngine *e)
{
    sendHexPosition(e, ZRPOS, e->offset);
    e->resyncing = true;
    e->awaitingData = true;
    e->sinceRequestMs = 0;
}

// This side gives the receive up: the sender is told, the owner too, and
// the incomplete file goes.
void abortReceive(ZmodemEngine *e, const char *why)
{
    zlog(e, " ZMD: %s", why);
    sendAbort(e);
    endTransfer(e);
    emit(e, ZMODEM_EVT_RX_ABORTED, int32_t(e->offset));
}

void refuseFile(ZmodemEngine *e, const char *why)
{
    static constexpr uint8_t zero[4] = {};
    zlog(e, " ZMD: FILE: %s", why);
    sendHexHeader(e, ZSKIP, zero);
    emit(e, ZMODEM_EVT_RX_ABORTED, 0);
}

// A file received into a folder that only its owner can enter (the
// device's configuration, which holds its Bluetooth PIN) is readable by its
// owner only, also once it is moved out; elsewhere the umask decides.
mode_t partMode(const char *targetPath)
{
    char folder[ZMODEM_PATH_MAX] = ".";
    if (const char *slash = std::strrchr(targetPath, '/')) {
        const size_t length = slash == targetPath ? 1 : size_t(slash - targetPath);
        std::memcpy(folder, targetPath, length);
        folder[length] = 0;
    }
    struct stat status
    {
    };
    return stat(folder, &status) == 0 && (status.st_mode & 077) == 0 ? 0600 : 0666;
}

// The file is written under a fresh name beside its target, so that a
// failed receive never leaves a truncated file under the target name and the
// final rename stays on one file system.
bool openPart(ZmodemEngine *e)
{
    static std::atomic<uint32_t> counter{0};
    for (int attempt = 0; attempt < 16; ++attempt) {
        const uint64_t now = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
        const uint32_t unique =
            uint32_t(now ^ (now >> 32)) ^ uint32_t(getpid()) * 2654435761u ^ (counter.fetch_add(1) * 40503u);
        std::snprintf(e->partPath, sizeof e->partPath, "%s.%08x.part", e->targetPath, unsigned(unique));
        const int fd = open(e->partPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, partMode(e->targetPath));
        if (fd >= 0) {
            e->file = fdopen(fd, "wb");
            if (e->file) {
                return true;
            }
            close(fd);
            unlink(e->partPath);
            break;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    e->partPath[0] = 0;
    return false;
}

// The complete file takes the target name; false (and nothing under that
// name changed) when it cannot be written out or put in place.
bool keepFile(ZmodemEngine *e)
{
    const bool written = std::fclose(e->file) == 0;
    e->file = nullptr;
    if (!written || std::rename(e->partPath, e->targetPath) != 0) {
        closeFile(e);
        return false;
    }
    e->partPath[0] = 0;
    return true;
}

// The last element of a name given by the sender, after both kinds of
// separator, so that nothing it sends can leave the target folder.
const char *lastElement(const char *name)
{
    const char *start = name;
    for (const char *c = name; *c; ++c) {
        if (*c == '/' || *c == '\\') {
            start = c + 1;
        }
    }
    return start;
}

bool parseNumber(const char *&text, int base, uint64_t *out)
{
    char *end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, base);
    if (end == text || errno != 0) {
        return false;
    }
    text = end;
    *out = value;
    return true;
}

// The ZFILE subpacket: name, NUL, then the size in decimal and the
// modification time in octal (both optional).
void fileInfo(ZmodemEngine *e, uint8_t *data, int32_t length)
{
    data[length] = 0;
    const char *received = reinterpret_cast<const char *>(data);
    const int32_t nameLength = int32_t(strnlen(received, size_t(length)));
    uint64_t size = 0;
    uint64_t time = 0;
    bool sizeKnown = false;
    if (nameLength + 1 < length) {
        const char *numbers = received + nameLength + 1;
        if (parseNumber(numbers, 10, &size)) {
            sizeKnown = true;
            parseNumber(numbers, 8, &time);
        }
    }
    zlog(e, " ZMD: FILE: [rxname: %s, size: %d, ntime: %d]", received, int(size), int(time));
    if (size > UINT32_MAX) {
        refuseFile(e, "file too large");
        return;
    }
    const char *name = e->keepLocalName ? e->localName : lastElement(received);
    const size_t chosenLength = std::strlen(name);
    if (chosenLength == 0 || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 ||
        chosenLength > size_t(ZMODEM_NAME_MAX)) {
        refuseFile(e, "name refused");
        return;
    }
    char localName[ZMODEM_NAME_MAX + 1];
    std::memcpy(localName, name, chosenLength + 1);
    zlog(e, " ZMD: FILE: [localname: %s]", localName);
    if (!emit(e, ZMODEM_EVT_RX_STARTED, 0) || !emit(e, ZMODEM_EVT_RX_SIZE, int32_t(size))) {
        return;
    }
    const size_t folderLength = std::strlen(e->remoteName);
    char *path = e->targetPath;
    std::memcpy(path, e->remoteName, folderLength);
    size_t n = folderLength;
    if (folderLength > 0 && e->remoteName[folderLength - 1] != '/') {
        path[n++] = '/';
    }
    std::memcpy(path + n, localName, chosenLength + 1);
    if (!openPart(e)) {
        refuseFile(e, "cannot create the target file");
        return;
    }
    e->state = ZMODEM_RX_DATA;
    e->offset = 0;
    e->fileSize = uint32_t(size);
    e->sizeKnown = sizeKnown;
    e->resyncing = false;
    e->timerActive = true;
    heard(e);
    sendHexPosition(e, ZRPOS, 0);
    e->awaitingData = true;
    e->sinceRequestMs = 0;
}

void writeData(ZmodemEngine *e, const uint8_t *data, int32_t length, uint8_t end)
{
    if (!e->file || e->state != ZMODEM_RX_DATA) {
        return;
    }
    // Flushed at once, so that a full disk stops the transfer at the
    // subpacket that did not fit, and the file holds what was acknowledged.
    const size_t written = std::fwrite(data, 1, size_t(length), e->file);
    zlog(e, " ZMD: FILE [write: %d]", int(written));
    if (written != size_t(length) || std::fflush(e->file) != 0 ||
        uint64_t(e->offset) + uint64_t(length) > UINT32_MAX) {
        // Data that cannot be stored is lost: the sender is stopped rather
        // than told that it arrived.
        abortReceive(e, "FILE: write failed");
        return;
    }
    heard(e);
    e->offset += uint32_t(length);
    zlog(e, " ZMD: FILE [idx: %d]", int(length));
    if (end == ZCRCQ || end == ZCRCW) {
        sendHexPosition(e, ZACK, e->offset);
    }
    emit(e, ZMODEM_EVT_RX_POS, int32_t(e->offset));
}

void receiverHeader(ZmodemEngine *e, uint8_t type, const uint8_t data[4])
{
    ZmodemParser &p = e->parser;
    const uint32_t position = positionOf(data);
    switch (type) {
    case ZRQINIT:
        // A sender that started after our ZRINIT, or did not hear it, asks
        // for it.
        if (e->state == ZMODEM_RX_WAIT_FILE) {
            heard(e);
            sendRinit(e);
        }
        return;
    case ZSINIT:
        if (e->state == ZMODEM_RX_WAIT_FILE) {
            heard(e);
            sendHexPosition(e, ZACK, e->offset);
        }
        p.state = Data;
        p.dataUse = Skip;
        return;
    case ZFILE:
        p.state = Data;
        p.dataUse = e->state == ZMODEM_RX_WAIT_FILE ? FileInfo : Skip;
        return;
    case ZDATA:
        p.state = Data;
        p.dataUse = Skip;
        if (e->state == ZMODEM_RX_DATA) {
            if (position == e->offset) {
                p.dataUse = Write;
                e->resyncing = false;
                e->resyncRepeats = 0;
                if (e->awaitingData) {
                    e->awaitingData = false;
                    e->answerMs =
                        e->answerMs < 0 ? e->sinceRequestMs : (3 * e->answerMs + e->sinceRequestMs) / 4;
                }
                heard(e);
            } else if (!e->resyncing) {
                requestPosition(e);
            }
        }
        return;
    case ZCOMMAND:
        p.state = Data;
        p.dataUse = Skip;
        return;
    case ZEOF:
        // A ZEOF elsewhere is one sent before our last ZRPOS arrived: the
        // data asked for is still to come.
        if (e->state == ZMODEM_RX_DATA && position == e->offset) {
            if (e->sizeKnown && e->offset != e->fileSize) {
                abortReceive(e, "FILE: ends short of or beyond its announced size");
                return;
            }
            if (!keepFile(e)) {
                abortReceive(e, "FILE: cannot be put in place");
                return;
            }
            heard(e);
            e->state = ZMODEM_RX_WAIT_FILE;
            sendRinit(e);
            emit(e, ZMODEM_EVT_RX_FINISHED, int32_t(e->offset));
        }
        return;
    case ZNAK:
        // The sender could not read our last request: it is repeated.
        if (e->state == ZMODEM_RX_DATA) {
            requestPosition(e);
        } else if (e->state == ZMODEM_RX_WAIT_FILE && e->timerActive) {
            sendRinit(e);
        }
        return;
    case ZFIN: {
        static constexpr uint8_t zero[4] = {};
        closeFile(e);
        e->timerActive = false;
        e->state = ZMODEM_RX_DONE;
        sendHexHeader(e, ZFIN, zero);
        emit(e, ZMODEM_EVT_RX_STOPPED, 0);
        return;
    }
    default:
        return;
    }
}

// ---- parser ----

void sendNak(ZmodemEngine *e)
{
    static constexpr uint8_t zero[4] = {};
    sendHexHeader(e, ZNAK, zero);
}

// A header that could not be read; whole: it arrived complete but its check
// or its ending is wrong. The sender answers with ZNAK. The receiver passes
// over bytes that only began like a header (noise, or the inside of data it
// already refused); a whole header is answered with what the receiver needs:
// the data from its offset, or, before the file, the header again. Once it
// has asked for the data, it waits for it in silence.
void headerError(ZmodemEngine *e, bool whole)
{
    resetParser(e->parser);
    if (e->direction == ZMODEM_SENDING) {
        sendNak(e);
        return;
    }
    if (!whole) {
        return;
    }
    if (e->state == ZMODEM_RX_DATA) {
        if (!e->resyncing) {
            requestPosition(e);
        }
    } else if (e->state == ZMODEM_RX_WAIT_FILE) {
        sendNak(e);
    }
}

void dataError(ZmodemEngine *e)
{
    ZmodemParser &p = e->parser;
    const bool receiving = e->direction == ZMODEM_RECEIVING;
    const bool writing = p.dataUse == Write && receiving;
    const bool offer = p.dataUse == FileInfo && receiving;
    resetParser(p);
    if (writing) {
        requestPosition(e);
    } else if (offer) {
        // The sender offers the file again.
        sendNak(e);
    }
}

void cancelled(ZmodemEngine *e)
{
    endTransfer(e);
    emit(e, e->direction == ZMODEM_SENDING ? ZMODEM_EVT_TX_CANCELED : ZMODEM_EVT_RX_CANCELED, 0);
}

int32_t checkLength(const ZmodemParser &p)
{
    return p.encoding == ZBIN32 ? 4 : 2;
}

// Compares check bytes with the check over what they cover (for a subpacket
// its data and its end): CRC-16 high byte first, CRC-32 low byte first.
bool checkMatches(const ZmodemParser &p, const uint8_t *covered, int32_t length, const uint8_t *end,
                  const uint8_t *check, uint32_t *received)
{
    if (p.encoding == ZBIN32) {
        uLong crc = crc32(0, covered, uInt(length));
        if (end) {
            crc = crc32(crc, end, 1);
        }
        *received = positionOf(check);
        return uint32_t(crc) == *received;
    }
    uint16_t crc = zmodem_crc16(0, covered, length);
    if (end) {
        crc = crc16Byte(crc, *end);
    }
    *received = uint32_t(check[0]) << 8 | check[1];
    return crc == *received;
}

void finishHeader(ZmodemEngine *e)
{
    ZmodemParser &p = e->parser;
    uint32_t received = 0;
    if (!checkMatches(p, p.header, 5, nullptr, p.header + 5, &received)) {
        zlog(e, " ZMD: RX: Bad CRC");
        headerError(e, true);
        return;
    }
    const uint8_t type = p.header[0];
    const uint8_t *data = p.header + 1;
    resetParser(p);
    if (type > ZCOMMAND) {
        zlog(e, " ZMD: RX: Bad frame type %02X", type);
        return;
    }
    if (p.encoding == ZBIN32) {
        zlog(e, " ZMD: RX: %s: [data: [%02X %02X %02X %02X], crc: %08X]", frameNames[type], data[0], data[1],
             data[2], data[3], received);
    } else {
        zlog(e, " ZMD: RX: %s: [data: [%02X %02X %02X %02X], crc: %04X]", frameNames[type], data[0], data[1],
             data[2], data[3], received);
    }
    if (e->direction == ZMODEM_RECEIVING) {
        receiverHeader(e, type, data);
        return;
    }
    if (type == ZSINIT || type == ZFILE || type == ZDATA || type == ZCOMMAND) {
        p.state = Data;
        p.dataUse = SkipWhileSending;
    }
    senderHeader(e, type, data);
}

void finishSubpacket(ZmodemEngine *e)
{
    ZmodemParser &p = e->parser;
    uint32_t received = 0;
    if (!checkMatches(p, p.data, p.length, &p.frameEnd, p.check, &received)) {
        zlog(e, " ZMD: RX: Bad CRC");
        dataError(e);
        return;
    }
    const int32_t length = p.length;
    const uint8_t end = p.frameEnd;
    const int32_t use = p.dataUse;
    // A subpacket ending in ZCRCG or ZCRCQ is followed by another of the same
    // frame; the rest of a frame whose first subpacket told all is skipped.
    p.length = 0;
    p.checkCount = 0;
    p.state = (end == ZCRCG || end == ZCRCQ) ? Data : WaitPad;
    switch (use) {
    case FileInfo:
        p.dataUse = Skip;
        fileInfo(e, p.data, length);
        return;
    case Write:
        writeData(e, p.data, length, end);
        return;
    case SkipWhileSending:
        zlog(e, " ZMD: Data received while sending");
        return;
    default:
        zlog(e, " ZMD: Data skipped");
        return;
    }
}

int hexDigit(uint8_t b)
{
    if (b >= '0' && b <= '9') {
        return b - '0';
    }
    if (b >= 'a' && b <= 'f') {
        return b - 'a' + 10;
    }
    return -1;
}

constexpr int32_t PENDING = -1;
constexpr int32_t BAD = -2;
constexpr int32_t FRAME_END = 0x100;

// One byte of a binary header or of data, unescaped: PENDING after a ZDLE
// (and for CAN bytes after it, which may be a cancel), BAD for an escape that
// means nothing, FRAME_END | code for a subpacket end where one may stand.
int32_t unescape(ZmodemParser &p, uint8_t b, bool inData)
{
    if (!p.escapePending) {
        if (b == ZDLE) {
            p.escapePending = true;
            return PENDING;
        }
        return b;
    }
    if (b == CAN) {
        return PENDING;
    }
    p.escapePending = false;
    if (inData && b >= ZCRCE && b <= ZCRCW) {
        return FRAME_END | b;
    }
    if (b == ZRUB0) {
        return 0x7F;
    }
    if (b == ZRUB1) {
        return 0xFF;
    }
    if ((b & 0x60) == 0x40) {
        return b ^ 0x40;
    }
    return BAD;
}

void headerByte(ZmodemEngine *e, uint8_t value)
{
    ZmodemParser &p = e->parser;
    p.header[p.headerCount++] = value;
    if (p.headerCount < 5 + checkLength(p)) {
        return;
    }
    if (p.encoding == ZHEX) {
        p.state = HexCr;
    } else {
        finishHeader(e);
    }
}

void inputByte(ZmodemEngine *e, uint8_t b)
{
    ZmodemParser &p = e->parser;
    if (b == CAN) {
        // One cancel for a run, however long it is.
        if (++p.canRun == CANCEL_RUN) {
            cancelled(e);
            return;
        }
    } else {
        p.canRun = 0;
    }
    if ((b & 0x7F) == XON || (b & 0x7F) == XOFF) {
        return;
    }
    switch (p.state) {
    case WaitPad:
        if (b == ZPAD) {
            p.state = Pad;
        }
        return;
    case Pad:
        if (b == ZDLE) {
            p.state = Encoding;
        } else if (b != ZPAD) {
            p.state = WaitPad;
        }
        return;
    case Encoding:
        if (b == CAN) {
            return;
        }
        if (b != ZBIN && b != ZHEX && b != ZBIN32 && b != ZBINR32) {
            headerError(e, false);
            return;
        }
        p.encoding = b == ZBINR32 ? ZBIN : b;
        p.state = Header;
        p.headerCount = 0;
        p.hexHigh = false;
        p.escapePending = false;
        return;
    case Header:
        if (p.encoding == ZHEX) {
            const int digit = hexDigit(b);
            if (digit < 0) {
                headerError(e, false);
                return;
            }
            if (!p.hexHigh) {
                p.hexValue = uint8_t(digit << 4);
                p.hexHigh = true;
                return;
            }
            p.hexHigh = false;
            headerByte(e, uint8_t(p.hexValue | digit));
            return;
        }
        if (const int32_t value = unescape(p, b, false); value == BAD) {
            headerError(e, false);
        } else if (value != PENDING) {
            headerByte(e, uint8_t(value));
        }
        return;
    case HexCr:
        if ((b & 0x7F) == CR) {
            p.state = HexLf;
        } else {
            headerError(e, true);
        }
        return;
    case HexLf:
        if (b == LF_HIGH) {
            finishHeader(e);
        } else {
            headerError(e, true);
        }
        return;
    case Data: {
        const int32_t value = unescape(p, b, true);
        if (value == PENDING) {
            return;
        }
        if (value == BAD || (value < FRAME_END && p.length == ZMODEM_BLOCK_SIZE)) {
            dataError(e);
            return;
        }
        if (value & FRAME_END) {
            p.frameEnd = uint8_t(value);
            p.checkCount = 0;
            p.state = DataCheck;
            return;
        }
        p.data[p.length++] = uint8_t(value);
        return;
    }
    case DataCheck: {
        const int32_t value = unescape(p, b, false);
        if (value == BAD) {
            dataError(e);
            return;
        }
        if (value == PENDING) {
            return;
        }
        p.check[p.checkCount++] = uint8_t(value);
        if (p.checkCount == checkLength(p)) {
            finishSubpacket(e);
        }
        return;
    }
    default:
        resetParser(p);
        return;
    }
}

bool active(const ZmodemEngine *e)
{
    return e->state != 0 && (e->direction == ZMODEM_SENDING || e->direction == ZMODEM_RECEIVING);
}

bool fits(const char *text)
{
    return std::strlen(text) <= size_t(ZMODEM_NAME_MAX);
}

} // namespace

uint16_t zmodem_crc16(uint16_t crc, const uint8_t *bytes, int32_t length)
{
    return crc16Bytes(crc, bytes, length);
}

ZmodemEngine *zmodem_create(const ZmodemCallbacks *callbacks, void *user)
{
    auto *e = static_cast<ZmodemEngine *>(std::calloc(1, sizeof(ZmodemEngine)));
    if (!e) {
        return nullptr;
    }
    if (callbacks) {
        e->callbacks = *callbacks;
    }
    e->user = user;
    zmodem_reset(e);
    return e;
}

void zmodem_free(ZmodemEngine *engine)
{
    if (engine) {
        closeFile(engine);
        std::free(engine->sentEnds);
        std::free(engine);
    }
}

void zmodem_reset(ZmodemEngine *e)
{
    closeFile(e);
    e->direction = ZMODEM_IDLE;
    e->state = 0;
    e->localName[0] = 0;
    e->remoteName[0] = 0;
    e->keepLocalName = false;
    e->fileSize = 0;
    e->fileTime = 0;
    e->offset = 0;
    e->blockStart = 0;
    e->filePosition = 0;
    e->retries = 0;
    e->blocksSinceAck = 0;
    e->ackWindow = ZMODEM_WINDOW_MAX;
    e->goodCount = 0;
    e->timerActive = false;
    e->awaitingAnswer = false;
    e->elapsedMs = 0;
    e->escapeControls = false;
    e->sendCrc32 = false;
    e->ended = false;
    e->restartPosition = 0;
    e->staleRequests = 0;
    e->dataStart = 0;
    e->sentEnd = 0;
    std::free(e->sentEnds);
    e->sentEnds = nullptr;
    e->sentEndsBytes = 0;
    e->furthestRequest = 0;
    e->sendsWithoutProgress = 0;
    e->blocksUnanswered = 0;
    e->resendPending = false;
    e->sameRestarts = 0;
    e->answerMs = 0;
    e->resyncing = false;
    e->sinceRequestMs = 0;
    e->awaitingData = false;
    e->resyncRepeats = 0;
    e->sizeKnown = false;
    e->targetPath[0] = 0;
    e->partPath[0] = 0;
    ++e->generation;
    resetParser(e->parser);
    e->parser.canRun = 0;
    e->parser.dataUse = Skip;
}

bool zmodem_start_send(ZmodemEngine *e, const char *localPath, const char *remoteName)
{
    if (active(e) || !localPath || !remoteName || !*remoteName || !fits(remoteName)) {
        return false;
    }
    std::FILE *file = std::fopen(localPath, "rb");
    if (!file) {
        zlog(e, " ZMD: cannot open %s", localPath);
        return false;
    }
    struct stat status
    {
    };
    off_t size = -1;
    if (fstat(fileno(file), &status) == 0 && fseeko(file, 0, SEEK_END) == 0) {
        size = ftello(file);
    }
    if (size < 0 || size > off_t(UINT32_MAX) || fseeko(file, 0, SEEK_SET) != 0) {
        zlog(e, " ZMD: cannot send %s", localPath);
        std::fclose(file);
        return false;
    }
    zmodem_reset(e);
    // One bit for each point of the grid from the data's start to the end.
    e->sentEndsBytes = uint32_t(size) / uint32_t(ZMODEM_SPLIT_SIZE) / 8 + 1;
    e->sentEnds = static_cast<uint8_t *>(std::calloc(e->sentEndsBytes, 1));
    if (!e->sentEnds) {
        e->sentEndsBytes = 0;
        zlog(e, " ZMD: cannot send %s", localPath);
        std::fclose(file);
        return false;
    }
    e->file = file;
    e->direction = ZMODEM_SENDING;
    std::strcpy(e->remoteName, remoteName);
    e->fileSize = uint32_t(size);
    e->fileTime = uint32_t(status.st_mtime);
    e->state = ZMODEM_TX_RQINIT_SENT;
    e->retries = 0;
    e->escapeControls = false;
    e->timerActive = true;
    e->elapsedMs = 0;
    sendRqinit(e);
    return true;
}

bool zmodem_start_receive(ZmodemEngine *e, const char *folder, const char *localName, bool keepLocalName)
{
    if (!folder) {
        folder = "";
    }
    if (!localName) {
        localName = "";
    }
    if (active(e) || !fits(folder) || !fits(localName) || (keepLocalName && !*localName)) {
        return false;
    }
    zmodem_reset(e);
    e->direction = ZMODEM_RECEIVING;
    std::strcpy(e->remoteName, folder);
    std::strcpy(e->localName, localName);
    e->keepLocalName = keepLocalName;
    e->offset = 0;
    e->fileSize = 0;
    e->state = ZMODEM_RX_WAIT_FILE;
    e->timerActive = true;
    e->answerMs = -1;
    heard(e);
    sendRinit(e);
    return true;
}

void zmodem_stop_send(ZmodemEngine *e)
{
    if (e->direction == ZMODEM_SENDING && e->state != ZMODEM_TX_DONE) {
        sendAbort(e);
    }
    zmodem_reset(e);
}

void zmodem_stop_receive(ZmodemEngine *e)
{
    if (e->state != ZMODEM_RX_DONE) {
        sendAbort(e);
    }
    zmodem_reset(e);
}

namespace {

// Repeats the receiver's last request after silence, then gives up.
void receiverTick(ZmodemEngine *e, int32_t elapsedMs)
{
    e->sinceRequestMs += elapsedMs;
    // Each repeat waits twice as long as the one before, up to the timer.
    const int32_t base =
        e->answerMs < 0 ? ZMODEM_RX_RESYNC_FIRST_MS : ZMODEM_RX_RESYNC_MIN_MS + 4 * e->answerMs;
    const int32_t resyncGap = base << (e->resyncRepeats < 5 ? e->resyncRepeats : 5);
    if (e->state == ZMODEM_RX_DATA && e->resyncing && e->sinceRequestMs >= resyncGap &&
        resyncGap < ZMODEM_RX_TIMER_MS) {
        zlog(e, " ZMD: ZRPOS %u unanswered: asked again", unsigned(e->offset));
        ++e->resyncRepeats;
        requestPosition(e);
    }
    e->elapsedMs += elapsedMs;
    const bool repeatedOffer = e->state == ZMODEM_RX_WAIT_FILE && e->retries > 0;
    if (e->elapsedMs < (repeatedOffer ? ZMODEM_RX_OFFER_WAIT_MS : ZMODEM_RX_TIMER_MS)) {
        return;
    }
    e->elapsedMs = 0;
    if (e->retries >= ZMODEM_RX_RETRY_MAX) {
        abortReceive(e, "the sender fell silent");
        return;
    }
    ++e->retries;
    zlog(e, " ZMD: silence: request %d repeated", int(e->retries));
    if (e->state == ZMODEM_RX_DATA) {
        requestPosition(e);
    } else if (e->state == ZMODEM_RX_WAIT_FILE) {
        // What came of an offer before the silence is no frame any more.
        resetParser(e->parser);
        e->parser.dataUse = Skip;
        sendRinit(e);
    }
}

} // namespace

void zmodem_advance(ZmodemEngine *e, int32_t elapsedMs)
{
    if (!e->timerActive || elapsedMs <= 0) {
        return;
    }
    if (e->direction == ZMODEM_RECEIVING) {
        e->sinceRequestMs += elapsedMs;
    } else if (e->direction != ZMODEM_SENDING) {
        return;
    }
    e->elapsedMs += elapsedMs;
}

int32_t zmodem_next_deadline(const ZmodemEngine *e)
{
    if (!e || !e->timerActive || e->direction != ZMODEM_SENDING || !e->resendPending ||
        e->state != ZMODEM_TX_DATA) {
        return INT32_MAX;
    }
    const int32_t left = resendGap(e) - e->elapsedMs;
    return left > 0 ? left : 0;
}

void zmodem_tick(ZmodemEngine *e, int32_t elapsedMs)
{
    if (!e->timerActive) {
        return;
    }
    if (e->direction == ZMODEM_RECEIVING) {
        receiverTick(e, elapsedMs);
        return;
    }
    if (e->direction != ZMODEM_SENDING) {
        return;
    }
    if (e->resendPending && e->state == ZMODEM_TX_DATA && e->elapsedMs + elapsedMs >= resendGap(e)) {
        e->resendPending = false;
        zlog(e, " ZMD: resend repeated");
        if (rewindTo(e, e->restartPosition)) {
            sendData(e);
        }
        return;
    }
    e->elapsedMs += elapsedMs;
    if (e->elapsedMs <= ZMODEM_TIMER_MS) {
        return;
    }
    e->elapsedMs = 0;
    const uint32_t generation = e->generation;
    if (e->awaitingAnswer) {
        switch (e->state) {
        case ZMODEM_TX_RQINIT_SENT:
            sendRqinit(e);
            break;
        case ZMODEM_TX_FILE_SENT:
            sendFileHeader(e, false);
            break;
        case ZMODEM_TX_DATA:
            // The last block again, alone.
            if (seekTo(e, e->blockStart)) {
                e->offset = e->blockStart;
                e->blocksSinceAck = e->ackWindow - 1;
                sendData(e);
            } else {
                abortSend(e, "File seek failed");
            }
            break;
        case ZMODEM_TX_EOF_SENT:
            sendEof(e);
            break;
        case ZMODEM_TX_FIN_SENT:
            sendFin(e, false);
            break;
        default:
            break;
        }
    } else if (e->state == ZMODEM_TX_DATA) {
        sendData(e);
    }
    if (e->generation != generation || !e->timerActive) {
        return;
    }
    if (e->retries >= ZMODEM_RETRY_MAX) {
        endTransfer(e);
        emit(e, ZMODEM_EVT_TX_TIMEOUT, e->retries);
    }
}

void zmodem_input(ZmodemEngine *e, const uint8_t *bytes, int32_t length)
{
    ZmodemParser &p = e->parser;
    for (int32_t i = 0; i < length && e->direction != ZMODEM_IDLE && !e->ended; ++i) {
        // Most bytes are plain data: stored without the full parser.
        const uint8_t b = bytes[i];
        if (p.state == Data && !p.escapePending && p.length < ZMODEM_BLOCK_SIZE && b != ZDLE &&
            (b & 0x7F) != XON && (b & 0x7F) != XOFF) {
            p.canRun = 0;
            p.data[p.length++] = b;
            continue;
        }
        inputByte(e, b);
    }
}
