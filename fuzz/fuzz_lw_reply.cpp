// Fuzzes the LW reply parser: any byte stream, cut into pieces the input
// chooses, must give replies that stay inside their record (at most 68 bytes,
// debug text terminated within its 32 bytes), never a read or write outside
// it. The same bytes then reach an engine in the LW mode, whose machine acts
// on the replies and turns debug text into notifications of at most 31
// characters.

#include "protocol/lw_frame.h"
#include "protocol/vnp_engine.h"
#include "protocol/vnp_notifications.h"

#include <cstdint>
#include <cstring>

namespace {

void check(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

int32_t expectedPayload(uint8_t code)
{
    switch (code) {
    case LW_REPLY_HANDSHAKE:
        return 4;
    case LW_REPLY_VERSION:
        return 6;
    case LW_REPLY_RESTART:
    case LW_REPLY_ERASE:
    case LW_REPLY_PROGRAM:
    case LW_REPLY_VERIFY:
    case LW_REPLY_FINAL:
        return 1;
    case LW_REPLY_RESET:
        return 0;
    case LW_REPLY_DEBUG:
        return -1;
    default:
        check(false);
        return 0;
    }
}

void onReply(void *, LwReply *reply)
{
    check(reply->length >= 1 && reply->length <= LW_MAX_REPLY);
    check(reply->bytes[0] == reply->code);
    const int32_t payload = expectedPayload(reply->code);
    if (payload >= 0) {
        check(reply->length == payload + 1);
    } else {
        check(memchr(reply->text, 0, sizeof reply->text) != nullptr);
    }
}

void onNotify(VnpEngine *, const VnpNotification *n)
{
    if (n->kind == VNP_NOTIFY_DEBUG_TEXT) {
        const uint8_t *text = nullptr;
        check(vnp_note_debug_text(n, &text) <= LW_REPLY_TEXT_SIZE - 1);
    }
}

VnpEngine *lwEngine()
{
    static VnpEngine *engine = [] {
        VnpEngineCallbacks cb{};
        cb.write = [](VnpEngine *, const uint8_t *, int32_t) {};
        cb.notify = &onNotify;
        return vnp_engine_create(&cb, nullptr);
    }();
    return engine;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    // The first byte sets the piece size; the rest is the stream.
    const int32_t piece = 1 + data[0] % 80;
    const uint8_t *stream = data + 1;
    const auto length = static_cast<int32_t>(size - 1);

    LwParser parser;
    std::memset(&parser, 0xA5, sizeof parser); // no field may be read before it is set
    lw_reset(&parser, nullptr);
    for (int32_t at = 0; at < length; at += piece) {
        lw_parse(&parser, stream + at, length - at < piece ? length - at : piece, &onReply);
    }

    VnpEngine *engine = lwEngine();
    if (engine) {
        vnp_switch_mode(engine, VNP_MODE_LW);
        for (int32_t at = 0; at < length; at += piece) {
            vnp_receive(engine, stream + at, length - at < piece ? length - at : piece);
        }
    }
    return 0;
}
