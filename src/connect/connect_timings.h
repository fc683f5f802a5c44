#pragma once

#include <chrono>

namespace vndsp::connect {

// Every wait of the connection in one place, with the values the device is
// known to need. Each connection holds one; tests shorten it to run fast.
// The protocol client's own cost per request (its loop's waits) is not
// folded in here: a time-out counts from the start of the job.
struct ConnectTimings
{
    using Ms = std::chrono::milliseconds;

    // Identification.
    Ms linkProbe{15000};           // link probing (the engine's connect job)
    int productIdPolls = 10;       // product id still 0 after probing: polls
    Ms productIdPollInterval{100}; // ... this far apart
    Ms afterConnecting{100};       // pause after entering Connecting
    Ms settingsRead{15000};        // the whole settings block
    Ms featureParamRead{15000};    // DSP parameter 12
    Ms configDownload{15000};      // the device configuration INI
    Ms modelCall{15000};           // a step of the model on the GUI thread

    // Transfers and commands.
    Ms dspTransfer{15000};  // DSP writes and partial reads
    Ms paramAccess{15000};  // parameter reads and writes
    Ms configUpload{15000}; // configuration file upload
    Ms nvmDownload{15000};  // NVM (flash area) download: until the transfer starts
    Ms nvmTransfer{305000}; // ... then until it ends (the engine's own limits)
    Ms dspTest{15000};      // device DSP tests
    Ms restart{20000};      // device restart
    Ms factoryReset{20000}; // factory reset job
    Ms reprobe{20000};      // link probing again after a flash
    Ms flash{240000};       // flashing a firmware image
    // A device that a job restarted: its reconnection still belongs to the
    // job for this long (a search or a close waits for it meanwhile).
    Ms reconnect{60000};
    Ms factoryResetPause{3000};

    // The worker loop.
    Ms afterModelRecord{250}; // pause after each model-update record
    Ms queueWait{100};        // wait for one model record or one command
    Ms passPause{100};        // sleep at the end of a pass and before the next search
    // With no device, the search looks every idleSearch; every passPause
    // for quickSearch after a device went.
    Ms quickSearch{10000};
    Ms idleSearch{1000};
};

} // namespace vndsp::connect
