// The ZMODEM sender: the offer of the file, its data in windows of blocks,
// the answers that move it on or ask for data again, and its end.

#include "protocol/zmodem_internal.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

namespace zmodem_detail {

namespace {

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
} // namespace

void sendRqinit(ZmodemEngine *e)
{
    static constexpr uint8_t zero[4] = {};
    e->ackWindow = ZMODEM_WINDOW_MAX;
    e->goodCount = 0;
    sendHexHeader(e, ZRQINIT, zero);
    awaitAnswer(e);
}
int32_t resendGap(const ZmodemEngine *e)
{
    return ZMODEM_RESEND_GAP_MS + 2 * e->answerMs;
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

void senderTick(ZmodemEngine *e, int32_t elapsedMs)
{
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

} // namespace zmodem_detail
