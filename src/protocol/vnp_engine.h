#pragma once

// The link engine core: one context per device link. The engine never blocks
// and never touches the byte device itself: its owner hands it received bytes
// (vnp_receive), elapsed time (vnp_tick) and jobs (vnp_start_job) from one
// thread, and the engine answers through the owner's callbacks.

#include "protocol/boots_line.h"
#include "protocol/lw_frame.h"
#include "protocol/mdi_frame.h"
#include "protocol/vn_crc32.h"
#include "protocol/vnp_job.h"
#include "protocol/vnp_mdi_transfer.h"
#include "protocol/vnp_types.h"
#include "protocol/vnp_version.h"
#include "protocol/vnsm.h"
#include "protocol/wizard_frame.h"

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>

struct QmfBuffer;
struct ZmodemEngine;

constexpr size_t VNP_TEXT_BUFFER_SIZE = 128;
constexpr size_t VNP_SERIAL_NUMBER_SIZE = 4;
constexpr size_t VNP_DIP_TEXT_SIZE = 64;
constexpr size_t VNP_CONFIG_NAME_SIZE = 256;

// The device's DIP configuration as it reports it.
struct VnpDipConfig
{
    uint8_t value1;
    uint8_t value2;
    uint32_t value3;
    uint32_t value4;
    char text[VNP_DIP_TEXT_SIZE]; // always zero-terminated
};

// What the device reported about itself. Read and written only through the
// vnp_* getters and setters below, which hold the engine's info mutex: the
// engine's thread fills the slots while other threads may read them.
struct VnpDeviceInfo
{
    bool productValid;
    uint16_t productId;
    bool bootVersionValid;
    vn::Version bootVersion;
    bool appVersionValid;
    vn::Version appVersion;
    bool extraVersionValid[2];
    vn::Version extraVersion[2];
    bool serialValid;
    int32_t serialLength; // at most VNP_SERIAL_NUMBER_SIZE
    uint8_t serial[VNP_SERIAL_NUMBER_SIZE];
    bool dipValid;
    VnpDipConfig dip;
    uint32_t systemStatus; // no validity flag
};

// Link probing: the UNKNOWNM machine and the parsers its probes select.
struct VnpProbeState
{
    VnsmMachine machine;
    BootsLineParser boots; // boot-loader lines while probing
    WizardParser wizard;   // WIZARD frames while probing
    MdiMessage mdi;        // MDI frames while probing
    LwParser lw;           // LW replies while probing
};

// A boot-loader console link. The flash step's open file and buffer live here
// rather than in its machine, so that they are released whatever ends the
// step (a new flash, the engine's end).
struct VnpBootsState
{
    BootsLineParser parser;
    VnsmMachine machine; // BOOTSM
    std::FILE *file;     // the image being uploaded, or null
    uint8_t *buffer;     // one upload piece (vnp_malloc), or null
    uint64_t fileSize;
    uint64_t position; // bytes of the file sent so far
};

struct VnpWizardState
{
    WizardMessage request;
    uint8_t output[WIZARD_MAX_FRAME]; // the encoded request frame
    WizardParser parser;
    VnsmMachine machine; // WIZARDM
};

// What tells a UDS or A2B request's answer from another's: the command it
// went out with, and for UDS the service asked for and the leading request
// bytes the server's positive response repeats (a sub-function, a data or
// routine identifier, a block counter). A2B answers carry nothing of the
// kind.
constexpr int32_t VNP_BUS_ECHO_MAX = 3;

struct VnpBusRequestKey
{
    uint16_t command;
    uint8_t serviceId;
    uint8_t echoLength;
    uint8_t echo[VNP_BUS_ECHO_MAX];
};

// The UDS or A2B request in flight on a bus, whose answer is awaited. The
// device answers its requests in the order it got them; order is the send's
// place among the waits, so an error reply that names no request goes to
// the oldest.
struct VnpBusAnswerWait
{
    bool awaiting;
    VnpBusRequestKey key;
    uint32_t order; // the send's place among the bus requests
    int32_t remainingMs;
};

// A request no longer awaited whose answer may still come: one told
// unanswered (its answer or refusal is late), one that asked for no answer
// (only a refusal may come), or one whose wait a later send of the bus
// superseded. Kept for a while so that what it is owed settles no later
// request; it takes only what cannot be the in-flight request's.
struct VnpBusOwedAnswer
{
    bool open;
    bool suppressed;
    bool silent; // its ending is nobody's any more: tell nothing
    VnpBusRequestKey key;
    uint32_t order;
    int32_t remainingMs;
};

// How many such requests a bus remembers; the oldest makes room.
constexpr int32_t VNP_BUS_OWED_ANSWERS = 16;

struct VnpMdiState
{
    int32_t transferState; // 0 none, 1 receiving a file, 2 sending one
    // Bytes the running transfer was given, valid or not (wraps around).
    uint32_t transferBytesIn;
    // What the next send or receive child moves: set by the job state that
    // hosts the child when it is entered.
    VnpTransferRequest transferRequest;
    MdiRequest request;
    uint8_t output[MDI_MAX_FRAME]; // the encoded request frame
    // The command of the last request sent: the one the running step awaits
    // an answer to.
    uint16_t sentCommand;
    MdiMessage message;            // the receive parser and the message it delivers
    ZmodemEngine *transfer;        // created with the mode; null when memory ran out
    VnsmMachine machine;           // MDIM
    // The keep-alive: its tries since Idle, and whether the device was heard
    // during the current one.
    int32_t pingTries;
    bool pingHeard;
    VnpBusAnswerWait answers[VNP_BUS_ANSWER_KINDS];
    VnpBusOwedAnswer owed[VNP_BUS_ANSWER_KINDS][VNP_BUS_OWED_ANSWERS];
    uint32_t answerOrder;
    // How long each bus's send awaits its answer; set from any thread.
    std::atomic<int32_t> answerTimeMs[VNP_BUS_ANSWER_KINDS];
};

struct VnpLwState
{
    VnsmMachine machine; // LWM
    LwParser parser;
    LwRequest request; // also used by the LW probe
    // The flash step's working state. The image is held from the step's start
    // to its end; one left by a step that never ended is released by the next
    // flash or the engine's end.
    QmfBuffer *image;
    uint32_t imageSize;
    uint16_t block; // the next block number
    CrcState crc;   // over the image bytes sent so far
};

struct VnpEngine
{
    // Current mode index, VNP_MODE_UNKNOWN .. VNP_MODE_LW. Written on the
    // owner's thread only; atomic because the owner's status accessors read it
    // from other threads.
    std::atomic<int32_t> mode;
    uint32_t baud; // last rate set through vnp_set_baud; 0 at creation
    VnpEngineCallbacks callbacks;
    char text[VNP_TEXT_BUFFER_SIZE]; // formatted text of vnp_send_text
    int32_t parserSelect;            // receive parser while probing (mode 0); 0 none
    VnpProbeState probe;
    int32_t foundMode; // the mode the last successful probe found
    VnpBootsState boots;
    VnpWizardState wizard;
    VnpMdiState mdi;
    VnpLwState lw;
    // The next job transaction id: read and advanced only by the client when
    // it queues a job; the engine never touches it.
    uint16_t transactionCounter;
    VnpJobStruct *currentJob;     // owned by the owner
    uint16_t notificationCounter; // sequence number of the next notification
    VnpNotification notification;
    uint8_t notifyEnabled[VNP_NOTIFY_KIND_COUNT];
    // Non-zero: no probing until asked to connect. Atomic because the owner
    // clears it from the thread that asks to connect.
    std::atomic<int32_t> autoConnectOff;
    int32_t preferredMode;
    // Debug output switch sent to the device by every entry sequence: 0 at
    // creation, then the value of the last debug-enable job, so that
    // re-authenticating keeps what the owner asked for.
    uint8_t debugSetting;
    VnpDeviceInfo info;
    mutable std::mutex infoMutex; // guards info
    // Configuration sync: set by no operation yet, so the step that uses it
    // ends without a transfer.
    bool configSync;
    char configFolder[VNP_CONFIG_NAME_SIZE];
    char configFile[VNP_CONFIG_NAME_SIZE];
    void *owner;
};

// Creates a zero-initialised engine in mode 0 with every mode created and none
// started; null when memory is exhausted.
VnpEngine *vnp_engine_create(const VnpEngineCallbacks *callbacks, void *owner);
int vnp_engine_free(VnpEngine *engine);

// Enters a mode (starting its machine from state 0) and posts a mode
// notification. The mode left behind keeps its state. Returns 1.
int vnp_switch_mode(VnpEngine *engine, int32_t mode);
// Sets the device's rate and logs it; a changed rate is stored and posted.
// Returns 1.
int vnp_set_baud(VnpEngine *engine, uint32_t baud);

void vnp_send(VnpEngine *engine, const uint8_t *bytes, int32_t length);
// Sends formatted text of at most 127 characters.
void vnp_send_text(VnpEngine *engine, const char *format, ...) __attribute__((format(printf, 2, 3)));
int32_t vnp_tx_room(VnpEngine *engine);

// Received bytes, elapsed time. Both return 1.
int vnp_receive(VnpEngine *engine, const uint8_t *bytes, int32_t length);
int vnp_tick(VnpEngine *engine, int32_t elapsedMs);
// Time passed, counted by the current mode's states (and a file transfer)
// but judged only at the next tick, so that bytes that arrived meanwhile are
// taken first and a state entered in between is not charged with it. An owner
// that advances the time as it passes ticks with 0. Returns 1.
int vnp_advance(VnpEngine *engine, int32_t elapsedMs);

// Milliseconds until the engine's next tick has something to judge (a
// state's time-out, a transfer's repeat); INT32_MAX when only bytes or a job
// can move it. A running job or file transfer also wants the owner's regular
// ticks, which busy tells.
int32_t vnp_next_deadline(VnpEngine *engine, bool *busy);

// True when the engine can take the next job (a finished current job is
// dropped here).
bool vnp_job_idle(VnpEngine *engine);
// Starts the job the owner placed in currentJob. Returns 1, or -1 without one.
int vnp_start_job(VnpEngine *engine);
// Both act through the job's engine pointer; nothing for a null job.
void vnp_set_job_state(VnpJobStruct *job, int32_t state);
void vnp_finish_job(VnpJobStruct *job, int32_t result);

VnpJobStruct *vnp_current_job(const VnpEngine *engine);
void *vnp_owner(const VnpEngine *engine);
// These two may be called from any thread.
int32_t vnp_mode(const VnpEngine *engine);
int vnp_set_auto_connect_off(VnpEngine *engine, int32_t value);
// Chooses the receive parser of mode 0 (0 none: raw bytes, 1 boot-loader
// lines, 2 WIZARD frames, 3 MDI frames, 4 LW replies) and resets it. Returns
// 1, or 0 for a number without a parser (the selection is then unchanged).
int vnp_set_parser(VnpEngine *engine, int32_t parser);

// Prepares the notification record (kind, next sequence number, engine) for
// the caller to fill, then vnp_deliver hands it to the owner when its kind is
// enabled.
VnpNotification *vnp_post(VnpEngine *engine, int32_t kind);
void vnp_deliver(VnpNotification *notification);

// Device information. Getters return 1, or -5 while the device has not
// reported the value; a null output only tests validity.
void vnp_reset_device_info(VnpEngine *engine);
int vnp_product_id(const VnpEngine *engine, uint16_t *out);
int vnp_boot_version(const VnpEngine *engine, vn::Version *out);
int vnp_app_version(const VnpEngine *engine, vn::Version *out);
int vnp_extra_version(const VnpEngine *engine, int32_t index, vn::Version *out);
// Copies the smaller of size and the stored length.
int vnp_serial_number(const VnpEngine *engine, uint8_t *buffer, int32_t size);
int vnp_dip_config(const VnpEngine *engine, VnpDipConfig *out);
// -7 for a null output, else 1 (the status has no validity flag).
int vnp_system_status(const VnpEngine *engine, uint32_t *out);

// Setters used as the device reports; a null record marks the slot invalid.
// They post nothing: the reporting step decides when to notify.
void vnp_set_product_id(VnpEngine *engine, uint16_t productId);
void vnp_set_boot_version(VnpEngine *engine, const vn::Version *version);
void vnp_set_app_version(VnpEngine *engine, const vn::Version *version);
int vnp_set_extra_version(VnpEngine *engine, int32_t index, const vn::Version *version);
// Keeps at most 4 bytes.
void vnp_set_serial_number(VnpEngine *engine, const uint8_t *bytes, int32_t length);
void vnp_set_dip_config(VnpEngine *engine, const VnpDipConfig *config);
void vnp_set_system_status(VnpEngine *engine, uint32_t status);

void vnp_log(VnpEngine *engine, const char *tag, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void vnp_logv(VnpEngine *engine, const char *tag, const char *format, va_list args);
void *vnp_malloc(VnpEngine *engine, size_t size);
void vnp_free(VnpEngine *engine, void *block);

// "VNP_EV_NEWJOB" and so on for the engine events; null for other codes.
const char *vnp_event_name(uint32_t event);
// Reads a big-endian 32-bit value; returns the pointer past it.
const uint8_t *vnp_read_u32_be(const uint8_t *bytes, uint32_t *out);
