/*
 * Computes CRC-32 one byte at a time with a table built at compile time. A piecewise run is init,
 * then updates, then final; final leaves the inverted value in the state, so init must precede the
 * next message.
 */
#include "protocol/vn_crc32.h"

#include <array>

namespace {

constexpr std::array<uint32_t, 256> makeTable()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        // Eight shifts per entry let the update handle a whole byte with one lookup.
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}

constexpr std::array<uint32_t, 256> crcTable = makeTable();

} // namespace

void crc32_init(CrcState *state)
{
    state->value = 0xFFFFFFFFu;
}

void crc32_update(const void *data, uint32_t length, CrcState *state)
{
    // Through crc32_compute, null data therefore gives 0, the same as empty input.
    if (!data) {
        state->value = 0xFFFFFFFFu;
        return;
    }
    const auto *p = static_cast<const uint8_t *>(data);
    uint32_t c = state->value;
    for (uint32_t i = 0; i < length; ++i)
        c = crcTable[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    state->value = c;
}

uint32_t crc32_final(CrcState *state)
{
    state->value = ~state->value;
    return state->value;
}

uint32_t crc32_compute(const void *data, uint32_t length)
{
    CrcState state;
    crc32_init(&state);
    crc32_update(data, length, &state);
    return crc32_final(&state);
}
