// LW requests as they go on the wire: the layout of every code, little-endian
// values, zero-padded blocks and the bounds of the debug text.

#include "protocol/lw_frame.h"
#include "recording_engine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

class LwRequestLayout : public RecordingEngine
{
protected:
    Bytes sent(LwRequest *request)
    {
        written.clear();
        EXPECT_EQ(lw_send(engine, request), 1);
        return written.empty() ? Bytes{} : written.back();
    }
};

// Code, block number, then the data padded with zeros to 64 bytes.
Bytes block(uint16_t number, const Bytes &data)
{
    Bytes out(67, 0);
    out[0] = 'p';
    out[1] = uint8_t(number);
    out[2] = uint8_t(number >> 8);
    std::copy(data.begin(), data.begin() + long(std::min<size_t>(data.size(), 64)), out.begin() + 3);
    return out;
}

TEST_F(LwRequestLayout, EveryCodeHasItsFixedLayout)
{
    Bytes piece(40);
    for (size_t i = 0; i < piece.size(); ++i) {
        piece[i] = uint8_t(0xA0 + i);
    }
    const Bytes full(64, 0x5A);
    const Bytes tooLong(100, 0x33);
    struct Case
    {
        const char *name;
        std::function<LwRequest *()> build;
        Bytes expected;
    };
    const std::vector<Case> cases = {
        {"version", [&] { return lw_request_version(engine); }, {'i'}},
        {"restart", [&] { return lw_request_restart(engine); }, {'r'}},
        {"reset", [&] { return lw_request_reset(engine); }, {'x'}},
        {"erase", [&] { return lw_request_erase(engine, 0x000003E8); }, {'e', 0xE8, 0x03, 0x00, 0x00}},
        {"final", [&] { return lw_request_final(engine, 0); }, {'f', 0, 0, 0, 0}},
        {"verify",
         [&] { return lw_request_verify(engine, 0xCBF43926, 1000); },
         {'v', 0x26, 0x39, 0xF4, 0xCB, 0xE8, 0x03, 0x00, 0x00}},
        // The last piece of an image: 40 bytes and 24 zeros.
        {"short block", [&] { return lw_request_program(engine, 15, piece.data(), 40); }, block(15, piece)},
        {"full block", [&] { return lw_request_program(engine, 0x0102, full.data(), 64); },
         block(0x0102, full)},
        // More than a block is never sent.
        {"oversized piece", [&] { return lw_request_program(engine, 1, tooLong.data(), 100); },
         block(1, Bytes(64, 0x33))},
        {"debug text",
         [&] { return lw_request_debug(engine, "hello", 32); },
         {'d', 'h', 'e', 'l', 'l', 'o', 0}},
        {"empty debug text", [&] { return lw_request_debug(engine, nullptr, 0); }, {'d', 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sent(c.build()), c.expected);
    }
}

TEST_F(LwRequestLayout, DebugTextIsBoundedAndNeverTakenFromAnEarlierRequest)
{
    // 40 characters: 31 go, then the zero.
    const std::string longText(40, 'k');
    Bytes expected = {'d'};
    expected.insert(expected.end(), 31, 'k');
    expected.push_back(0);
    EXPECT_EQ(sent(lw_request_debug(engine, longText.c_str(), 40)), expected);

    // A 32-byte area without a zero is read no further than the given bound.
    char unterminated[32];
    std::memset(unterminated, 'z', sizeof unterminated);
    expected.assign(1, 'd');
    expected.insert(expected.end(), 31, 'z');
    expected.push_back(0);
    EXPECT_EQ(sent(lw_request_debug(engine, unterminated, sizeof unterminated)), expected);
    EXPECT_EQ(sent(lw_request_debug(engine, unterminated, 3)), (Bytes{'d', 'z', 'z', 'z', 0}));

    // The packer stops after 31 characters even when the record's text area
    // holds no zero at all.
    LwRequest *r = lw_request_debug(engine, nullptr, 0);
    std::memset(r->text, 'q', sizeof r->text);
    expected.assign(1, 'd');
    expected.insert(expected.end(), 31, 'q');
    expected.push_back(0);
    EXPECT_EQ(sent(r), expected);

    // A request without a text of its own sends an empty one, whatever the
    // request before it held.
    sent(lw_request_debug(engine, "previous text", 32));
    EXPECT_EQ(sent(lw_request_debug(engine, nullptr, 0)), (Bytes{'d', 0}));
}

} // namespace
