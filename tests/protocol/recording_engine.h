#pragma once

// An engine with no device behind it that keeps every write it makes, for
// tests of how requests are laid out on the wire.

#include "protocol/vnp_engine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

class RecordingEngine : public ::testing::Test
{
protected:
    using Bytes = std::vector<uint8_t>;

    void SetUp() override
    {
        VnpEngineCallbacks cb{};
        cb.write = [](VnpEngine *e, const uint8_t *bytes, int32_t length) {
            static_cast<std::vector<Bytes> *>(vnp_owner(e))->emplace_back(bytes, bytes + length);
        };
        engine = vnp_engine_create(&cb, &written);
        ASSERT_NE(engine, nullptr);
    }
    void TearDown() override { vnp_engine_free(engine); }

    std::vector<Bytes> written;
    VnpEngine *engine = nullptr;
};
