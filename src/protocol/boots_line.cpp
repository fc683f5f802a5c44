/*
 * Turns received bytes into text lines with a state machine kept in the parser, so a line may span
 * several calls. boots_reset must run before the first boots_parse, which hands each finished line
 * to the callback.
 */
#include "protocol/boots_line.h"

#include "protocol/vnp_engine.h"

#include <cstring>

namespace {

enum LineState : int32_t {
    Idle,
    Collecting,
    Complete,
};

// Acknowledgements that end a line without a line end.
bool endsEarly(const BootsLineParser *p)
{
    return boots_line_starts(p->line, "READY") || boots_line_starts(p->line, "OK");
}

} // namespace

void boots_reset(BootsLineParser *parser, VnpEngine *engine, void *context)
{
    parser->engine = engine;
    parser->context = context;
    parser->state = Idle;
    parser->length = 0;
    parser->line[0] = '\0';
}

int boots_parse(BootsLineParser *p, const uint8_t *bytes, int32_t count, BootsDeliverFn deliver)
{
    if (!p || !bytes) {
        return 0;
    }
    for (int32_t i = 0; i < count; ++i) {
        const uint8_t b = bytes[i];
        if (p->engine) {
            vnp_log(p->engine, "bootsresponse", "state=%d, char=%c, idx=%d", p->state, b, i);
        }
        // Line ends met while idle are skipped: blank lines are never delivered, nor is the "\r\n"
        // that follows an early "OK".
        if (p->state == Idle) {
            p->length = 0;
            p->line[0] = '\0';
            if (b == '\n' || b == '\r') {
                continue;
            }
            p->state = Collecting;
        }
        if (p->state == Collecting) {
            if (b == '\r') {
                continue;
            }
            if (b == '\n') {
                p->state = Complete;
            } else {
                // The NUL is rewritten after each byte because endsEarly reads the unfinished line
                // as a C string; the array's extra byte holds it at full length.
                if (p->length < BOOTS_LINE_MAX) {
                    p->line[p->length++] = static_cast<char>(b);
                    p->line[p->length] = '\0';
                }
                // Checked after every byte, so "OK12\n" arrives as two lines, "OK" and "12".
                if (endsEarly(p)) {
                    p->state = Complete;
                }
            }
        }
        if (p->state == Complete) {
            // The text stays in place through the callback; the next byte clears it.
            p->state = Idle;
            if (deliver) {
                deliver(p->context, p->line);
            }
        }
    }
    return 0;
}

bool boots_line_starts(const char *line, const char *prefix)
{
    return line && std::strncmp(line, prefix, std::strlen(prefix)) == 0;
}

bool boots_line_ok(const char *line)
{
    return boots_line_starts(line, "OK");
}

bool boots_line_failed(const char *line)
{
    return line && (std::strcmp(line, "FAILED") == 0 || std::strcmp(line, "ERROR") == 0);
}
