#pragma once

// ZMODEM for one file at a time, in either direction, over three callbacks.
// The engine has no thread and no timer of its own: its owner (the MDI mode)
// hands it every received byte while a transfer runs, the elapsed time of
// each tick, and puts whatever it sends raw on the link.
//
// What this engine chooses within the protocol: as a sender it checks its
// binary headers and data subpackets with CRC-32 (type "C", the file offer
// then in a binary header too) when the receiver's ZRINIT offers it, else
// with CRC-16 (type "A", the offer in a hex header); it sends data in
// blocks of 1,024 bytes with an acknowledgement window of 1 to 10 blocks,
// each block in one subpacket, or in four of 256 bytes while a ZRPOS has
// narrowed the window to one block; as a receiver it announces a 10,240-byte buffer with full duplex,
// overlapped I/O and CRC-32.

#include <cstdarg>
#include <cstdint>
#include <cstdio>

struct ZmodemEngine;

// Names and folders the engine holds, in characters.
constexpr int32_t ZMODEM_NAME_MAX = 128;
constexpr int32_t ZMODEM_BLOCK_SIZE = 1024;
constexpr int32_t ZMODEM_WINDOW_MAX = 10;
constexpr int32_t ZMODEM_RETRY_MAX = 10;
// A receiver that answers, but asks for the same data again and again with
// nothing of the file getting through, fails the send after this many
// sends of it. On a line that damages most blocks a run of ten such answers
// comes every few hundred blocks; a run of this length practically never.
constexpr int32_t ZMODEM_REFUSED_MAX = 40;
// While a ZRPOS has narrowed the window to one block, each block goes as
// subpackets of this size inside its one frame: the receiver keeps each good
// one, so the data gets through in pieces on a line that rarely lets 1,024
// bytes pass whole, and a receiver that gives up after a run of damaged
// subpackets meets far fewer of them. Every subpacket end lies on this grid
// from where the data began.
constexpr int32_t ZMODEM_SPLIT_SIZE = 256;
// The sender's timer: an unanswered send is repeated, and sending resumes
// after a ZNAK, once this many ms have passed. After a ZRPOS it resumes at
// once.
constexpr int32_t ZMODEM_TIMER_MS = 2000;
// The shortest wait before a resend is repeated for a further request.
constexpr int32_t ZMODEM_RESEND_GAP_MS = 20;
// The receiver's timer: with nothing that moves the transfer on for this
// many ms, its last request (ZRINIT before the file, ZRPOS during the data)
// goes out again; after ZMODEM_RX_RETRY_MAX such repeats it gives up.
constexpr int32_t ZMODEM_RX_TIMER_MS = 3000;
constexpr int32_t ZMODEM_RX_RETRY_MAX = 4;
// Before the file is offered, a repeated ZRINIT is followed by this much
// quiet before it goes again: a sender that is told ZRINIT while it waits
// for the answer to its offer may offer the file again only once the line
// has been quiet for 5 s, and every byte before that starts its wait over.
constexpr int32_t ZMODEM_RX_OFFER_WAIT_MS = 7000;
// A ZRPOS not answered with its data goes again after this many ms plus four
// times the sender's usual answer time, or ZMODEM_RX_RESYNC_FIRST_MS before
// that time is known; each further repeat waits twice as long, and the
// receiver's timer takes over from there.
constexpr int32_t ZMODEM_RX_RESYNC_MIN_MS = 100;
constexpr int32_t ZMODEM_RX_RESYNC_FIRST_MS = 500;
// Room for a target path: folder, separator and name with its zero; the
// temporary file the data goes into until it is complete adds an ending.
constexpr int32_t ZMODEM_PATH_MAX = 2 * ZMODEM_NAME_MAX + 2;
constexpr int32_t ZMODEM_PART_ENDING_MAX = 16;

// Frame types.
enum : uint8_t {
    ZRQINIT = 0,
    ZRINIT = 1,
    ZSINIT = 2,
    ZACK = 3,
    ZFILE = 4,
    ZSKIP = 5,
    ZNAK = 6,
    ZABORT = 7,
    ZFIN = 8,
    ZRPOS = 9,
    ZDATA = 10,
    ZEOF = 11,
    ZFERR = 12,
    ZCRC = 13,
    ZCHALLENGE = 14,
    ZCOMPL = 15,
    ZCAN = 16,
    ZFREECNT = 17,
    ZCOMMAND = 18,
};

// Event kinds, reported with a value through the event callback; the MDI
// mode raises EV_ZMODEM_TX_STARTUP + kind in its machine. Kinds 2 (TX_ABORTED)
// and 11 (RX_ABORTED) report a transfer that failed without a cancel: a file
// that cannot be read to its announced end, a file the receiver skips
// (ZSKIP) or a transfer it aborts (ZABORT), a received name that is refused,
// a target file that cannot be created, written or put in place, a file that
// ends short of its announced size, a sender that stays silent through every
// repeated request. Kind 15 is never reported.
enum : int32_t {
    ZMODEM_EVT_TX_STARTED = 0,  // first ZRPOS after ZFILE
    ZMODEM_EVT_TX_FINISHED = 1, // ZFIN sent
    ZMODEM_EVT_TX_ABORTED = 2,
    ZMODEM_EVT_TX_CANCELED = 3,  // ZCAN or five CAN bytes while sending
    ZMODEM_EVT_TX_STOPPED = 4,   // "OO" sent
    ZMODEM_EVT_TX_TIMEOUT = 5,   // ten unanswered sends
    ZMODEM_EVT_TX_SIZE = 6,      // ZFILE sent: the file size
    ZMODEM_EVT_TX_DATE = 7,      // ZFILE sent: the modification time
    ZMODEM_EVT_TX_POS = 8,       // a data block sent: the new offset
    ZMODEM_EVT_RX_STARTED = 9,   // ZFILE accepted
    ZMODEM_EVT_RX_FINISHED = 10, // ZEOF at the right position
    ZMODEM_EVT_RX_ABORTED = 11,
    ZMODEM_EVT_RX_CANCELED = 12, // five CAN bytes while receiving
    ZMODEM_EVT_RX_STOPPED = 13,  // ZFIN received
    ZMODEM_EVT_RX_SIZE = 14,     // ZFILE accepted: the file size
    ZMODEM_EVT_RX_DATE = 15,
    ZMODEM_EVT_RX_POS = 16, // a data subpacket written: the new offset
    ZMODEM_EVT_COUNT = 17,
};

// Sender states.
enum : int32_t {
    ZMODEM_TX_RQINIT_SENT = 1,
    ZMODEM_TX_RINIT_RECEIVED = 2,
    ZMODEM_TX_FILE_SENT = 3,
    ZMODEM_TX_DATA = 4,
    ZMODEM_TX_EOF_SENT = 5,
    ZMODEM_TX_FIN_SENT = 6,
    ZMODEM_TX_FIN_RECEIVED = 7,
    ZMODEM_TX_DONE = 8,
};

// Receiver states.
enum : int32_t {
    ZMODEM_RX_WAIT_FILE = 10, // ZRINIT sent
    ZMODEM_RX_DATA = 11,
    ZMODEM_RX_DONE = 12,
};

enum : int32_t {
    ZMODEM_IDLE = 0,
    ZMODEM_SENDING = 1,
    ZMODEM_RECEIVING = 2,
};

struct ZmodemCallbacks
{
    // Bytes to put on the link; dataFlag is 1 for a data subpacket.
    void (*send)(void *user, const uint8_t *bytes, int32_t length, int32_t dataFlag);
    void (*event)(ZmodemEngine *engine, void *user, int32_t kind, int32_t value);
    void (*log)(ZmodemEngine *engine, void *user, const char *format, va_list args);
};

// The per-byte receive parser.
struct ZmodemParser
{
    int32_t state;
    bool escapePending; // the last byte was a ZDLE
    bool hexHigh;       // hex mode: the first digit of a byte was read
    uint8_t hexValue;
    uint8_t encoding;  // 'A', 'B', 'C' or 'D'
    uint8_t header[9]; // frame type, four data bytes, up to four check bytes
    int32_t headerCount;
    int32_t canRun;  // consecutive CAN bytes
    int32_t dataUse; // what the subpackets of the current frame are for
    uint8_t check[4];
    int32_t checkCount;
    uint8_t frameEnd; // of the last subpacket
    int32_t length;
    uint8_t data[ZMODEM_BLOCK_SIZE + 1]; // room for a terminating zero
};

struct ZmodemEngine
{
    ZmodemCallbacks callbacks;
    void *user;
    int32_t direction; // ZMODEM_IDLE, ZMODEM_SENDING, ZMODEM_RECEIVING
    int32_t state;     // sender 1-8, receiver 10-12, 0 idle
    std::FILE *file;
    // The local file name when receiving (empty: the received name is used).
    char localName[ZMODEM_NAME_MAX + 1];
    // The remote name when sending, the target folder when receiving.
    char remoteName[ZMODEM_NAME_MAX + 1];
    bool keepLocalName;
    uint32_t fileSize;
    uint32_t fileTime;     // modification time of the file sent, in seconds
    uint32_t offset;       // current position
    uint32_t blockStart;   // start of the last data block sent
    uint32_t filePosition; // where the next read from the file starts
    int32_t retries;       // sends in a row without any answer
    int32_t blocksSinceAck;
    int32_t ackWindow; // blocks per acknowledgement request, 1..10
    int32_t goodCount; // 0..10
    // Sender: the position of the last ZRPOS followed, how many more ZRPOS
    // for it the blocks on their way will still bring (each one the receiver
    // refuses asks again), and where the blocks not yet answered start,
    // oldest first.
    uint32_t restartPosition;
    int32_t staleRequests;
    // Sender: where the data began (the position the offer was answered
    // with), the furthest a block sent reached, and which points of the
    // grid of ZMODEM_SPLIT_SIZE bytes from dataStart a subpacket sent ended
    // at, one bit each (allocated with the send). Together with the file's
    // end these are every position the receiver can rightly be at: any
    // other it did not get from this sender.
    uint32_t dataStart;
    uint32_t sentEnd;
    uint8_t *sentEnds;
    uint32_t sentEndsBytes;
    // Sender: the furthest position the receiver asked for, and the sends
    // asking for an answer since the receiver last got further (a ZACK or a
    // request for a later position).
    uint32_t furthestRequest;
    int32_t sendsWithoutProgress;
    int32_t blocksUnanswered;
    uint32_t unansweredStarts[4 * ZMODEM_WINDOW_MAX];
    // A further ZRPOS for the position just resent came sooner than its
    // answer could: the resend is repeated once, when the gap has passed,
    // if no acknowledgement came meanwhile. The gap follows the time the
    // receiver takes to acknowledge.
    bool resendPending;
    int32_t sameRestarts; // resends of restartPosition without an acknowledgement
    int32_t answerMs;
    // Receiver: a ZRPOS went out; until the data it asked for arrives, what
    // the line carries is skipped without a word.
    bool resyncing;
    // Receiver: ms since the last ZRPOS, which is repeated while the data
    // it asked for does not come within a few times the sender's usual
    // answer time (answerMs, -1 until measured): a sender may drop a
    // request that came while it was finishing a frame.
    int32_t sinceRequestMs;
    bool awaitingData;
    int32_t resyncRepeats; // each repeat waits twice as long
    bool sizeKnown;        // the sender announced the file's length
    // Receiver: the file is written to partPath in the target folder and put
    // in place under targetPath only once it is complete.
    char targetPath[ZMODEM_PATH_MAX];
    char partPath[ZMODEM_PATH_MAX + ZMODEM_PART_ENDING_MAX];
    // The part's name as held for the termination signal's clean-up (0:
    // none), from before the file exists until it is in place or removed.
    int partHeld;
    bool timerActive;
    bool awaitingAnswer;
    int32_t elapsedMs;
    bool escapeControls; // the receiver asked for every control byte escaped
    // The receiver can read CRC-32: binary headers and data subpackets carry
    // it. A CRC-16 starting from 0 does not change when zero bytes come in
    // front of what it covers, so a subpacket that gained one on the line
    // would pass as good and shift the file.
    bool sendCrc32;
    // The transfer ended as a failure (cancelled, refused or given up): its
    // file is closed and nothing more is read until the engine is reset.
    bool ended;
    // Advanced by every reset, so that code running after a callback can tell
    // that its owner ended the transfer meanwhile.
    uint32_t generation;
    ZmodemParser parser;
    uint8_t block[ZMODEM_BLOCK_SIZE];
    // One escaped data subpacket (every byte may double) with its end and
    // check, or one header.
    uint8_t out[2 * ZMODEM_BLOCK_SIZE + 16];
};

// Null when memory is exhausted.
ZmodemEngine *zmodem_create(const ZmodemCallbacks *callbacks, void *user);
void zmodem_free(ZmodemEngine *engine);
// Back to idle without a word on the link, closing any open file; a file
// being received that is not complete is removed.
void zmodem_reset(ZmodemEngine *engine);

// Starts sending the file at localPath under remoteName (at most
// ZMODEM_NAME_MAX characters). False while a transfer is active, when the name
// does not fit, or when the file cannot be opened or is 4 GiB or larger.
bool zmodem_start_send(ZmodemEngine *engine, const char *localPath, const char *remoteName);
// Starts receiving one file into folder (at most ZMODEM_NAME_MAX characters;
// empty for the working folder). With keepLocalName the file is stored as
// localName, else under the last element of the name the sender gives. The
// file appears under that name only when it arrived whole; until then an
// existing file of the name stays as it was. False while a transfer is
// active or when a text does not fit.
bool zmodem_start_receive(ZmodemEngine *engine, const char *folder, const char *localName,
                          bool keepLocalName);
// End a transfer: one not yet done is cancelled on the link with the abort
// sequence; the engine is then reset.
void zmodem_stop_send(ZmodemEngine *engine);
void zmodem_stop_receive(ZmodemEngine *engine);

void zmodem_tick(ZmodemEngine *engine, int32_t elapsedMs);
// Counts time toward the transfer's timers without judging them: the next
// tick does, after the bytes that arrived meanwhile were taken.
void zmodem_advance(ZmodemEngine *engine, int32_t elapsedMs);
// Milliseconds until a tick has work that time alone brings (a repeated
// block after its gap); INT32_MAX when none. The transfer's slower timers are
// served by the owner's regular ticks.
int32_t zmodem_next_deadline(const ZmodemEngine *engine);
// Stops consuming once the engine is idle or its transfer has ended as a
// failure.
void zmodem_input(ZmodemEngine *engine, const uint8_t *bytes, int32_t length);

// The abort sequence: eight CAN bytes, then ten backspaces.
constexpr int32_t ZMODEM_ABORT_LENGTH = 18;
extern const uint8_t zmodem_abort_sequence[ZMODEM_ABORT_LENGTH];

// The XMODEM CRC-16 (polynomial 0x1021, initial 0) folded over bytes.
uint16_t zmodem_crc16(uint16_t crc, const uint8_t *bytes, int32_t length);
