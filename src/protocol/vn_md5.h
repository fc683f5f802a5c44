#pragma once

// MD5 message digest (RFC 1321). Image files use it to detect corruption of
// their header and data; it is part of the file format, not a security check.

#include <cstdint>

struct MD5Context
{
    uint32_t state[4];
    uint32_t count[2]; // message length in bits: low word, high word
    uint8_t buffer[64];
};

void md5_init(MD5Context *context);
void md5_update(MD5Context *context, const void *data, uint32_t length);
// Writes the 16-byte digest and clears the context.
void md5_final(MD5Context *context, uint8_t digest[16]);
