#include "protocol/vnp_mdi_transfer.h"

#include "protocol/vnp_engine.h"
#include "protocol/vnp_modes.h"
#include "protocol/vnp_notifications.h"
#include "protocol/zmodem.h"

namespace {

enum SendState : int32_t {
    SendStart,
    SendComplete,
    SendError,
};

enum ReceiveState : int32_t {
    ReceiveStart,
    ReceiveDelay,
    ReceiveComplete,
    ReceiveError,
};

enum : int32_t {
    PhaseStarted = 1,
    PhaseRunning = 2,
    PhaseFinished = 3,
    PhaseFailed = 4,
};

enum : int32_t {
    TransferOff = 0,
    TransferReceiving = 1,
    TransferSending = 2,
};

// Twelve 1 s time-outs in a row without a sign of the peer fail a transfer.
constexpr int32_t SILENT_SECONDS_MAX = 12;
// A receive hears the peer in any byte it sends: a sender whose offers are
// damaged keeps sending them, and a third offer may come after more than the
// silence above. Bytes that never make a frame end it after this many.
constexpr int32_t FRAMELESS_SECONDS_MAX = 60;

// A child's count of silent seconds. A send's resends report positions it
// reported before: only a position beyond the furthest one shows that the
// receiver answered.
struct Silence
{
    int32_t seconds;
    int32_t furthest;
};

VnpEngine *engineOf(VnsmMachine *m)
{
    return vnp_machine_engine(m);
}

bool isTransferEvent(uint32_t event)
{
    return event >= EV_ZMODEM_TX_STARTUP && event <= EV_ZMODEM_RX_POS;
}

// The transfer's phase, with its total or position where an event's value
// gives one (a negative value gives none); the job hears of every change.
void report(VnpEngine *engine, int32_t phase)
{
    const VnpTransferRequest &request = engine->mdi.transferRequest;
    if (request.progress.phase) {
        *request.progress.phase = phase;
    }
    vnp_set_job_state(request.job, VNP_JOB_PROGRESS);
}

void reportTotal(VnpEngine *engine, int32_t phase, int32_t total)
{
    const VnpProgressRef &progress = engine->mdi.transferRequest.progress;
    if (total >= 0) {
        if (progress.total) {
            *progress.total = uint64_t(total);
        }
        if (progress.done) {
            *progress.done = 0;
        }
    }
    report(engine, phase);
}

void reportPosition(VnpEngine *engine, int32_t phase, int32_t position)
{
    const VnpProgressRef &progress = engine->mdi.transferRequest.progress;
    if (progress.done && position >= 0) {
        *progress.done = uint64_t(position);
    }
    report(engine, phase);
}

// ---- send ----

int32_t onSendStart(VnsmMachine *m, uint32_t event, int32_t arg, void *)
{
    VnpEngine *engine = engineOf(m);
    auto *silence = static_cast<Silence *>(m->data);
    if (event == VNSM_EV_STATE_ENTER) {
        *silence = {0, -1};
        const VnpTransferRequest &request = engine->mdi.transferRequest;
        engine->mdi.transferState = TransferSending;
        if (!engine->mdi.transfer) {
            return SendError;
        }
        zmodem_reset(engine->mdi.transfer);
        return zmodem_start_send(engine->mdi.transfer, request.localPath, request.remoteName) ? -1
                                                                                              : SendError;
    }
    if (event == VNSM_EV_STATE_TIMEOUT) {
        return ++silence->seconds >= SILENT_SECONDS_MAX ? SendError : -1;
    }
    if (!isTransferEvent(event)) {
        return -1;
    }
    if (event != EV_ZMODEM_TX_POS || arg > silence->furthest) {
        silence->seconds = 0;
    }
    switch (event) {
    case EV_ZMODEM_TX_STARTUP:
        reportPosition(engine, PhaseStarted, 0);
        return -1;
    case EV_ZMODEM_TX_SIZE:
        reportTotal(engine, PhaseStarted, arg);
        return -1;
    case EV_ZMODEM_TX_DATE:
        // The value is the file's time, no position.
        report(engine, PhaseRunning);
        return -1;
    case EV_ZMODEM_TX_POS:
        if (arg > silence->furthest) {
            silence->furthest = arg;
        }
        reportPosition(engine, PhaseRunning, arg);
        return -1;
    case EV_ZMODEM_TX_FINISHED:
        return SendComplete;
    case EV_ZMODEM_TX_ABORTED:
    case EV_ZMODEM_TX_CANCELED:
    case EV_ZMODEM_TX_STOPPED:
    case EV_ZMODEM_TX_TIMEOUT:
        return SendError;
    default:
        return -1;
    }
}

// Stopping right after ZFIN cancels the receiver's side with the abort
// sequence instead of waiting for its ZFIN: the device judges the file by its
// content.
int32_t onSendEnd(VnsmMachine *m, uint32_t event, int32_t arg, void *)
{
    if (event != VNSM_EV_STATE_ENTER) {
        return -1;
    }
    VnpEngine *engine = engineOf(m);
    if (engine->mdi.transfer) {
        zmodem_stop_send(engine->mdi.transfer);
    }
    m->result = arg;
    engine->mdi.transferState = TransferOff;
    report(engine, arg == VNP_OK ? PhaseFinished : PhaseFailed);
    // The job's texts and progress are not touched after its transfer.
    engine->mdi.transferRequest = {};
    return -1;
}

// ---- receive ----

// A receiving child's count of seconds without a byte from the peer, and
// without a frame of it.
struct ReceiveSilence
{
    int32_t silentSeconds;
    int32_t framelessSeconds;
    uint32_t bytesIn; // the engine's count at the last time-out
};

// Shared by the receive and configuration-sync children; only the receive
// child reports progress. A line that goes dead fails the receive after the
// same silence as a send, not at the end of its job's far longer bound.
int32_t receiveEvent(VnsmMachine *m, uint32_t event, int32_t arg, bool withProgress)
{
    VnpEngine *engine = engineOf(m);
    auto *silence = static_cast<ReceiveSilence *>(m->data);
    if (event == VNSM_EV_STATE_TIMEOUT) {
        if (engine->mdi.transferBytesIn != silence->bytesIn) {
            silence->bytesIn = engine->mdi.transferBytesIn;
            silence->silentSeconds = 0;
        } else {
            ++silence->silentSeconds;
        }
        ++silence->framelessSeconds;
        return silence->silentSeconds >= SILENT_SECONDS_MAX ||
                       silence->framelessSeconds >= FRAMELESS_SECONDS_MAX
                   ? ReceiveError
                   : -1;
    }
    if (isTransferEvent(event)) {
        silence->silentSeconds = 0;
        silence->framelessSeconds = 0;
    }
    switch (event) {
    case EV_ZMODEM_RX_FINISHED:
        zmodem_reset(engine->mdi.transfer);
        return ReceiveDelay;
    case EV_ZMODEM_RX_ABORTED:
    case EV_ZMODEM_RX_CANCELED:
    case EV_ZMODEM_RX_STOPPED:
        return ReceiveError;
    default:
        break;
    }
    if (!withProgress) {
        return -1;
    }
    switch (event) {
    case EV_ZMODEM_RX_STARTED:
        reportPosition(engine, PhaseStarted, 0);
        return -1;
    case EV_ZMODEM_RX_SIZE:
        reportTotal(engine, PhaseStarted, arg);
        return -1;
    case EV_ZMODEM_RX_POS:
        reportPosition(engine, PhaseRunning, arg);
        return -1;
    default:
        return -1;
    }
}

bool startReceive(VnsmMachine *m, const char *folder, const char *localName, bool keepLocalName)
{
    VnpEngine *engine = engineOf(m);
    *static_cast<ReceiveSilence *>(m->data) = {0, 0, engine->mdi.transferBytesIn};
    engine->mdi.transferState = TransferReceiving;
    if (!engine->mdi.transfer) {
        return false;
    }
    zmodem_reset(engine->mdi.transfer);
    return zmodem_start_receive(engine->mdi.transfer, folder, localName, keepLocalName);
}

int32_t onReceiveStart(VnsmMachine *m, uint32_t event, int32_t arg, void *)
{
    VnpEngine *engine = engineOf(m);
    if (event == VNSM_EV_STATE_ENTER) {
        const VnpTransferRequest &request = engine->mdi.transferRequest;
        const bool keep = request.localName && *request.localName;
        return startReceive(m, request.folder, request.localName, keep) ? -1 : ReceiveError;
    }
    return receiveEvent(m, event, arg, true);
}

// The device's ZFIN is not awaited: the abort sequence ends its side.
int32_t onDelay(VnsmMachine *, uint32_t event, int32_t, void *)
{
    return event == VNSM_EV_STATE_TIMEOUT ? ReceiveComplete : -1;
}

int32_t onReceiveEnd(VnsmMachine *m, uint32_t event, int32_t arg, void *)
{
    if (event != VNSM_EV_STATE_ENTER) {
        return -1;
    }
    VnpEngine *engine = engineOf(m);
    vnp_send_abort_sequence(engine);
    if (engine->mdi.transfer) {
        zmodem_stop_receive(engine->mdi.transfer);
    }
    m->result = arg;
    engine->mdi.transferState = TransferOff;
    report(engine, arg == VNP_OK ? PhaseFinished : PhaseFailed);
    // The job's texts and progress are not touched after its transfer.
    engine->mdi.transferRequest = {};
    return -1;
}

// ---- configuration sync ----

int32_t onSyncStart(VnsmMachine *m, uint32_t event, int32_t arg, void *)
{
    VnpEngine *engine = engineOf(m);
    if (event == VNSM_EV_STATE_ENTER) {
        return startReceive(m, engine->configFolder, engine->configFile, true) ? -1 : ReceiveError;
    }
    return receiveEvent(m, event, arg, false);
}

int32_t onSyncEnd(VnsmMachine *m, uint32_t event, int32_t arg, void *)
{
    if (event != VNSM_EV_STATE_ENTER) {
        return -1;
    }
    VnpEngine *engine = engineOf(m);
    vnp_send_abort_sequence(engine);
    if (engine->mdi.transfer) {
        zmodem_reset(engine->mdi.transfer);
    }
    m->result = arg;
    engine->mdi.transferState = TransferOff;
    return -1;
}

} // namespace

const VnsmState vnp_mdi_send_states[] = {
    vnsm_data_entry(sizeof(Silence)),
    {"Start", &onSendStart, 0, {}, 1000},
    {"Complete", &onSendEnd, VNSM_FINAL, VnsmParam(intptr_t{VNP_OK}), 0},
    {"Error", &onSendEnd, VNSM_FINAL, VnsmParam(intptr_t{VNP_ERR_FAILED}), 0},
    {},
};

const VnsmState vnp_mdi_receive_states[] = {
    vnsm_data_entry(sizeof(ReceiveSilence)),
    {"Start", &onReceiveStart, 0, {}, 1000},
    {"Delay", &onDelay, 0, {}, 100},
    {"Complete", &onReceiveEnd, VNSM_FINAL, VnsmParam(intptr_t{VNP_OK}), 0},
    {"Error", &onReceiveEnd, VNSM_FINAL, VnsmParam(intptr_t{VNP_ERR_FAILED}), 0},
    {},
};

const VnsmState vnp_mdi_config_sync_receive_states[] = {
    vnsm_data_entry(sizeof(ReceiveSilence)),
    {"Start", &onSyncStart, 0, {}, 1000},
    {"Delay", &onDelay, 0, {}, 100},
    {"Complete", &onSyncEnd, VNSM_FINAL, VnsmParam(intptr_t{VNP_OK}), 0},
    {"Error", &onSyncEnd, VNSM_FINAL, VnsmParam(intptr_t{VNP_ERR_FAILED}), 0},
    {},
};
