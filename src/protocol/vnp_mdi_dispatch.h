#pragma once

#include "protocol/mdi_frame.h"

struct VnpEngine;

// Offers one parsed MDI message to the unsolicited-message dispatcher, which
// turns device reports into notifications. Returns 1 when the command is one
// of the device's reports, 0 otherwise.
int vnp_mdi_dispatch(VnpEngine *engine, MdiMessage *message);
