#pragma once

// Power ratios to decibels over whole curves at a time. Where the build found
// glibc's vector math library and the CPU can run it, the logarithm takes
// several values per call; otherwise a scalar loop serves.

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

// values[i] = 10·log10(values[i]), in place. 0 gives -inf, a negative value
// or NaN gives NaN, as the scalar logarithm does.
void fromPowerRatios(double *values, size_t count);

} // namespace vndsp::model::decibels
