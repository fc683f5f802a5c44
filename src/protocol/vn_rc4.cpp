/*
 * Encrypts or decrypts with the same operation, XORing data with a keystream drawn from a
 * key-shuffled permutation. rc4_init must run before rc4_crypt.
 */
#include "protocol/vn_rc4.h"

#include <utility>

void rc4_init(RC4State *state, const uint8_t *key, uint32_t keyLength)
{
    for (int n = 0; n < 256; ++n)
        state->s[n] = static_cast<uint8_t>(n);
    uint8_t j = 0;
    for (int n = 0; n < 256; ++n) {
        // A short key repeats: with 5 bytes, n = 7 uses key[2].
        j = static_cast<uint8_t>(j + state->s[n] + key[n % keyLength]);
        std::swap(state->s[n], state->s[j]);
    }
    state->i = 0;
    state->j = 0;
}

void rc4_crypt(RC4State *state, uint8_t *output, const uint8_t *input, uint32_t length)
{
    uint8_t i = state->i;
    uint8_t j = state->j;
    uint8_t *s = state->s;
    for (uint32_t n = 0; n < length; ++n) {
        // The 8-bit index wraps from 255 to 0, staying inside the table.
        i = static_cast<uint8_t>(i + 1);
        j = static_cast<uint8_t>(j + s[i]);
        std::swap(s[i], s[j]);
        output[n] = input[n] ^ s[static_cast<uint8_t>(s[i] + s[j])];
    }
    state->i = i;
    state->j = j;
}
