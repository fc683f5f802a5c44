#!/usr/bin/python3
"""Writes the half-precision fixture: doubles and the binary16 bit pattern
that numpy's float64 -> float16 conversion gives for each.

numpy converts straight from the double, rounding once (to nearest, ties to
even), which is what the link needs; going through float32 would round twice.
Run with Debian's own interpreter from the repository root:

    /usr/bin/python3 tests/protocol/gen_half_table.py

Output: tests/protocol/data/half_table.txt, one line per value: the double in
C hexadecimal-float form, then the 16-bit pattern in hexadecimal.

NaN rows carry only the quiet patterns 0x7E00 and 0xFE00: the link sends a
quiet NaN whatever the double's payload, while numpy keeps some payload bits
(and may then make a signalling half), so NaN rows are not taken from numpy.
"""

import math
import os
import random

import numpy as np

rng = random.Random(20261121)


def half_bits(value):
    with np.errstate(over="ignore"):
        return int(np.array([value], dtype=np.float64).astype(np.float16).view(np.uint16)[0])


values = [
    0.0, -0.0, 1.0, -1.0, 0.5, 1.5, 65504.0, -65504.0,
    # Ties between neighbours at 2048 (step 2): to the even one.
    2049.0, 2051.0, -2049.0, 2053.0,
    # Just above a tie: float32 would lose the excess and round to even.
    2049.0 + 2.0 ** -20, 1.0 + 2.0 ** -11 + 2.0 ** -40,
    # Overflow: 65520 is the tie between 65504 and 65536, which is infinity.
    65519.99, 65520.0, -65520.0, 1e6, math.inf, -math.inf, 1e300,
    # Normal/subnormal border and the subnormal range.
    2.0 ** -14, 2.0 ** -14 - 2.0 ** -25, 2.0 ** -14 - 2.0 ** -26,
    2.0 ** -24, 2.0 ** -25, 2.0 ** -25 + 2.0 ** -60, 3 * 2.0 ** -25, 5 * 2.0 ** -25,
    2.0 ** -26, -(2.0 ** -24), 1e-8, 6e-8, 1e-300, 5e-324,
    # Values the equalizer uses.
    0.1, 0.7071067811865476, 3.3, -12.5, 24.0, 0.33, 10.0, 1e-3,
]
for _ in range(400):
    values.append(rng.uniform(-70000.0, 70000.0))
for _ in range(400):
    values.append(math.ldexp(rng.uniform(1.0, 2.0), rng.randint(-30, 17)) * rng.choice((1, -1)))
for _ in range(200):
    # Exact ties and near-ties of random halves.
    e = rng.randint(-24, 15)
    m = rng.randint(0, 2047)
    tie = math.ldexp(m + 0.5, e - 10)
    values.append(tie)
    values.append(math.nextafter(tie, math.inf))
    values.append(math.nextafter(tie, -math.inf))

rows = [(v.hex(), half_bits(v)) for v in values]
rows.append(("nan", 0x7E00))
rows.append(("-nan", 0xFE00))

out_dir = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")
with open(os.path.join(out_dir, "half_table.txt"), "w") as f:
    for text, bits in rows:
        f.write(f"{text} {bits:04x}\n")
