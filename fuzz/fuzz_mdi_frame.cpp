// Fuzzes the MDI frame parser: any byte stream, cut into pieces the input
// chooses, gives frames whose length stays within the payload buffer; every
// reader then runs over each payload from its start, and none may read past
// the frame's length, move backwards or leave a text unterminated.

#include "protocol/mdi_frame.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

void check(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

// Runs one reader until it stops advancing or the payload is used up.
template <typename Read> void drain(MdiMessage *m, Read read)
{
    m->readPos = 0;
    for (int32_t steps = 0; steps <= MDI_MAX_PAYLOAD; ++steps) {
        const int32_t before = m->readPos;
        const int result = read(m);
        check(m->readPos >= before && m->readPos <= m->length);
        check(mdi_remaining(m) == m->length - m->readPos);
        if (!result) {
            check(m->readPos == before);
            return;
        }
        if (m->readPos == before || mdi_remaining(m) == 0) {
            return;
        }
    }
    check(false);
}

void onFrame(void *context, MdiMessage *m)
{
    check(m->length <= MDI_MAX_PAYLOAD);
    check(m->readPos == 0);
    ++*static_cast<int *>(context);
    drain(m, [](MdiMessage *x) {
        uint8_t v;
        return mdi_get_u8(x, &v);
    });
    drain(m, [](MdiMessage *x) {
        uint16_t v;
        return mdi_get_u16(x, &v);
    });
    drain(m, [](MdiMessage *x) {
        uint32_t v;
        return mdi_get_u32(x, &v);
    });
    drain(m, [](MdiMessage *x) {
        int16_t v;
        return mdi_get_i16(x, &v);
    });
    drain(m, [](MdiMessage *x) {
        float v;
        return mdi_get_float(x, &v);
    });
    drain(m, [](MdiMessage *x) {
        uint64_t v;
        return mdi_get_u64(x, &v);
    });
    drain(m, [](MdiMessage *x) {
        double v;
        return mdi_get_double(x, &v);
    });
    for (int32_t size : {0, 1, 2, 8, 256, MDI_MAX_PAYLOAD + 1}) {
        drain(m, [size](MdiMessage *x) {
            static char text[MDI_MAX_PAYLOAD + 2];
            std::memset(text, 'x', sizeof text);
            const int result = mdi_get_string(x, text, size);
            if (result) {
                check(size > 0 && std::memchr(text, 0, size_t(size)) != nullptr);
            }
            return result;
        });
    }
    // Readers mixed in the order the payload's first byte gives.
    m->readPos = 0;
    const uint8_t order = m->length > 0 ? m->payload[0] : 0;
    for (int k = 0; k < 64 && mdi_remaining(m) > 0; ++k) {
        const int32_t before = m->readPos;
        uint8_t u8;
        uint16_t u16;
        uint32_t u32;
        char text[16];
        switch ((order >> (k % 4 * 2)) & 3) {
        case 0:
            mdi_get_u8(m, &u8);
            break;
        case 1:
            mdi_get_u16(m, &u16);
            break;
        case 2:
            mdi_get_u32(m, &u32);
            break;
        default:
            if (mdi_get_string(m, text, sizeof text)) {
                check(std::memchr(text, 0, sizeof text) != nullptr);
            }
            break;
        }
        check(m->readPos >= before && m->readPos <= m->length);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static MdiMessage message;
    int frames = 0;
    mdi_reset(&message, &frames);
    size_t at = 0;
    while (at < size) {
        // One byte gives the length of the piece that follows it.
        const size_t piece = std::min<size_t>(size - at - 1, size_t(data[at]) * 17 + 1);
        ++at;
        const bool delivered = mdi_parse(&message, data + at, int32_t(piece), &onFrame);
        check(!delivered || frames > 0);
        at += piece;
    }
    return 0;
}
