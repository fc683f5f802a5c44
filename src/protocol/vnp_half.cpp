#include "protocol/vnp_half.h"

#include <cmath>
#include <cstring>

namespace {

constexpr uint16_t SIGN = 0x8000;
constexpr uint16_t INFINITY_BITS = 0x7C00;
constexpr uint16_t QUIET_NAN = 0x7E00;
constexpr int DOUBLE_FRACTION_BITS = 52;
constexpr uint64_t DOUBLE_FRACTION_MASK = (uint64_t{1} << DOUBLE_FRACTION_BITS) - 1;

// m >> shift, rounded to nearest with ties to even.
uint64_t shiftRoundEven(uint64_t m, int shift)
{
    if (shift >= 64) {
        return 0;
    }
    const uint64_t kept = m >> shift;
    const uint64_t rest = m & ((uint64_t{1} << shift) - 1);
    const uint64_t half = uint64_t{1} << (shift - 1);
    return (rest > half || (rest == half && (kept & 1))) ? kept + 1 : kept;
}

} // namespace

uint16_t vnp_half_from_double(double value)
{
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    const auto sign = static_cast<uint16_t>((bits >> 48) & SIGN);
    const auto biased = static_cast<int>((bits >> DOUBLE_FRACTION_BITS) & 0x7FF);
    const uint64_t fraction = bits & DOUBLE_FRACTION_MASK;
    if (biased == 0x7FF) {
        return sign | (fraction ? QUIET_NAN : INFINITY_BITS);
    }
    if (biased == 0) {
        return sign; // a double subnormal is far below the smallest half
    }
    const int exponent = biased - 1023;
    if (exponent > 15) {
        return sign | INFINITY_BITS;
    }
    const uint64_t significand = fraction | (uint64_t{1} << DOUBLE_FRACTION_BITS);
    if (exponent >= -14) {
        // 11 significant bits; a carry out of them moves into the exponent
        // (and from the largest exponent into infinity) by the addition.
        const uint64_t rounded = shiftRoundEven(significand, DOUBLE_FRACTION_BITS - 10);
        return sign | static_cast<uint16_t>(((exponent + 15) << 10) + (rounded - 0x400));
    }
    // Subnormal: units of 2^-24. Rounding up to 0x400 gives the smallest
    // normal, whose encoding it is.
    const int shift = DOUBLE_FRACTION_BITS - 24 - exponent;
    return sign | static_cast<uint16_t>(shiftRoundEven(significand, shift));
}

double vnp_half_to_double(uint16_t half)
{
    const double sign = (half & SIGN) ? -1.0 : 1.0;
    const int exponent = (half >> 10) & 0x1F;
    const int fraction = half & 0x3FF;
    if (exponent == 0x1F) {
        return fraction ? std::copysign(std::nan(""), sign) : sign * INFINITY;
    }
    if (exponent == 0) {
        return sign * std::ldexp(fraction, -24);
    }
    return sign * std::ldexp(fraction + 0x400, exponent - 25);
}
