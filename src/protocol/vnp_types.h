#pragma once

// Codes and records shared by the link engine, its modes and its owner.

#include <cstdarg>
#include <cstddef>
#include <cstdint>

struct VnpEngine;
struct VnpJobStruct;

// Results of engine operations and jobs.
enum : int32_t {
    VNP_OK = 1,
    VNP_ERR_FAILED = -1,
    VNP_ERR_INVALID_JOB = -3, // the current link mode cannot run this job type
    VNP_ERR_NO_LINK = -4,
    VNP_ERR_NOT_REPORTED = -5, // the device has not reported this information
    VNP_ERR_VERIFY = -6,
    VNP_ERR_NULL_OUTPUT = -7,
};

// Link modes, the indices of the mode table.
enum : int32_t {
    VNP_MODE_UNKNOWN = 0, // link probing
    VNP_MODE_BOOTS = 1,
    VNP_MODE_WIZARD = 2,
    VNP_MODE_MDI = 3,
    VNP_MODE_LW = 4,
    VNP_MODE_COUNT = 5,
};

// Job states.
enum : int32_t {
    VNP_JOB_QUEUED = 0,
    VNP_JOB_RUNNING = 2,
    VNP_JOB_PROGRESS_START = 3,
    VNP_JOB_PROGRESS = 4,
    VNP_JOB_FINISHED = 5,
};

// Engine events, handed to the mode event operations and to the machines.
enum : uint32_t {
    VNP_EV_SWITCHTO = 0x10000000,
    VNP_EV_SWITCHFROM = 0x10000001,
    VNP_EV_NEWJOB = 0x10000002,
    VNP_EV_CANCELJOB = 0x10000003,
    VNP_EV_RAWDATA = 0x10000004,
    VNP_EV_BOOTS_RESPONSE = 0x10000005,
    VNP_EV_LW_MESSAGE = 0x10000006,
    VNP_EV_WIZARD_MESSAGE = 0x10000007,
    VNP_EV_MDI_MESSAGE = 0x10000008,
};

// File-transfer events: the transfer engine's event n arrives as
// EV_ZMODEM_TX_STARTUP + n.
enum : uint32_t {
    EV_ZMODEM_TX_STARTUP = 0x20000000,
    EV_ZMODEM_TX_FINISHED = 0x20000001,
    EV_ZMODEM_TX_ABORTED = 0x20000002,
    EV_ZMODEM_TX_CANCELED = 0x20000003,
    EV_ZMODEM_TX_STOPPED = 0x20000004,
    EV_ZMODEM_TX_TIMEOUT = 0x20000005,
    EV_ZMODEM_TX_SIZE = 0x20000006,
    EV_ZMODEM_TX_DATE = 0x20000007,
    EV_ZMODEM_TX_POS = 0x20000008,
    EV_ZMODEM_RX_STARTED = 0x20000009,
    EV_ZMODEM_RX_FINISHED = 0x2000000A,
    EV_ZMODEM_RX_ABORTED = 0x2000000B,
    EV_ZMODEM_RX_CANCELED = 0x2000000C,
    EV_ZMODEM_RX_STOPPED = 0x2000000D,
    EV_ZMODEM_RX_SIZE = 0x2000000E,
    EV_ZMODEM_RX_DATE = 0x2000000F,
    EV_ZMODEM_RX_POS = 0x20000010,
};

// Notification kinds. Kinds 5 and 14 carry nothing the owner uses; kinds 3
// and 14 are not delivered unless the owner enables them.
enum : int32_t {
    VNP_NOTIFY_DEVICE_INFO = 1,
    VNP_NOTIFY_MODE = 2, // link mode or baud rate changed
    VNP_NOTIFY_CONFIG_SYNC = 3,
    VNP_NOTIFY_FLASH_PROGRESS = 4,
    VNP_NOTIFY_TRANSFER = 6,
    VNP_NOTIFY_DEBUG_TEXT = 7,
    VNP_NOTIFY_CAN = 8,
    VNP_NOTIFY_MOST = 9,
    VNP_NOTIFY_UDS = 10,
    VNP_NOTIFY_PROFILE = 11,
    VNP_NOTIFY_A2B = 12,
    VNP_NOTIFY_DSP_FEATURE = 13,
    // The wait for a bus request's answer ended: the subtype is the bus
    // (VnpBusAnswerKind), payload byte 0 the ending (VnpBusAnswerEnd + 128).
    VNP_NOTIFY_BUS_ANSWER = 15,
    VNP_NOTIFY_KIND_COUNT = 16,
};

// The buses whose requests the device answers later, one at a time each.
enum VnpBusAnswerKind : int32_t {
    VNP_BUS_UDS = 0,
    VNP_BUS_A2B = 1,
    VNP_BUS_ANSWER_KINDS = 2,
};

// How the wait for a bus request's answer ended.
enum VnpBusAnswerEnd : int32_t {
    VNP_BUS_ANSWERED = 1,
    VNP_BUS_REFUSED = -1,    // the device's error reply
    VNP_BUS_UNANSWERED = -2, // its time-out passed
    VNP_BUS_LINK_LOST = -3,  // the link ended first
    // Not the end of the awaited request's wait: the answer or refusal of a
    // request already told unanswered came late, or a request that asked
    // for no answer was refused.
    VNP_BUS_LATE = -4,
    VNP_BUS_REFUSED_UNAWAITED = -5,
};

constexpr size_t VNP_NOTIFY_PAYLOAD_SIZE = 2052;

// The one notification record of an engine, reused by every post; valid only
// during the owner's notify call. The owner reads some kinds at fixed offsets
// (a UDS message starts at `subtype`), so the layout is pinned.
struct VnpNotification
{
    int32_t kind;
    uint32_t sequence;
    VnpEngine *engine;
    int32_t subtype;
    uint8_t payload[VNP_NOTIFY_PAYLOAD_SIZE];
};
static_assert(offsetof(VnpNotification, sequence) == 4);
static_assert(offsetof(VnpNotification, engine) == 8);
static_assert(offsetof(VnpNotification, subtype) == 16);
static_assert(offsetof(VnpNotification, payload) == 20);
static_assert(sizeof(VnpNotification) == 2072);

// The owner's callbacks. Every entry receives the engine first; a missing
// entry is skipped.
struct VnpEngineCallbacks
{
    int32_t (*read)(VnpEngine *engine, uint8_t *buffer, int32_t maximum);
    void (*write)(VnpEngine *engine, const uint8_t *bytes, int32_t length);
    int32_t (*txRoom)(VnpEngine *engine);
    void (*setBaud)(VnpEngine *engine, uint32_t baud);
    uint32_t (*getBaud)(VnpEngine *engine);
    // A job entering states 1 to 5.
    void (*jobState1)(VnpEngine *engine, VnpJobStruct *job);
    void (*jobState2)(VnpEngine *engine, VnpJobStruct *job);
    void (*jobState3)(VnpEngine *engine, VnpJobStruct *job);
    void (*jobState4)(VnpEngine *engine, VnpJobStruct *job);
    void (*jobState5)(VnpEngine *engine, VnpJobStruct *job);
    void (*log)(VnpEngine *engine, const char *tag, const char *format, va_list args);
    void *(*user)(VnpEngine *engine);
    void *(*malloc)(VnpEngine *engine, size_t size);
    void (*free)(VnpEngine *engine, void *block);
    void (*notify)(VnpEngine *engine, const VnpNotification *notification);
};
