#pragma once

// The transfer children of the MDI jobs: small machines that run inside a
// job's transfer state, switch the MDI mode into ZMODEM transfer mode (the
// received bytes go to the ZMODEM engine, its output goes raw on the link),
// start and stop the engine, and turn its events into the job's transfer
// progress. The engine's event n reaches them as EV_ZMODEM_TX_STARTUP + n.

#include "protocol/vnsm.h"

#include <cstdint>

struct VnpJobStruct;

// A progress triple somewhere in a job record: phase, total and position.
// Null members are not written.
struct VnpProgressRef
{
    int32_t *phase;
    uint64_t *total;
    uint64_t *done;
};

// What a send or receive child moves. The job state that hosts the child
// fills the engine's copy (VnpMdiState::transferRequest) when it is entered,
// before the child starts; the texts and the progress record must stay valid
// while the child runs (they live in the current job).
struct VnpTransferRequest
{
    const char *localPath;  // send: the file to send
    const char *remoteName; // send: the name the device receives it under
    const char *folder;     // receive: the target folder ('/' separated, UTF-8)
    // Receive: the local file name; when empty, the last path element of the
    // name the device sends.
    const char *localName;
    VnpJobStruct *job; // told of every progress change (job state 4); may be null
    // The job's transfer progress: phase 1 started, 2 in progress, 3
    // finished, 4 failed.
    VnpProgressRef progress;
};

// Send child: Start, Complete, Error. Fails when the transfer cannot start,
// when the engine gives up, and after twelve 1 s time-outs in a row without
// an engine event other than a resend; completes once ZFIN is sent.
extern const VnsmState vnp_mdi_send_states[];
// Receive child: Start, Delay, Complete, Error. Completes 100 ms after the
// file arrived; fails when the transfer cannot start, is refused, cancelled
// or given up by the engine, the sender finishes before a file arrived, or
// after twelve 1 s time-outs in a row without an engine event. Before the
// file that bound leaves room for one offer lost without a trace: the
// engine repeats ZRINIT after 3 s, and a sender that waits for 5 s of quiet
// after it offers again by the 9th second.
extern const VnsmState vnp_mdi_receive_states[];
// Configuration-sync child: the receive child for the engine's configuration
// folder and file name, without job progress.
extern const VnsmState vnp_mdi_config_sync_receive_states[];
