#pragma once

#include "protocol/vnp_types.h"
#include "protocol/vnsm.h"

#include <cstdarg>

struct MdiMessage;
struct UdsMsgStruct;
struct VnpBusRequestKey;

// One link mode: its name and the operations through which the engine core
// drives it. Each operation takes the engine first and returns 1; the core
// skips an operation the mode does not have.
struct VnpMode
{
    const char *name;
    int (*create)(VnpEngine *engine);
    int (*start)(VnpEngine *engine);
    int (*destroy)(VnpEngine *engine);
    int (*rx)(VnpEngine *engine, const uint8_t *bytes, int32_t length);
    int (*tick)(VnpEngine *engine, int32_t elapsedMs);
    int (*event)(VnpEngine *engine, uint32_t event, int32_t arg, void *ptr);
};

// The modes in index order (VNP_MODE_UNKNOWN .. VNP_MODE_LW).
extern const VnpMode vnp_modes[VNP_MODE_COUNT];

// Helpers of the modes' machines.
VnpEngine *vnp_machine_engine(const VnsmMachine *machine);
// Log callback of every top machine: the machine's name is the line's tag.
void vnp_machine_log(VnsmMachine *machine, const char *format, va_list args);
// The ZMODEM cancel sequence (eight 0x18, ten 0x08): ends any file transfer
// the device may still be running.
void vnp_send_abort_sequence(VnpEngine *engine);
// Handler of a final state whose parameter is the result it reports.
int32_t vnp_state_result(VnsmMachine *machine, uint32_t event, int32_t arg, void *ptr);
// Handler of a mode's InvalidJob state: the job the mode cannot run fails,
// and the machine goes on to the state the parameter names (its Idle).
int32_t vnp_state_invalid_job(VnsmMachine *machine, uint32_t event, int32_t arg, void *ptr);
// Handler of a mode's Exit state: the link is lost. The current job fails and
// probing starts over, which also finds the device again.
int32_t vnp_state_exit(VnsmMachine *machine, uint32_t event, int32_t arg, void *ptr);
// Event names of a mode's machine that has no events of its own.
const char *vnp_machine_event_name(VnsmMachine *machine, uint32_t event);
// The current job when it has the given type, else null.
VnpJobStruct *vnp_current_job_of_type(VnpEngine *engine, int32_t type);
// The progress fields of a flash job (nothing for a null job); the owner
// reads them when the job reports a state.
void vnp_job_flash_progress(VnpJobStruct *job, int32_t phase, uint64_t total, uint64_t done);
void vnp_job_transfer_progress(VnpJobStruct *job, int32_t phase, uint64_t total, uint64_t done);
void vnp_job_transfer_phase(VnpJobStruct *job, int32_t phase);
void vnp_job_transfer_done(VnpJobStruct *job, uint64_t done);
// The flash job's path, always terminated within the field; an empty text
// for a null job.
const char *vnp_job_path(VnpJobStruct *job);

// Mode 0: link probing (UNKNOWNM).
int vnp_unknown_create(VnpEngine *engine);
int vnp_unknown_start(VnpEngine *engine);
int vnp_unknown_destroy(VnpEngine *engine);
int vnp_unknown_rx(VnpEngine *engine, const uint8_t *bytes, int32_t length);
int vnp_unknown_event(VnpEngine *engine, uint32_t event, int32_t arg, void *ptr);

// Mode 1: a boot-loader console (BOOTSM).
int vnp_boots_create(VnpEngine *engine);
int vnp_boots_start(VnpEngine *engine);
int vnp_boots_destroy(VnpEngine *engine);
int vnp_boots_rx(VnpEngine *engine, const uint8_t *bytes, int32_t length);

// Mode 2: a WIZARD link (WIZARDM), handed over to MDI once identified.
int vnp_wizard_create(VnpEngine *engine);
int vnp_wizard_start(VnpEngine *engine);
int vnp_wizard_destroy(VnpEngine *engine);
int vnp_wizard_rx(VnpEngine *engine, const uint8_t *bytes, int32_t length);

// Mode 3: an MDI link (MDIM).
int vnp_mdi_create(VnpEngine *engine);
int vnp_mdi_start(VnpEngine *engine);
int vnp_mdi_destroy(VnpEngine *engine);
int vnp_mdi_rx(VnpEngine *engine, const uint8_t *bytes, int32_t length);
int vnp_mdi_tick(VnpEngine *engine, int32_t elapsedMs);
// Time passed, counted by MDIM's states and a running file transfer, judged
// at the next tick.
int vnp_mdi_advance(VnpEngine *engine, int32_t elapsedMs);
int vnp_mdi_event(VnpEngine *engine, uint32_t event, int32_t arg, void *ptr);
// The innermost running machine of the MDI mode: log lines written there
// carry the chain of MDIM's current states.
VnsmMachine *vnp_mdi_innermost(VnpEngine *engine);
// The waits for the answers to UDS and A2B requests, one in flight per bus,
// held beside the job that runs so that a late answer holds no other job. A
// send's job starts the wait when its request leaves; a wait still open on
// that bus then stays only to take its own answer, told to nobody. Each
// ending is told to the owner (VNP_NOTIFY_BUS_ANSWER).
void vnp_mdi_await_answer(VnpEngine *engine, int32_t bus, const VnpBusRequestKey &key);
// A request that asked for no answer: only a refusal may come, within the
// bus's answer time, and it is told without ending the awaited request.
void vnp_mdi_owe_refusal(VnpEngine *engine, int32_t bus, const VnpBusRequestKey &key);
// What tells the answer to a UDS request from the answers to others.
VnpBusRequestKey vnp_uds_request_key(uint16_t command, const UdsMsgStruct &message);
// A message that answers a wait ends it. True when it was the device's error
// reply for a bus request: it is then no other request's.
bool vnp_mdi_take_answer(VnpEngine *engine, MdiMessage *message);
void vnp_mdi_advance_answers(VnpEngine *engine, int32_t elapsedMs);
// Ends the waits whose time-out has passed.
void vnp_mdi_expire_answers(VnpEngine *engine);
// Milliseconds until the first wait runs out; INT32_MAX without one.
int32_t vnp_mdi_answer_remaining(VnpEngine *engine);
// Ends every open wait with `end` (the link is gone).
void vnp_mdi_end_answers(VnpEngine *engine, int32_t end);

// Mode 4: an LW loader link (LWM).
int vnp_lw_create(VnpEngine *engine);
int vnp_lw_start(VnpEngine *engine);
int vnp_lw_destroy(VnpEngine *engine);
int vnp_lw_rx(VnpEngine *engine, const uint8_t *bytes, int32_t length);

// Child machines shared between the modes' tables.
//
// Authenticate: the empty command-0 request every 100 ms until the device
// answers it (the MDI probe and the MDI mode's first state).
extern const VnsmState vnp_authenticate_states[];
// The LW probe: synchronisation and handshake at 115200 baud.
extern const VnsmState vnp_lw_probe_states[];
// The boot-loader probe: "echo off" at 19200 to 460800 baud until "OK".
extern const VnsmState vnp_boots_probe_states[];
// The WIZARD probe: the configuration request at 19200 baud.
extern const VnsmState vnp_wizard_probe_states[];
// The steps of the MDI entry sequence, also run by jobs 8, 10 and 24.
extern const VnsmState vnp_mdi_version_states[];
extern const VnsmState vnp_mdi_serial_states[];
extern const VnsmState vnp_mdi_dip_states[];
extern const VnsmState vnp_mdi_config_sync_states[];
extern const VnsmState vnp_mdi_debug_states[];
extern const VnsmState vnp_mdi_status_states[];
// Job 25: one piece of debug text to the device.
extern const VnsmState vnp_mdi_debug_send_states[];
