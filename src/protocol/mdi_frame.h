#pragma once

// MDI framing: every request and reply is a frame
//   AA | length (u16 BE, 0-4096) | command (u16 BE) | payload | checksum
// where the checksum makes bytes 1 to 5+length add up to 0 modulo 256.
// Payload values are big-endian. Requests are built in place in the engine
// and read replies come through a fixed message buffer; nothing allocates.

#include <cstdint>

struct VnpEngine;

constexpr int32_t MDI_MAX_PAYLOAD = 4096;
// Writers stop one byte short of the frame's limit.
constexpr int32_t MDI_MAX_REQUEST_PAYLOAD = 4095;
constexpr int32_t MDI_FRAME_OVERHEAD = 6;
constexpr int32_t MDI_MAX_FRAME = MDI_MAX_PAYLOAD + MDI_FRAME_OVERHEAD;
constexpr uint8_t MDI_START = 0xAA;

constexpr uint16_t MDI_CMD_AUTHENTICATE = 0x000;
constexpr uint16_t MDI_CMD_ERROR = 0xFFF; // the device's refusal of a request

// A received message, and the receive parser's state between calls.
struct MdiMessage
{
    uint16_t length;
    uint16_t command;
    uint8_t payload[MDI_MAX_PAYLOAD];
    int32_t readPos; // next payload byte to read; 0 when delivered
    int32_t state;   // parser state 0-6
    uint16_t checksum;
    void *context; // handed to the delivery callback
};

using MdiDeliverFn = void (*)(void *context, MdiMessage *message);

void mdi_reset(MdiMessage *message, void *context);
// Feeds bytes to the parser; each complete frame with a good checksum is
// delivered with its read position at 0. The message is reused for the next
// frame, so the callback reads it before returning. Bad checksums and lengths
// over 4096 are dropped silently. Returns true when a frame was delivered.
bool mdi_parse(MdiMessage *message, const uint8_t *bytes, int32_t count, MdiDeliverFn deliver);

// A request being built.
struct MdiRequest
{
    uint16_t length; // payload bytes written so far
    uint16_t command;
    uint8_t payload[MDI_MAX_PAYLOAD];
    int32_t writePos;
};

// Clears the engine's request buffer for a new command and returns it.
MdiRequest *mdi_begin(VnpEngine *engine, uint16_t command);

// Writers append at the write position and return 1, or 0 when the value
// does not fit (nothing written).
int mdi_put_u8(MdiRequest *request, uint8_t value);
int mdi_put_u16(MdiRequest *request, uint16_t value);
int mdi_put_u32(MdiRequest *request, uint32_t value);
// The text up to its first zero or size-1 characters, then a zero byte;
// size counts the terminator and must fit whole.
int mdi_put_string(MdiRequest *request, const char *text, int32_t size);
// These write byte by byte (or half by half) and drop what does not fit;
// they always return 1.
int mdi_put_u16_bytes(MdiRequest *request, uint16_t value);
int mdi_put_float(MdiRequest *request, float value);
int mdi_put_u64(MdiRequest *request, uint64_t value);
int mdi_put_double(MdiRequest *request, double value);

// Encodes the request as a frame into out; returns the frame's length, or 0
// when capacity is too small.
int32_t mdi_encode(const MdiRequest *request, uint8_t *out, int32_t capacity);
// Encodes the request into the engine's output area and sends it. The request
// keeps its content. Returns 1.
int mdi_send(VnpEngine *engine, const MdiRequest *request);

// Readers: 1 when read; 0 with output and position unchanged when too few
// bytes are left.
int mdi_get_u8(MdiMessage *message, uint8_t *out);
int mdi_get_u16(MdiMessage *message, uint16_t *out);
int mdi_get_u32(MdiMessage *message, uint32_t *out);
// These read byte by byte (or half by half); a missing part reads as 0 and
// they always return 1.
int mdi_get_i16(MdiMessage *message, int16_t *out);
int mdi_get_float(MdiMessage *message, float *out);
int mdi_get_u64(MdiMessage *message, uint64_t *out);
int mdi_get_double(MdiMessage *message, double *out);
// Characters up to a zero byte (consumed), the payload end or size-1
// characters; the destination is always terminated. 0, destination untouched,
// when size is 0 or less or nothing is left.
int mdi_get_string(MdiMessage *message, char *dest, int32_t size);

int32_t mdi_remaining(const MdiMessage *message);
