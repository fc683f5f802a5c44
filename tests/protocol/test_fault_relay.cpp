// The faulty line the transfer tests run through: its rate, its three kinds
// of damage replayed on a known stream, its determinism, stalls and cuts.

#include "fault_relay.h"

#include <gtest/gtest.h>

#include <numeric>

namespace {

using vn::test::Fault;
using vn::test::FaultKind;
using vn::test::FaultRelay;
using vn::test::FaultyDirection;
using Bytes = std::vector<uint8_t>;

// Values wrap after 255, so neighbouring bytes always differ and a lost or extra byte shows up as
// a mismatch.
Bytes counting(size_t size)
{
    Bytes bytes(size);
    std::iota(bytes.begin(), bytes.end(), uint8_t(0));
    return bytes;
}

// Every fault of the log found in the output where the log puts it: the
// output is the input with exactly those changes.
void expectReplayed(const Bytes &in, const Bytes &out, const std::vector<Fault> &faults)
{
    // o walks the output and f the log. The log must be in stream order with at most one fault per
    // input byte, otherwise f gets stuck and the closing check fails.
    size_t o = 0;
    size_t f = 0;
    for (size_t i = 0; i < in.size(); ++i) {
        if (f < faults.size() && faults[f].at == i) {
            const Fault &fault = faults[f++];
            if (fault.kind == FaultKind::Drop) {
                continue;
            }
            if (fault.kind == FaultKind::Flip) {
                ASSERT_LT(o, out.size());
                // For a flip, count is the XOR mask, and one set bit means one damaged bit: 5 with
                // mask 4 arrives as 1.
                ASSERT_EQ(__builtin_popcount(fault.count), 1);
                ASSERT_EQ(out[o++], in[i] ^ fault.count) << "at " << i;
                continue;
            }
            // Otherwise count is a number of extra bytes placed before the input byte. Their
            // values are not checked, and the input byte itself must still follow intact.
            ASSERT_GE(fault.count, 1);
            ASSERT_LE(fault.count, 4);
            o += fault.count;
        }
        ASSERT_LT(o, out.size());
        ASSERT_EQ(out[o++], in[i]) << "at " << i;
    }
    EXPECT_EQ(f, faults.size());
    EXPECT_EQ(o, out.size());
}

TEST(FaultRelay, HitsBytesAtTheRateWithEveryKind)
{
    const Bytes in = counting(1000000);
    for (double rate : {1e-3, 1e-4}) {
        SCOPED_TRACE(rate);
        FaultyDirection line(7, rate);
        Bytes out;
        line.pass(in.data(), in.size(), out);
        const double expected = rate * double(in.size());
        // Five standard deviations of a random count: 1000 ± 158 faults at 1e-3, 100 ± 50 at 1e-4.
        const double spread = 5 * std::sqrt(expected);
        EXPECT_NEAR(double(line.faults().size()), expected, spread);
        size_t kinds[3] = {};
        for (const Fault &fault : line.faults()) {
            ++kinds[int(fault.kind)];
        }
        for (size_t count : kinds) {
            EXPECT_NEAR(double(count), expected / 3, spread);
        }
        expectReplayed(in, out, line.faults());
    }
}

TEST(FaultRelay, SameSeedSameDamageHoweverTheStreamIsCut)
{
    const Bytes in = counting(200000);
    FaultyDirection whole(42, 1e-3);
    Bytes wholeOut;
    whole.pass(in.data(), in.size(), wholeOut);
    FaultyDirection pieces(42, 1e-3);
    Bytes piecesOut;
    // Piece sizes run 1, 4, 13, 40 and so on, staying within 1 to 4097; the last is trimmed to
    // what is left. Equal output requires the random state to carry over between calls.
    for (size_t at = 0, step = 1; at < in.size(); at += step, step = step * 3 % 4097 + 1) {
        pieces.pass(in.data() + at, std::min(step, in.size() - at), piecesOut);
    }
    EXPECT_EQ(piecesOut, wholeOut);
    FaultyDirection other(43, 1e-3);
    Bytes otherOut;
    other.pass(in.data(), in.size(), otherOut);
    EXPECT_NE(otherOut, wholeOut);
    FaultyDirection clean(42, 0);
    Bytes cleanOut;
    clean.pass(in.data(), in.size(), cleanOut);
    EXPECT_EQ(cleanOut, in);
    EXPECT_TRUE(clean.faults().empty());
}

TEST(FaultRelay, StallHoldsBothWaysAndCutEndsThem)
{
    FaultRelay relay(1, 0);
    const Bytes a = {1, 2, 3};
    const Bytes b = {4, 5};
    relay.stallUntil(1000);
    relay.put(0, a.data(), a.size());
    relay.put(1, b.data(), b.size());
    EXPECT_TRUE(relay.take(0, 999).empty());
    EXPECT_TRUE(relay.take(1, 999).empty());
    // The stall ends at exactly 1000, and the held bytes come out complete.
    EXPECT_EQ(relay.take(0, 1000), a);
    EXPECT_EQ(relay.take(1, 1000), b);
    relay.put(0, a.data(), a.size());
    relay.cut();
    // Time 2000 is past the stall, so only the cut can explain the missing bytes, including those
    // queued before it.
    EXPECT_TRUE(relay.take(0, 2000).empty());
    relay.put(1, b.data(), b.size());
    EXPECT_TRUE(relay.take(1, 2000).empty());
    EXPECT_TRUE(relay.isCut());

    // A cut in the middle of a direction's stream: what came before passes.
    FaultRelay later(1, 0);
    later.cutAfter(1, 4);
    later.put(1, a.data(), a.size());
    EXPECT_FALSE(later.isCut());
    later.put(1, b.data(), b.size());
    // Three bytes stay under the limit of 4; the next two cross it, so 4 passes and 5 is lost.
    EXPECT_EQ(later.take(1, 0), (Bytes{1, 2, 3, 4}));
    EXPECT_TRUE(later.isCut());
    // The limit was set on direction 1, yet reaching it closes direction 0 too.
    later.put(0, a.data(), a.size());
    EXPECT_TRUE(later.take(0, 0).empty());
}

} // namespace
