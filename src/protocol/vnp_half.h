#pragma once

// IEEE 754 half precision (binary16), the form in which equalizer point
// magnitudes and Q values travel. Made straight from the double, so that a
// value is rounded once: to the nearest half, ties to even; too large gives
// infinity, values below the smallest subnormal's half go to zero, and every
// NaN becomes the quiet NaN of its sign (0x7E00, 0xFE00).

#include <cstdint>

uint16_t vnp_half_from_double(double value);
// Exact: every half is a double.
double vnp_half_to_double(uint16_t half);
