#pragma once

// LW framing: the loader's compact byte-command protocol. A request is one
// code byte followed by a payload of fixed length, a reply one code byte
// followed by a fixed number of bytes (or, for debug text, bytes up to a zero
// byte). Multi-byte values are little-endian.

#include <cstdint>

struct VnpEngine;

constexpr uint8_t LW_REQ_SYNC = 0x00;
constexpr uint8_t LW_REQ_HANDSHAKE = 'u';
constexpr uint8_t LW_REQ_VERSION = 'i';
constexpr uint8_t LW_REQ_RESTART = 'r';
constexpr uint8_t LW_REQ_ERASE = 'e';
constexpr uint8_t LW_REQ_PROGRAM = 'p';
constexpr uint8_t LW_REQ_VERIFY = 'v';
constexpr uint8_t LW_REQ_FINAL = 'f';
constexpr uint8_t LW_REQ_RESET = 'x';
constexpr uint8_t LW_REQ_DEBUG = 'd';

constexpr uint8_t LW_REPLY_HANDSHAKE = 'U';
constexpr uint8_t LW_REPLY_VERSION = 'I';
constexpr uint8_t LW_REPLY_RESTART = 'R';
constexpr uint8_t LW_REPLY_ERASE = 'E';
constexpr uint8_t LW_REPLY_PROGRAM = 'P';
constexpr uint8_t LW_REPLY_VERIFY = 'V';
constexpr uint8_t LW_REPLY_FINAL = 'F';
constexpr uint8_t LW_REPLY_RESET = 'X';
constexpr uint8_t LW_REPLY_DEBUG = 'D';

// The synchronisation request is the code and 65 zero bytes.
constexpr int32_t LW_SYNC_LENGTH = 66;
// The longest request: a program block (code, 16-bit block number, 64 bytes).
constexpr int32_t LW_MAX_REQUEST = 67;
// The reply record holds the code byte and up to 67 payload bytes.
constexpr int32_t LW_MAX_REPLY = 68;
// Debug text as decoded: up to 31 characters and the terminator.
constexpr int32_t LW_REPLY_TEXT_SIZE = 32;
// Debug text as sent: up to 31 characters and the terminator.
constexpr int32_t LW_REQUEST_TEXT_SIZE = 32;
// Image bytes per program request; a shorter last piece is zero-padded.
constexpr int32_t LW_BLOCK_SIZE = 64;

// A request being built: the builders set the code and the values, lw_send
// lays out the bytes.
struct LwRequest
{
    uint8_t bytes[LW_MAX_REQUEST]; // code byte, then the payload as sent
    int32_t length;                // bytes to send
    uint8_t code;
    // The value area; which fields count depends on the code.
    uint32_t value;  // "u" request value, "e" image size, "v" CRC-32, "f" value
    uint32_t value2; // "v" image size
    uint16_t block;  // "p" block number
    uint8_t data[LW_BLOCK_SIZE];
    char text[LW_REQUEST_TEXT_SIZE]; // "d": always zero-terminated
};

// One received reply and its decoded fields; which fields hold depends on
// the code.
struct LwReply
{
    uint8_t bytes[LW_MAX_REPLY]; // code byte, then the payload
    int32_t length;              // bytes stored, the code included
    uint8_t code;
    uint32_t answer; // "U": handshake answer
    int8_t status;   // "R", "E", "P", "V", "F": above 0 done, below 0 failed, 0 not yet
    uint16_t productId;
    uint8_t major; // "I": the loader's version
    uint8_t minor;
    uint8_t patch;
    char text[LW_REPLY_TEXT_SIZE]; // "D": always zero-terminated
};

using LwDeliverFn = void (*)(void *context, LwReply *reply);

// The reply parser's state between calls.
struct LwParser
{
    int32_t state; // 0 waiting for a code, 1 collecting
    int32_t entry; // the matched reply code's row
    int32_t count; // bytes stored, the code included
    LwReply reply;
    void *context; // handed to the delivery callback
};

void lw_reset(LwParser *parser, void *context);
// Feeds bytes to the parser; bytes that are no reply code are dropped while
// it waits for one. Each complete reply is decoded and delivered; the record
// is reused for the next reply, so the callback reads it before returning.
void lw_parse(LwParser *parser, const uint8_t *bytes, int32_t count, LwDeliverFn deliver);

// Request builders: each clears the engine's LW request record for its code
// (length 1, an empty value area), stores the given values and returns it.
LwRequest *lw_request_sync(VnpEngine *engine);
LwRequest *lw_request_handshake(VnpEngine *engine, uint32_t value);
LwRequest *lw_request_version(VnpEngine *engine);
LwRequest *lw_request_restart(VnpEngine *engine);
LwRequest *lw_request_erase(VnpEngine *engine, uint32_t imageSize);
// Copies at most 64 bytes of the piece; the rest of the block stays zero.
LwRequest *lw_request_program(VnpEngine *engine, uint16_t block, const uint8_t *piece, uint32_t length);
LwRequest *lw_request_verify(VnpEngine *engine, uint32_t crc, uint32_t imageSize);
LwRequest *lw_request_final(VnpEngine *engine, uint32_t value);
LwRequest *lw_request_reset(VnpEngine *engine);
// Keeps the text up to its first zero byte, reading no more than maxLength
// bytes and keeping no more than 31; a null text sends an empty one.
LwRequest *lw_request_debug(VnpEngine *engine, const char *text, int32_t maxLength);
// Lays out the request for its code and sends it. Codes without a layout and
// lengths below 1 send nothing. Returns 1 when sent, else 0.
int lw_send(VnpEngine *engine, LwRequest *request);
