#pragma once

// A line that damages what passes over it, as a poor cable does, for tests
// and benchmarks of transfers: each direction, from its own fixed seed,
// flips one bit of a byte, drops a byte or inserts one to four random bytes
// before it, each byte being hit at a given rate; a test may also plan a
// fault for a byte of its choosing. The relay can also stall
// both directions for a while (bytes are held, then delivered) or cut the
// line for good (nothing passes any more). The same seed and rate give the
// same damage to the same stream, however it is cut into pieces.
//
// The relay only transforms and holds bytes; whoever moves them between the
// two ends (a pipe pump, an in-memory loop) puts what one end sends into its
// direction and hands what comes out to the other end.

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

namespace vn::test {

enum class FaultKind : uint8_t {
    Flip,   // one bit of the byte inverted
    Drop,   // the byte lost
    Insert, // 1-4 random bytes before the byte, which still passes
};

struct Fault
{
    uint64_t at; // index of the byte hit, in the stream put into the direction
    FaultKind kind;
    uint8_t count; // Insert: how many bytes; Flip: the bit's mask
};

// One direction of a faulty line.
class FaultyDirection
{
public:
    FaultyDirection(uint64_t seed, double rate)
        : m_random(seed)
        , m_rate(rate)
    {
        m_nextFault = drawGap();
    }

    // Appends what comes out for the bytes given to out.
    void pass(const uint8_t *bytes, size_t length, std::vector<uint8_t> &out)
    {
        for (size_t i = 0; i < length; ++i, ++m_passed) {
            std::optional<Fault> fault;
            if (m_passed == m_nextFault) {
                m_nextFault = m_passed + 1 + drawGap();
                fault = drawFault();
            }
            // A planned fault takes the place of one the rate brings.
            for (const Fault &planned : m_planned) {
                if (planned.at == m_passed) {
                    fault = planned;
                }
            }
            if (!fault) {
                out.push_back(bytes[i]);
                continue;
            }
            switch (fault->kind) {
            case FaultKind::Flip:
                out.push_back(bytes[i] ^ fault->count);
                break;
            case FaultKind::Drop:
                break;
            case FaultKind::Insert:
                for (uint8_t k = 0; k < fault->count; ++k) {
                    out.push_back(uint8_t(m_random()));
                }
                out.push_back(bytes[i]);
                break;
            }
            m_faults.push_back(*fault);
        }
    }

    // Besides those the rate brings, this fault hits the byte it names
    // (Fault::at, counted in the stream put into the direction).
    void plan(const Fault &fault) { m_planned.push_back(fault); }

    uint64_t passed() const { return m_passed; }
    const std::vector<Fault> &faults() const { return m_faults; }

private:
    // The clean bytes before the next fault: geometric, from a uniform draw
    // of the 53 top bits, so that the stream of faults depends only on the
    // engine (mt19937_64 is the same everywhere) and not on the library's
    // distributions.
    uint64_t drawGap()
    {
        if (m_rate <= 0) {
            return UINT64_MAX;
        }
        if (m_rate >= 1) {
            return 0;
        }
        const double u = double((m_random() >> 11) + 1) * 0x1.0p-53; // (0, 1]
        const double gap = std::floor(std::log(u) / std::log1p(-m_rate));
        return gap >= 1.8e19 ? UINT64_MAX : uint64_t(gap);
    }

    Fault drawFault()
    {
        const uint64_t draw = m_random();
        Fault fault{m_passed, FaultKind(draw % 3), 0};
        if (fault.kind == FaultKind::Flip) {
            fault.count = uint8_t(1u << (draw >> 8) % 8);
        } else if (fault.kind == FaultKind::Insert) {
            fault.count = uint8_t(1 + (draw >> 8) % 4);
        }
        return fault;
    }

    std::mt19937_64 m_random;
    double m_rate;
    uint64_t m_passed = 0;
    uint64_t m_nextFault = 0;
    std::vector<Fault> m_faults;
    std::vector<Fault> m_planned;
};

// Both directions of the line, with stalls and a cut. Direction 0 carries
// what end A sends to end B, direction 1 the answers.
class FaultRelay
{
public:
    FaultRelay(uint64_t seed, double rate)
        : m_directions{FaultyDirection(seed, rate), FaultyDirection(seed ^ 0x9E3779B97F4A7C15ull, rate)}
    {}

    // Milliseconds on the steady clock: the time base of stalls.
    static int64_t clockMs()
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    // Bytes sent into a direction; they come out of take().
    void put(int direction, const uint8_t *bytes, size_t length)
    {
        if (m_cut) {
            return;
        }
        const uint64_t passed = m_directions[direction].passed();
        if (passed + length > m_cutAfter[direction]) {
            m_directions[direction].pass(bytes, size_t(m_cutAfter[direction] - passed), m_held[direction]);
            m_cutPending = true;
            return;
        }
        m_directions[direction].pass(bytes, length, m_held[direction]);
    }

    // What leaves a direction at time nowMs: nothing while a stall lasts or
    // after the cut.
    std::vector<uint8_t> take(int direction, int64_t nowMs)
    {
        if (m_cut || nowMs < m_stallEndMs || m_held[direction].empty()) {
            return {};
        }
        std::vector<uint8_t> out;
        out.swap(m_held[direction]);
        if (m_cutPending && m_held[0].empty() && m_held[1].empty()) {
            // The last bytes before the cut are out.
            m_cut = true;
        }
        return out;
    }

    // A fault of one's choosing in a direction (see FaultyDirection::plan).
    void plan(int direction, const Fault &fault) { m_directions[direction].plan(fault); }
    // Holds both directions until untilMs.
    void stallUntil(int64_t untilMs) { m_stallEndMs = untilMs; }
    // The line goes dead in the middle of a direction's stream: the first
    // count bytes put into it still pass (with their faults), then nothing
    // more either way.
    void cutAfter(int direction, uint64_t count) { m_cutAfter[direction] = count; }
    // Nothing passes any more, either way; what was held is lost.
    void cut()
    {
        m_cut = true;
        m_held[0].clear();
        m_held[1].clear();
    }
    bool isCut() const { return m_cut; }

    const FaultyDirection &direction(int direction) const { return m_directions[direction]; }

private:
    FaultyDirection m_directions[2];
    std::vector<uint8_t> m_held[2];
    int64_t m_stallEndMs = 0;
    uint64_t m_cutAfter[2] = {UINT64_MAX, UINT64_MAX};
    bool m_cutPending = false;
    bool m_cut = false;
};

} // namespace vn::test
