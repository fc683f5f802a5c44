#!/usr/bin/python3
"""Writes the crossover reference data of the DSP model tests into a folder (default: data/).

crossover.txt     crossover magnitude curves on both 512-point grids, from
                  scipy.signal (butter, cheby1 with 0.7 dB ripple, bessel with
                  norm='delay', Linkwitz-Riley as two butters whose orders add
                  up to the order, all as sos through sosfreqz at fs 48000;
                  the RBJ cookbook biquads with Q 0.7 through freqz, one for
                  every two orders and a first-order butter for an odd one),
                  the objects' magnitudes multiplied, and the gains at the
                  corners the speaker holds (20 .. 22000 Hz)
rbj_biquads.txt   the single device biquad (cookbook, Q = 1/sqrt 2, corners
                  held as the curves hold them) as single-precision numbers

The committed crossover.txt keeps every 16th grid point (and the last); the
peer test writes all 512 with --full and compares every one.

Run with Debian's interpreter: /usr/bin/python3 make_crossover_fixtures.py [--full] [outdir]
With --bench it times scipy's design and sosfreqz for the benchmark comparison instead.
"""

import math
import os
import sys
import time

import numpy as np
import scipy.signal

from model_grids import FS, HIGH, LOG_MIN, LOG_RANGE, N

LOWPASS, HIGHPASS, BANDPASS = 1, 2, 3
BUTTERWORTH, CHEBYSHEV, BESSEL, LINKWITZ_RILEY, RBJ = range(5)
DESIGN_NAMES = {BUTTERWORTH: "butter", CHEBYSHEV: "cheby1", BESSEL: "bessel",
                LINKWITZ_RILEY: "linkwitz-riley", RBJ: "rbj"}
MIN_CORNER = 20
MAX_CORNER = 22000
CORNERS = [20, 80, 500, 5000, MAX_CORNER]
SLOPES = [6, 12, 18, 24, 30, 36, 42, 48]
STRIDE = 16


def grids():
    """The model's two grids, built with the same scalar calls."""
    log, lin = [], []
    for i in range(N):
        x = i / N
        log.append(min(HIGH, math.pow(10.0, x * LOG_RANGE + LOG_MIN)))
        lin.append(x * HIGH)
    return np.array(log), np.array(lin)


def order_for_slope(slope):
    order = slope // 6 if slope % 6 == 0 and slope <= 48 else 2
    return min(8, max(1, order))


def rbj_coefficients(high_pass, corner, q):
    w0 = 2 * math.pi * corner / FS
    cs = math.cos(w0)
    alpha = math.sin(w0) / (2 * q)
    if high_pass:
        b = [(1 + cs) / 2, -(1 + cs), (1 + cs) / 2]
    else:
        b = [(1 - cs) / 2, 1 - cs, (1 - cs) / 2]
    return np.array(b), np.array([1 + alpha, -2 * cs, 1 - alpha])


def design_objects(design, high_pass, order, corner):
    """One side of a crossover at its order: the objects played in turn."""
    btype = "highpass" if high_pass else "lowpass"

    def butter(n):
        return ("sos", scipy.signal.butter(n, corner, btype, output="sos", fs=FS))

    if design == RBJ:
        objects = [("ba", rbj_coefficients(high_pass, corner, 0.7))] * (order // 2)
        return objects + ([butter(1)] if order % 2 else [])
    if design == CHEBYSHEV:
        return [("sos", scipy.signal.cheby1(order, 0.7, corner, btype, output="sos", fs=FS))]
    if design == BESSEL:
        return [("sos", scipy.signal.bessel(order, corner, btype, output="sos", norm="delay", fs=FS))]
    if design == LINKWITZ_RILEY:
        return [butter((order + 1) // 2)] + ([butter(order // 2)] if order // 2 else [])
    return [butter(order)]


def magnitude(obj, freqs):
    kind, value = obj
    if kind == "sos":
        _, h = scipy.signal.sosfreqz(value, worN=freqs, fs=FS)
    else:
        _, h = scipy.signal.freqz(value[0], value[1], worN=freqs, fs=FS)
    return np.abs(h)


def held(corner):
    """A corner as the speaker holds it: 0 stays 0 (none set)."""
    return 0 if corner == 0 else min(MAX_CORNER, max(MIN_CORNER, corner))


def held_corners(ftype, lo, hi):
    """The corners a design is made at: a band pass's low-pass corner at least 20 Hz above its high-pass one."""
    hi_corner = min(float(MAX_CORNER), max(float(MIN_CORNER), float(hi)))
    lo_corner = min(float(MAX_CORNER), max(float(MIN_CORNER), float(lo)))
    if ftype == BANDPASS and lo_corner - hi_corner < 20:
        lo_corner = min(hi_corner + 20, float(MAX_CORNER))
    return hi_corner, lo_corner


def crossover(ftype, design, lo, hi, lo_slope, hi_slope):
    """The filter objects, by the model's rules."""
    lo_order, hi_order = order_for_slope(lo_slope), order_for_slope(hi_slope)
    hi_corner, lo_corner = held_corners(ftype, lo, hi)
    objects = []
    if ftype in (HIGHPASS, BANDPASS):
        objects += design_objects(design, True, hi_order, hi_corner)
    if ftype in (LOWPASS, BANDPASS):
        objects += design_objects(design, False, lo_order, lo_corner)
    return objects


def db(objects, freqs):
    m = np.ones(len(freqs))
    for obj in objects:
        m = m * magnitude(obj, freqs)
    with np.errstate(divide="ignore"):
        return 20 * np.log10(m)


def cases():
    out = []
    for design in range(5):
        for slope in SLOPES:
            for corner in CORNERS:
                out.append((LOWPASS, design, corner, 0, slope, 24))
                out.append((HIGHPASS, design, 0, corner, 24, slope))
            for hi, lo in zip(CORNERS, CORNERS[1:]):
                out.append((BANDPASS, design, lo, hi, slope, slope))
        # Corners outside the design range: designed at the limits, the gain
        # taken at the corner as set; and a band too narrow to design.
        out.append((LOWPASS, design, 30000, 0, 24, 24))
        out.append((HIGHPASS, design, 0, 10, 24, 36))
        out.append((BANDPASS, design, 5010, 5000, 48, 12))
    return out


def fmt(values):
    return " ".join("%.10g" % v for v in values)


def write(outdir, full):
    os.makedirs(outdir, exist_ok=True)
    log, lin = grids()
    stride = 1 if full else STRIDE
    keep = [i for i in range(N) if i % stride == 0 or i == N - 1]
    with open(os.path.join(outdir, "crossover.txt"), "w") as f:
        f.write("stride %d\n" % stride)
        for ftype, design, lo, hi, lo_slope, hi_slope in cases():
            objects = crossover(ftype, design, lo, hi, lo_slope, hi_slope)
            lo_gain = db(objects, np.array([float(held(lo))]))[0] if ftype != HIGHPASS else float("nan")
            hi_gain = db(objects, np.array([float(held(hi))]))[0] if ftype != LOWPASS else float("nan")
            f.write("case %d %d %d %d %d %d\n" % (ftype, design, lo, hi, lo_slope, hi_slope))
            f.write("corners %s\n" % fmt([lo_gain, hi_gain]))
            f.write("log %s\n" % fmt(db(objects, log[keep])))
            f.write("lin %s\n" % fmt(db(objects, lin[keep])))

    # The device biquad: corners held as the curves hold them (a band pass's
    # crossed corners too), any design; computed in the model's order of
    # operations, then narrowed to single precision.
    biquad_cases = [(LOWPASS, lo, 0) for lo in (20, 80, 300, 499, 500, 5000, 22000, 23999, 30000)]
    biquad_cases += [(HIGHPASS, 0, hi) for hi in (20, 80, 300, 600, 5000, 22000, 23999)]
    biquad_cases += [(BANDPASS, lo, hi) for hi, lo in ((5000, 5010), (80, 500), (500, 5000), (20, 23999),
                                                        (300, 3000), (0, 5000), (0, 0), (3000, 300),
                                                        (5000, 5000), (22000, 22000))]
    with open(os.path.join(outdir, "rbj_biquads.txt"), "w") as f:
        for ftype, raw_lo, raw_hi in biquad_cases:
            hi, lo = held_corners(ftype, raw_lo, raw_hi)
            if ftype == BANDPASS:
                centre = math.floor(math.sqrt(hi * lo))
                w0 = 2 * math.pi * centre / FS
                octaves = math.log2(lo / hi)
                alpha = math.sin(w0) * math.sinh(math.log(2) / 2 * octaves * w0 / math.sin(w0))
                b = (alpha, 0.0, -alpha)
            else:
                corner = lo if ftype == LOWPASS else hi
                w0 = 2 * math.pi * corner / FS
                cs = math.cos(w0)
                alpha = math.sin(w0) / math.sqrt(2)
                b = ((1 - cs) / 2, 1 - cs, (1 - cs) / 2) if ftype == LOWPASS else \
                    ((1 + cs) / 2, -(1 + cs), (1 + cs) / 2)
            a0 = 1 + alpha
            values = [b[0] / a0, b[1] / a0, b[2] / a0, -2 * math.cos(w0) / a0, (1 - alpha) / a0]
            f.write("%d %d %d %s\n" % (ftype, raw_lo, raw_hi, " ".join("%.9g" % np.float32(v) for v in values)))


def bench():
    """scipy's time for one crossover: the design and sosfreqz on one 512-point grid."""
    log, _ = grids()
    for design in range(5):
        for order in range(1, 9):
            slope = 6 * order
            runs = 200
            start = time.perf_counter()
            for _ in range(runs):
                objects = crossover(LOWPASS, design, 500, 0, slope, slope)
                db(objects, log)
            micros = (time.perf_counter() - start) / runs * 1e6
            print("scipy %s order %d: %.1f us" % (DESIGN_NAMES[design], order, micros))


if __name__ == "__main__":
    args = sys.argv[1:]
    if args and args[0] == "--bench":
        bench()
    else:
        full = bool(args) and args[0] == "--full"
        if full:
            args = args[1:]
        write(args[0] if args else os.path.join(os.path.dirname(os.path.abspath(__file__)), "data"), full)
