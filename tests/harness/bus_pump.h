#pragma once

#include "connect/bus_endpoints.h"

// The worker's pumps of one bus, as the connection runs them: a turn, and
// the next one while a turn leaves records for it. Returns how many records
// went. A bus whose send awaits its answer stops there, as on the worker.
inline int pumpQueued(vndsp::connect::QVnpBusEndpoint &bus)
{
    int sent = 0;
    for (;;) {
        const vndsp::connect::QVnpBusEndpoint::PumpResult turn = bus.pumpTurn({});
        sent += turn.sent;
        if (!turn.more)
            return sent;
    }
}
