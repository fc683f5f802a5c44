#pragma once

// The boot loader's text console: the engine sends command lines and the
// loader answers with text lines. The parser cuts the received bytes into
// lines without their line ends. A line that begins "OK" or "READY" is
// complete as soon as those letters arrive: the loader's acknowledgements
// need not wait for a line end that may come at another baud rate.

#include <cstdint>

struct VnpEngine;

// A line holds at most this many characters; the rest of a longer line is
// dropped.
constexpr int32_t BOOTS_LINE_MAX = 1023;

using BootsDeliverFn = void (*)(void *context, const char *line);

struct BootsLineParser
{
    VnpEngine *engine; // for the per-byte log lines
    char line[BOOTS_LINE_MAX + 1];
    int32_t length;
    int32_t state; // 0 idle, 1 collecting, 2 complete
    void *context; // handed to the delivery callback
};

void boots_reset(BootsLineParser *parser, VnpEngine *engine, void *context);
// Feeds bytes; each complete line is delivered with the parser's context. The
// line is reused for the next one, so the callback reads it before returning.
// Returns 0.
int boots_parse(BootsLineParser *parser, const uint8_t *bytes, int32_t count, BootsDeliverFn deliver);

// True when the line begins with "OK".
bool boots_line_ok(const char *line);
// True when the line is exactly "FAILED" or "ERROR".
bool boots_line_failed(const char *line);
// True when the line begins with the prefix.
bool boots_line_starts(const char *line, const char *prefix);
