#pragma once

// CRC-32 as zlib and IEEE 802.3 define it (reflected polynomial 0xEDB88320,
// initial value all ones, final inversion), computed in pieces or at once.
// The LW flash keeps a running value over the pieces it sends; images and
// configuration blocks take it in one call.

#include <cstdint>

struct CrcState
{
    uint32_t value; // the running register, not yet inverted
};

void crc32_init(CrcState *state);
// Folds length bytes into the running value. A null data pointer restarts
// the value at all ones instead.
void crc32_update(const void *data, uint32_t length, CrcState *state);
// Inverts the running value into the final CRC, which stays in the state
// and is also returned.
uint32_t crc32_final(CrcState *state);
uint32_t crc32_compute(const void *data, uint32_t length);
