#pragma once

#include "protocol/vnp_types.h"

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
