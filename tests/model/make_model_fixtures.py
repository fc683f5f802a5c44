#!/usr/bin/python3
"""Writes the reference data of the DSP model tests into a folder (default: data/).

grids.txt   the two 512-point frequency grids and their four cosine tables
points.txt  equalizer point responses on both grids: the model's own |H|^2
            formula, and 20*log10|H| from scipy.signal.freqz of the same
            coefficients, plus the stored single-precision biquad
lists.txt   list curves that join point responses

Everything the model computes itself is rebuilt here with scalar math calls
(the C library underneath), since vectorised numpy may differ in the last bit;
scipy serves only as the independent reference for the responses.

Run with Debian's interpreter: /usr/bin/python3 make_model_fixtures.py [outdir]
With --bench it times scipy.signal.freqz for the benchmark comparison instead.
"""

import math
import os
import sys
import time

import numpy as np
import scipy.signal

from model_grids import FS, HIGH, LOG_MIN, LOG_RANGE, LOW, N

TWO_PI = 2 * math.pi
NAN = float("nan")
INF = float("inf")

PEAKING, ALLPASS1, ALLPASS2, LOWSHELF, HIGHSHELF, HIGHPASS, LOWPASS = range(7)


def grids():
    rows = []
    for i in range(N):
        x = i / N
        f = min(HIGH, math.pow(10.0, x * LOG_RANGE + LOG_MIN))
        g = x * HIGH
        wf = (f * TWO_PI) / FS
        wg = (g * TWO_PI) / FS
        rows.append((f, g, math.cos(wf), math.cos(2 * wf), math.cos(wg), math.cos(2 * wg)))
    return rows


def div(a, b):
    """IEEE division, as the C++ side gets it."""
    try:
        return a / b
    except ZeroDivisionError:
        if a == 0 or math.isnan(a):
            return NAN
        return math.copysign(INF, a) * math.copysign(1.0, b)


def normalised(b0, b1, b2, a0, a1, a2):
    return (div(b0, a0), div(b1, a0), div(b2, a0), div(a1, a0), div(a2, a0))


def design(kind, freq, mag, q_left, q_right):
    """The two coefficient sets (b0, b1, b2, a1, a2) of a point: L, R."""
    A = math.pow(10.0, mag / 40.0)
    w0 = 2 * math.pi * freq / FS
    cw = math.cos(w0)
    alpha_l = div(math.sin(w0), 2 * q_left)
    alpha_r = div(math.sin(w0), 2 * q_right)

    def peaking(al):
        return normalised(1 + al * A, -2 * cw, 1 - al * A, 1 + div(al, A), -2 * cw, 1 - div(al, A))

    def low_shelf(al):
        k = 2 * math.sqrt(A) * al
        return normalised(A * ((A + 1) - (A - 1) * cw + k), 2 * A * ((A - 1) - (A + 1) * cw),
                          A * ((A + 1) - (A - 1) * cw - k), (A + 1) + (A - 1) * cw + k,
                          -2 * ((A - 1) + (A + 1) * cw), (A + 1) + (A - 1) * cw - k)

    def high_shelf(al):
        k = 2 * math.sqrt(A) * al
        return normalised(A * ((A + 1) + (A - 1) * cw + k), -2 * A * ((A - 1) + (A + 1) * cw),
                          A * ((A + 1) + (A - 1) * cw - k), (A + 1) - (A - 1) * cw + k,
                          2 * ((A - 1) - (A + 1) * cw), (A + 1) - (A - 1) * cw - k)

    def all_pass2(al):
        return normalised(1 - al, -2 * cw, 1 + al, 1 + al, -2 * cw, 1 - al)

    if kind == PEAKING:
        return peaking(alpha_l), peaking(alpha_r)
    if kind == LOWSHELF:
        return low_shelf(alpha_l), low_shelf(alpha_r)
    if kind == HIGHSHELF:
        return high_shelf(alpha_l), high_shelf(alpha_r)
    if kind == ALLPASS2:
        return all_pass2(alpha_l), all_pass2(alpha_l)
    if kind == ALLPASS1:
        t = math.tan(w0 / 2)
        c = (1 - t) / (1 + t)
        s = (c, -1.0, 0.0, -c, 0.0)
        return s, s
    zero = (0.0, 0.0, 0.0, 0.0, 0.0)
    return zero, zero


def response_db(c, c1, c2):
    """The model's |H|^2 from cos(w) and cos(2w), in dB."""
    b0, b1, b2, a1, a2 = c
    num = b0 * b0 + b1 * b1 + b2 * b2 + 2 * (b0 * b1 + b1 * b2) * c1 + 2 * b0 * b2 * c2
    den = 1 + a1 * a1 + a2 * a2 + 2 * (a1 + a1 * a2) * c1 + 2 * a2 * c2
    h2 = div(num, den)
    if math.isnan(h2) or h2 < 0:
        return NAN
    if h2 == 0:
        return -INF
    return 20 * math.log10(math.sqrt(h2))


# A point keeps no quality below the editors' minimum.
MIN_Q = 0.05


def point_curves(point, g):
    kind, freq, mag, ql, qr = point
    left, right = design(kind, freq, mag, max(ql, MIN_Q), max(qr, MIN_Q))
    log = [response_db(left if row[0] < freq else right, row[2], row[3]) for row in g]
    lin = []
    for row in g:
        f = row[1]
        if f >= 500.0:
            lin.append(response_db(left if f < freq else right, row[4], row[5]))
            continue
        kept = 0.0
        for k in range(-3, 4):
            fk = max(0.0, f + k * 11.71875)
            c1 = math.cos(2 * math.pi * fk / FS)
            c2 = 2 * c1 * c1 - 1
            v = response_db(left if fk < freq else right, c1, c2)
            if abs(v) > abs(kept):
                kept = v
        lin.append(kept)
    return log, lin, left, right


def freqz_db(left, right, freq, freqs):
    """20*log10|H| by scipy, set L below the point's frequency, set R above."""
    out = []
    with np.errstate(all="ignore"):
        _, hl = scipy.signal.freqz(left[:3], (1.0,) + left[3:], worN=np.array(freqs), fs=FS)
        _, hr = scipy.signal.freqz(right[:3], (1.0,) + right[3:], worN=np.array(freqs), fs=FS)
        for f, l, r in zip(freqs, hl, hr):
            out.append(float(20 * np.log10(np.abs(l if f < freq else r))))
    return out


def log_index(f):
    if not (LOW <= f <= HIGH):
        return 0
    return int(((math.log10(f) - LOG_MIN) / LOG_RANGE) * N)


def linear_index(f):
    if not f >= 0:
        return 0
    if f > HIGH:
        return N
    x = f / HIGH * N
    r = math.floor(x)
    return int(r + 1 if x - r >= 0.5 else r)


def is_biquad(point, mode):
    kind, freq = point[0], point[1]
    if mode == 2:
        return True
    if kind in (PEAKING, LOWSHELF, HIGHSHELF):
        return mode == 1 and freq < 500.0
    return kind in (ALLPASS1, ALLPASS2)


def list_curve(points, mode, g, log_grid):
    curves = {id(p): point_curves(p, g) for p in points}
    ordered = sorted(points, key=lambda p: p[1])
    if log_grid:
        snap = [p for p in ordered if p[0] not in (ALLPASS1, ALLPASS2)]
    else:
        snap = [p for p in ordered if not is_biquad(p, mode)]
    hz = [row[0] if log_grid else row[1] for row in g]
    index = log_index if log_grid else linear_index

    def value(p, i):
        return curves[id(p)][0 if log_grid else 1][i]

    prev, nxt = None, (snap[0] if snap else None)
    following = 1
    pi_, ni = 0, (index(nxt[1]) if nxt else 0)
    out = []
    for i in range(N):
        if nxt is not None and hz[i] > nxt[1]:
            prev, pi_ = nxt, ni
            nxt = snap[following] if following < len(snap) else None
            following += 1
            if nxt is not None:
                ni = index(nxt[1])
        if prev is not None and nxt is not None:
            if pi_ == ni:
                v = (value(prev, i) + value(nxt, i)) / 2
            else:
                w = (i + 1 - pi_) / (ni - pi_)
                before, after = value(prev, i), value(nxt, i)
                # Past the next point a neighbour without a response keeps
                # the point's own value.
                if w >= 1 and not (math.isfinite(before) and math.isfinite(after)):
                    v = after
                else:
                    v = before * (1 - w) + after * w
        elif nxt is not None:
            v = value(nxt, i)
        elif prev is not None:
            v = value(prev, i)
        else:
            v = 0.0
        # What is not finite is stored as the total's adder stores it.
        out.append(-128.0 if math.isnan(v) else math.copysign(128.0, v) if math.isinf(v) else v)
    return out


# (type, frequency, magnitude, qLeft, qRight)
POINTS = [
    (PEAKING, 1000.0, 6.0, 1.0, 1.0),
    (PEAKING, 20.0, -12.0, 2.0, 0.5),
    (PEAKING, 60.0, 9.0, 0.7, 3.0),
    (PEAKING, 250.0, -10.0, 4.0, 4.0),  # a cut below 500 Hz: the deepest evaluation wins
    (PEAKING, 400.0, 6.0, 10.0, 10.0),
    (PEAKING, 3150.0, -7.5, 0.4, 2.5),
    (PEAKING, 20000.0, 12.0, 8.0, 8.0),
    (PEAKING, 200.0, 6.0, 0.0, 1.0),  # qLeft 0: stored as the smallest quality
    (LOWSHELF, 100.0, 6.0, 0.7, 0.7),
    (LOWSHELF, 300.0, -8.0, 1.0, 0.5),
    (HIGHSHELF, 8000.0, -6.0, 0.7, 0.7),
    (HIGHSHELF, 2000.0, 4.0, 0.5, 2.0),
    (ALLPASS1, 500.0, 0.0, 1.0, 1.0),
    (ALLPASS1, 5000.0, 3.0, 0.7, 2.0),
    (ALLPASS2, 1000.0, 0.0, 0.7, 3.0),
    (ALLPASS2, 150.0, -2.0, 2.0, 0.5),
    (HIGHPASS, 1000.0, 0.0, 0.7, 0.7),
    (LOWPASS, 80.0, 3.0, 1.0, 1.0),
]

# (list mode, points in the order they are added)
LISTS = [
    (1, [(PEAKING, 5000.0, 3.0, 1.0, 1.0), (PEAKING, 100.0, 6.0, 1.0, 1.0),
         (PEAKING, 1000.0, -4.0, 2.0, 2.0), (ALLPASS2, 2000.0, 0.0, 0.7, 0.7),
         (PEAKING, 400.0, 5.0, 3.0, 3.0), (PEAKING, 1003.0, 2.0, 1.0, 1.0)]),
    (0, [(HIGHSHELF, 10000.0, -3.0, 0.7, 0.7), (ALLPASS1, 300.0, 0.0, 1.0, 1.0),
         (PEAKING, 300.0, -6.0, 2.0, 0.5), (LOWSHELF, 80.0, 4.0, 0.7, 0.7),
         (PEAKING, 300.0, 3.0, 1.0, 1.0)]),
    (2, [(PEAKING, 1000.0, 6.0, 1.0, 1.0), (PEAKING, 100.0, -6.0, 1.5, 1.5)]),
    # A high-pass point (no response, -inf) beside a peak: the blend past the
    # peak's index keeps the peak, the rest of the high pass reads -128.
    (1, [(HIGHPASS, 1000.0, 0.0, 0.7, 0.7), (PEAKING, 4000.0, 6.0, 1.0, 1.0)]),
]


def line(tag, values):
    return tag + " " + " ".join(repr(float(v)) for v in values) + "\n"


def write(outdir):
    g = grids()
    os.makedirs(outdir, exist_ok=True)
    with open(os.path.join(outdir, "grids.txt"), "w") as f:
        f.write("# logHz linearHz logCos logCos2 linearCos linearCos2, one row per grid index\n")
        for row in g:
            f.write(" ".join(repr(v) for v in row) + "\n")

    with open(os.path.join(outdir, "points.txt"), "w") as f:
        f.write("# point type frequency magnitude qLeft qRight, then its curves\n")
        for p in POINTS:
            log, lin, left, right = point_curves(p, g)
            f.write(line("point", p))
            f.write(line("log", log))
            f.write(line("lin", lin))
            f.write(line("freqz_log", freqz_db(left, right, p[1], [row[0] for row in g])))
            f.write(line("freqz_lin", freqz_db(left, right, p[1], [row[1] for row in g])))
            f.write(line("biquad", [float(np.float32(c)) for c in left]))

    with open(os.path.join(outdir, "lists.txt"), "w") as f:
        f.write("# list mode count, the points in adding order, then the list curves\n")
        for mode, points in LISTS:
            f.write(line("list", (mode, len(points))))
            for p in points:
                f.write(line("point", p))
            f.write(line("log", list_curve(points, mode, g, True)))
            f.write(line("lin", list_curve(points, mode, g, False) if mode != 2 else [0.0] * N))


def bench():
    """Times scipy.signal.freqz of the benchmark's biquads at 512 points per grid."""
    g = grids()
    grids_hz = [np.array([row[0] for row in g]), np.array([row[1] for row in g])]

    def biquads(count):
        out = []
        for k in range(count):
            left, _ = design(PEAKING, 40.0 * math.pow(1.09, k), -6.0 + (k % 13), 1.2, 1.2)
            out.append((np.array(left[:3]), np.array((1.0,) + left[3:])))
        return out

    for count in (1, 10, 64):
        sections = biquads(count)
        reps = max(20, 2000 // count)
        best = INF
        for _ in range(5):
            start = time.perf_counter()
            for _ in range(reps):
                for b, a in sections:
                    for hz in grids_hz:
                        scipy.signal.freqz(b, a, worN=hz, fs=FS)
            best = min(best, (time.perf_counter() - start) / reps)
        print(f"scipy.signal.freqz, {count:2d} biquad(s) on both grids: {best * 1e6:9.1f} us")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--bench":
        bench()
    else:
        write(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "data"))
