#pragma once

// The DSP read (job 26) and DSP write (job 27): child machines of the MDI
// mode's job states, moving the parts of a VnpDspSettings block that the
// job's part, preset and channel masks select.

#include "protocol/vnsm.h"

extern const VnsmState vnp_dsp_read_states[];
extern const VnsmState vnp_dsp_write_states[];
