// Fuzzes the image container reader: any bytes must give a result code,
// never a read outside the input or an unbounded loop. The payload is read
// in pieces whose size the input chooses, as the image class and the LW
// flash do with whole images.
//
// Seeds: tests/protocol/data/qmf/*.qmf

#include "protocol/qmf_container.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

struct Input
{
    const uint8_t *data;
    size_t size;
    size_t pos;
};

Input &inputOf(QmfContext *c)
{
    return *static_cast<Input *>(c->owner);
}

const QmfCallbacks callbacks = {
    [](QmfContext *c) { inputOf(c).pos = 0; },
    [](QmfContext *c, uint32_t offset) {
        inputOf(c).pos = offset;
        return true;
    },
    [](QmfContext *c, void *buffer, uint32_t length) {
        Input &in = inputOf(c);
        const size_t n = in.pos < in.size ? std::min<size_t>(length, in.size - in.pos) : 0;
        if (n > 0)
            std::memcpy(buffer, in.data + in.pos, n);
        in.pos += n;
        return static_cast<int>(n);
    },
    [](QmfContext *, const void *, uint32_t) { return -1; },
};

// Payloads beyond this are not read to the end; the image class refuses
// them anyway.
constexpr uint32_t maxRead = 1u << 20;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input input = {data, size, 0};
    QmfContext context;
    qmf_reset(&context);
    context.owner = &input;

    if (qmf_open(&context, &callbacks) == QMF_OK) {
        char name[256];
        qmf_read_name(&context, name, sizeof name);
        uint32_t payloadSize = 0;
        qmf_get_size(&context, &payloadSize);
        const uint32_t want = std::min(payloadSize, maxRead);
        std::vector<uint8_t> out(want);
        const uint32_t piece = size > 0 ? 1 + data[size - 1] % 97 : 1;
        if (qmf_seek_payload(&context) == QMF_OK) {
            uint32_t done = 0;
            while (done < want) {
                const int r = qmf_read_data(&context, out.data() + done, std::min(piece, want - done));
                if (r <= 0)
                    break;
                done += static_cast<uint32_t>(r);
            }
            qmf_check_data_digest(&context);
        }
    }
    qmf_close(&context);
    return 0;
}
