// The ZMODEM engine's calls and its parser, which reads every received byte
// into headers and data subpackets and hands them to the sender or the
// receiver.

#include "protocol/zmodem.h"

#include "protocol/zmodem_internal.h"

#include <sys/stat.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>

using namespace zmodem_detail;

namespace {

// Indexed by frame type, so the order must stay that of the protocol's type numbers, from ZRQINIT
// at 0 to ZCOMMAND at 18. finishHeader turns larger types away before it looks here.
const char *const frameNames[] = {
    "ZRQINIT", "ZRINIT", "ZSINIT", "ZACK", "ZFILE",      "ZSKIP",  "ZNAK", "ZABORT",   "ZFIN",     "ZRPOS",
    "ZDATA",   "ZEOF",   "ZFERR",  "ZCRC", "ZCHALLENGE", "ZCOMPL", "ZCAN", "ZFREECNT", "ZCOMMAND",
};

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

// Answers a bad subpacket by what it was for: file data is requested again from the receiver's
// position, an offer gets ZNAK, and data being skipped gets no answer. The use is read before the
// parser is reset, and a sender answers nothing from here.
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
    // The event is chosen from the direction after the transfer has ended, so endTransfer must
    // leave direction as it is.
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
    // The end byte is fed in as a continuation of the running check, as if it stood right behind
    // the data. The received value is handed back on a mismatch too. Check bytes 12 34 read as
    // 0x1234 for CRC-16, while CRC-32 reads 78 56 34 12 as 0x12345678.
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
    // The reset comes before the handlers, so that it cannot undo what they set up for the data
    // that follows. The type is copied, but data still points into the header and encoding is read
    // below, so resetParser has to keep both.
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
    // In the protocol these four frame types are followed by data subpackets. The sender has no
    // use for them but must read them as data, or their contents would be searched for headers.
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
    // Copied out first, because the parser is made ready for the next subpacket before the
    // handlers run. A handler that changes the parser then has the last word.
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

// These results share one int32_t with the byte values 0 to 255: PENDING and BAD are negative, and
// a subpacket end has bit 0x100 set, so ZCRCG, 0x69, comes back as 0x169. The negative results
// must be tested before that bit, because they have it set as well.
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
    // Accepts 0x40 to 0x5F and 0xC0 to 0xDF and flips them back to control bytes. A ZDLE in the
    // data, 0x18, travels as ZDLE 0x58, and 0x58 ^ 0x40 gives 0x18 again.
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
    // A hex header is judged only after its line ending has arrived, a binary one as soon as its
    // last check byte is in.
    if (p.encoding == ZHEX) {
        p.state = HexCr;
    } else {
        finishHeader(e);
    }
}

void inputByte(ZmodemEngine *e, uint8_t b)
{
    ZmodemParser &p = e->parser;
    // Counted ahead of the states, so a cancel is noticed in the middle of a header or of data as
    // well. Any other byte, XON and XOFF included, starts the count again.
    if (b == CAN) {
        // One cancel for a run, however long it is.
        if (++p.canRun == CANCEL_RUN) {
            cancelled(e);
            return;
        }
    } else {
        p.canRun = 0;
    }
    // The line may insert flow control bytes, with or without the top bit, and they belong to no
    // field. A real 0x11 in the data arrives escaped, as ZDLE 0x51, and is not lost here.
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
        // Further pads keep the state, so the two of a hex header and the one of a binary header
        // both lead on.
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
        // A full block may still be followed by its end code, which is FRAME_END or more. One more
        // data byte is an error, so length never passes ZMODEM_BLOCK_SIZE.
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

// Bounds the names before the start calls copy them with strcpy; the name fields need room for
// ZMODEM_NAME_MAX characters and the closing zero.
bool fits(const char *text)
{
    return std::strlen(text) <= size_t(ZMODEM_NAME_MAX);
}

} // namespace

ZmodemEngine *zmodem_create(const ZmodemCallbacks *callbacks, void *user)
{
    // The zeros matter: zmodem_reset closes the file and frees sentEnds, and in raw memory both
    // would be stray pointers.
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

// Puts the engine back to idle from any state, while callbacks and user stay. generation goes up
// instead of to zero, so its value after a reset differs from the one before.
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
    // File positions in ZMODEM headers take four bytes, hence the limit of UINT32_MAX. A failed
    // fstat or seek leaves size at -1 and ends here too. The rewind is needed because measuring
    // left the file at its end.
    if (size < 0 || size > off_t(UINT32_MAX) || fseeko(file, 0, SEEK_SET) != 0) {
        zlog(e, " ZMD: cannot send %s", localPath);
        std::fclose(file);
        return false;
    }
    // The old state is given up only now, with the file open and measured, so a refusal above
    // leaves the transfer state as it was. The new file is not in the record yet, or the reset
    // would close it.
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
    // While receiving, remoteName holds the target folder.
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
    // The abort has to go before the reset, which clears the direction and state it is decided by.
    // A finished send is only reset.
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

// Only adds to the clocks; the handlers for the passing of time are called from zmodem_tick.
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

// Gives the time left until the sender's pending resend is due, or INT32_MAX when none is pending.
// With a gap of 500 and 200 elapsed the result is 300; with 600 elapsed it is 0, not -100.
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
    } else if (e->direction == ZMODEM_SENDING) {
        senderTick(e, elapsedMs);
    }
}

void zmodem_input(ZmodemEngine *e, const uint8_t *bytes, int32_t length)
{
    ZmodemParser &p = e->parser;
    // Direction and ended are looked at again for each byte, because handling a byte may change
    // them. Once the transfer is over, the rest of the buffer is left unread.
    for (int32_t i = 0; i < length && e->direction != ZMODEM_IDLE && !e->ended; ++i) {
        // Most bytes are plain data: stored without the full parser.
        const uint8_t b = bytes[i];
        // These conditions must stay in step with what inputByte does in the Data state. Escapes,
        // flow control and a full block are left to it. ZDLE is the same byte as CAN, so a byte
        // taken here always ends a run of cancels.
        if (p.state == Data && !p.escapePending && p.length < ZMODEM_BLOCK_SIZE && b != ZDLE &&
            (b & 0x7F) != XON && (b & 0x7F) != XOFF) {
            p.canRun = 0;
            p.data[p.length++] = b;
            continue;
        }
        inputByte(e, b);
    }
}
