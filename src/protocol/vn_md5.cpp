/*
 * Computes an MD5 digest over input that arrives in pieces of any length. md5_update keeps an
 * incomplete block in the context's buffer and runs transform on each full 64 bytes, and md5_final
 * feeds the padding and message length through md5_update before writing out the state. md5_init
 * has to come first, and again before a finished context is reused.
 */
#include "protocol/vn_md5.h"

#include <cstring>

namespace {

constexpr uint32_t sineTable[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// One row per round of 16 steps; the column is the step number modulo 4.
constexpr int shifts[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

uint32_t rotl(uint32_t x, int n)
{
    // The shift counts passed in lie between 4 and 23, so neither shift reaches 32, which would be
    // undefined.
    return (x << n) | (x >> (32 - n));
}

void transform(uint32_t state[4], const uint8_t block[64])
{
    uint32_t m[16];
    // Words are assembled byte by byte as little-endian, so the block needs no alignment and the
    // host's byte order does not matter.
    for (int n = 0; n < 16; ++n)
        m[n] = uint32_t(block[4 * n]) | uint32_t(block[4 * n + 1]) << 8 | uint32_t(block[4 * n + 2]) << 16 |
               uint32_t(block[4 * n + 3]) << 24;

    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int n = 0; n < 64; ++n) {
        const int round = n / 16;
        uint32_t f;
        int g;
        switch (round) {
        case 0:
            f = (b & c) | (~b & d);
            g = n;
            break;
        case 1:
            f = (d & b) | (~d & c);
            // Each round visits the 16 words in another order: here n = 16 takes word 1 and n = 17
            // takes word 6.
            g = (5 * n + 1) % 16;
            break;
        case 2:
            f = b ^ c ^ d;
            g = (3 * n + 5) % 16;
            break;
        default:
            f = c ^ (b | ~d);
            g = (7 * n) % 16;
            break;
        }
        const uint32_t next = b + rotl(a + f + sineTable[n] + m[g], shifts[round][n % 4]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    // Adding to the old state, not replacing it, chains this block to the ones before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

} // namespace

void md5_init(MD5Context *context)
{
    context->state[0] = 0x67452301;
    context->state[1] = 0xefcdab89;
    context->state[2] = 0x98badcfe;
    context->state[3] = 0x10325476;
    context->count[0] = 0;
    context->count[1] = 0;
    std::memset(context->buffer, 0, sizeof context->buffer);
}

void md5_update(MD5Context *context, const void *data, uint32_t length)
{
    if (length == 0)
        return;
    const auto *input = static_cast<const uint8_t *>(data);
    // The bit count divided by 8, modulo 64, is the number of bytes already waiting in the buffer.
    uint32_t index = (context->count[0] >> 3) & 0x3F;

    const uint32_t lowBits = length << 3;
    context->count[0] += lowBits;
    // A sum smaller than its addend has wrapped, so the carry goes into the high word.
    if (context->count[0] < lowBits)
        ++context->count[1];
    // These are the three bits that length << 3 pushed out: a length of 0x20000000 adds 0 to the
    // low word and 1 to the high.
    context->count[1] += length >> 29;

    uint32_t consumed = 0;
    const uint32_t room = 64 - index;
    // With index 10 and length 150, 54 bytes complete the buffered block, 64 are transformed
    // straight from the input and 32 stay buffered.
    if (length >= room) {
        std::memcpy(context->buffer + index, input, room);
        transform(context->state, context->buffer);
        for (consumed = room; consumed + 63 < length; consumed += 64)
            transform(context->state, input + consumed);
        index = 0;
    }
    std::memcpy(context->buffer + index, input + consumed, length - consumed);
}

void md5_final(MD5Context *context, uint8_t digest[16])
{
    uint8_t bits[8];
    // Taken before the padding, since md5_update adds the padding to the count as well.
    for (int n = 0; n < 8; ++n)
        bits[n] = static_cast<uint8_t>(context->count[n / 4] >> (8 * (n % 4)));

    static const uint8_t padding[64] = {0x80};
    const uint32_t index = (context->count[0] >> 3) & 0x3F;
    // Pads to 56 bytes modulo 64, leaving room for the 8 length bytes. Index 55 takes 1 byte;
    // index 56 takes 64 and spills into another block.
    const uint32_t padLength = index < 56 ? 56 - index : 120 - index;
    md5_update(context, padding, padLength);
    md5_update(context, bits, 8);

    for (int n = 0; n < 16; ++n)
        digest[n] = static_cast<uint8_t>(context->state[n / 4] >> (8 * (n % 4)));
    std::memset(context, 0, sizeof *context);
}
