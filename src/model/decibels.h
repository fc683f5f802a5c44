#pragma once

// Biquad power responses and their decibels over whole curves at a time.
// Where the build found glibc's vector math library and the CPU can run it,
// both take several values per step; otherwise a scalar loop serves.

#include <cstddef>

namespace vndsp::model::decibels {

enum class Path { Scalar, Vector2, Vector4 };

// The path in use: the widest one the build and the CPU support, unless a
// test forced another.
Path path();
// Forces a path (tests compare them); one the build or the CPU lacks falls
// back to the scalar loop. Returns the path now in use.
Path setPath(Path path);
// Whether the build and the CPU support the path.
bool available(Path path);

// The terms of a biquad's power response |H|² at c1 = cos(w), c2 = cos(2w):
// (n0 + n1·c1 + n2·c2) / (d0 + d1·c1 + d2·c2).
struct PowerTerms
{
    double n0, n1, n2, d0, d1, d2;

    double at(double c1, double c2) const { return (n0 + n1 * c1 + n2 * c2) / (d0 + d1 * c1 + d2 * c2); }
};

// out[i] = terms.at(c1[i], c2[i]) for i below count. Every path computes in
// the expression's order of operations, so all give the same values, bit
// for bit.
void powerRatios(const PowerTerms &terms, const double *c1, const double *c2, double *out, size_t count);

// values[i] = 10·log10(values[i]), in place. 0 gives -inf, a negative value
// or NaN gives NaN, as the scalar logarithm does.
void fromPowerRatios(double *values, size_t count);

} // namespace vndsp::model::decibels
