#pragma once

// WIZARD framing, the frame protocol of older device firmware:
//   FF 55, length L (one byte when 1..255, else 00 and L big-endian),
//   type, command (two bytes big-endian for type 4, else one), payload,
//   checksum (two's complement of the 8-bit sum of every byte after 55).
// L counts type, command and payload. Payloads hold at most 1024 bytes.

#include <cstdint>

struct VnpEngine;

constexpr int32_t WIZARD_MAX_PAYLOAD = 1024;
// FF 55, three length bytes, type, two command bytes, payload, checksum.
constexpr int32_t WIZARD_MAX_FRAME = 2 + 3 + 1 + 2 + WIZARD_MAX_PAYLOAD + 1;

// The type whose command takes two bytes; the mode's requests all use it.
constexpr uint8_t WIZARD_TYPE_REQUEST = 4;
// Replies the mode recognises: type 0 with the one-byte command 0x80.
constexpr uint8_t WIZARD_TYPE_REPLY = 0;
constexpr uint16_t WIZARD_CMD_REPLY = 0x80;

// A received message or a request being built.
struct WizardMessage
{
    uint8_t type;
    uint16_t command;
    uint16_t length; // payload bytes
    uint8_t payload[WIZARD_MAX_PAYLOAD];
};

using WizardDeliverFn = void (*)(void *context, WizardMessage *message);

struct WizardParser
{
    VnpEngine *engine; // for the per-byte log lines
    WizardMessage message;
    int32_t index;     // next payload byte
    int32_t state;     // 0-9
    uint16_t checksum; // running; its low byte is compared with the checksum byte
    uint16_t length;   // L as announced
    void *context;     // handed to the delivery callback
};

void wizard_reset(WizardParser *parser, VnpEngine *engine, void *context);
// Feeds bytes; every frame with a good checksum is delivered. Frames with a
// bad checksum, a length below 2 (below 3 for type 4) or a payload over 1024
// bytes are dropped silently. The message is reused for the next frame.
void wizard_parse(WizardParser *parser, const uint8_t *bytes, int32_t count, WizardDeliverFn deliver);

// Encodes the message into out (WIZARD_MAX_FRAME bytes); returns the frame's
// length, or 0 for a payload over 1024 bytes.
int32_t wizard_encode(const WizardMessage *message, uint8_t *out);
// Encodes the request and sends the whole frame at once. Returns 1 when sent.
int wizard_send(VnpEngine *engine, const WizardMessage *request);

// Request builders: each fills the engine's WIZARD request record (type 4)
// and returns it.
WizardMessage *wizard_request_config(VnpEngine *engine);
WizardMessage *wizard_request_app_version(VnpEngine *engine);
WizardMessage *wizard_request_boot_version(VnpEngine *engine);
WizardMessage *wizard_request_third_version(VnpEngine *engine);
// Payload 0x01 when the flag is set, 0x08 when clear.
WizardMessage *wizard_request_boots(VnpEngine *engine, bool flag);
WizardMessage *wizard_request_switch_mdi(VnpEngine *engine);

// A version reply: type 0, command 0x80, at least 4 payload bytes, the first
// 3, then major, minor and patch.
bool wizard_is_version_reply(const WizardMessage *message);
// The switch acknowledgement: type 0, command 0x80, exactly one payload byte.
bool wizard_is_switch_ack(const WizardMessage *message);
