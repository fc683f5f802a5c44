#pragma once

#include <chrono>

// How long the bus diagnostics wait for a device's answer.
// A bus job ends by itself about 1 s after it starts; the rest of a bound
// covers the jobs queued before it. Tests shorten these.
struct BusDiagTimings
{
    using Ms = std::chrono::milliseconds;

    // Opening a bus interface from the master-node controller: how long it
    // waits for the device's answer, off the GUI thread, before it gives up.
    Ms busSwitch{5000};
    // Writing an A2B configuration image to the device.
    Ms a2bFlash{15000};
};

// The process-wide timings the bus diagnostics read.
BusDiagTimings &busDiagTimings();
