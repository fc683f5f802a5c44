#pragma once

// RC4 stream cipher. Image files carry their key in the header, so this is a
// check against corruption that the file format requires, not protection.

#include <cstdint>

struct RC4State
{
    uint8_t s[256];
    uint8_t i;
    uint8_t j;
};

// Runs the key schedule; keyLength must be 1 to 256 bytes.
void rc4_init(RC4State *state, const uint8_t *key, uint32_t keyLength);
// XORs the keystream into length bytes; output may equal input. The stream
// position stays in the state, so a stream handled in pieces gives the same
// bytes as one call.
void rc4_crypt(RC4State *state, uint8_t *output, const uint8_t *input, uint32_t length);
