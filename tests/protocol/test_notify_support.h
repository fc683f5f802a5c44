#pragma once

// Shared by the notification tests: MDI frames built byte by byte (not with
// the engine's writers) and fed through the real parser to the dispatcher.

#include "protocol/mdi_frame.h"
#include "protocol/vnp_engine.h"
#include "protocol/vnp_mdi_dispatch.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace notifytest {

using Bytes = std::vector<uint8_t>;

inline Bytes mdiFrame(uint16_t command, const Bytes &payload)
{
    Bytes f{0xAA, static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size()),
            static_cast<uint8_t>(command >> 8), static_cast<uint8_t>(command)};
    f.insert(f.end(), payload.begin(), payload.end());
    uint8_t sum = 0;
    for (size_t i = 1; i < f.size(); ++i) {
        sum = static_cast<uint8_t>(sum + f[i]);
    }
    f.push_back(static_cast<uint8_t>(-sum));
    return f;
}

inline void putBe16(Bytes &b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

inline void putBe32(Bytes &b, uint32_t v)
{
    putBe16(b, static_cast<uint16_t>(v >> 16));
    putBe16(b, static_cast<uint16_t>(v));
}

inline Bytes counting(size_t n, uint8_t start = 0)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<uint8_t>(start + i);
    }
    return b;
}

// Parses frames as the MDI mode does and hands each message to the
// dispatcher, recording its results.
class MdiFeeder
{
public:
    explicit MdiFeeder(VnpEngine *engine)
        : m_engine(engine)
        , m_message(std::make_unique<MdiMessage>())
    {
        mdi_reset(m_message.get(), this);
    }

    // Returns the dispatcher's result for the one message in the frame.
    int feed(uint16_t command, const Bytes &payload)
    {
        const Bytes f = mdiFrame(command, payload);
        m_results.clear();
        mdi_parse(m_message.get(), f.data(), static_cast<int32_t>(f.size()), &deliver);
        return m_results.size() == 1 ? m_results.front() : -100;
    }

    // Bytes the state machine reads before the dispatcher sees the message.
    void setReadFirst(int32_t bytes) { m_readFirst = bytes; }

private:
    static void deliver(void *context, MdiMessage *message)
    {
        auto *self = static_cast<MdiFeeder *>(context);
        uint8_t ignored = 0;
        for (int32_t i = 0; i < self->m_readFirst; ++i) {
            mdi_get_u8(message, &ignored);
        }
        self->m_results.push_back(vnp_mdi_dispatch(self->m_engine, message));
    }

    VnpEngine *m_engine;
    std::unique_ptr<MdiMessage> m_message;
    std::vector<int> m_results;
    int32_t m_readFirst = 0;
};

} // namespace notifytest
