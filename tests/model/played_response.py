#!/usr/bin/python3
"""The response a device plays for channels of a settings block, by scipy.signal.

Reads a text file of cases written by the model tests:
  freqs f1 f2 ...            frequencies in Hz, once, before the cases
  case NAME
  sec b0 b1 b2 a1 a2         a section as the block holds it (single precision,
                             normalised by a0), any number, played in order
  bins v0 .. v511            the channel's curve in dB on the linear grid
                             (bin i at i * 24000 / 512 Hz), read between bins
                             linearly in dB
and writes, for each case, "case NAME" and "db v1 v2 ..." at the frequencies:
the sections' response through sosfreqz (fs 48000) plus the curve.

Run with Debian's interpreter: /usr/bin/python3 played_response.py IN OUT
"""

import sys

import numpy as np
import scipy.signal

FS = 48000.0
N = 512


def played(sections, bins, freqs):
    db = np.zeros(len(freqs))
    if sections:
        sos = np.array([[s[0], s[1], s[2], 1.0, s[3], s[4]] for s in sections], dtype=np.float32)
        _, h = scipy.signal.sosfreqz(sos.astype(np.float64), worN=freqs, fs=FS)
        with np.errstate(divide="ignore"):
            db += 20 * np.log10(np.abs(h))
    grid = np.arange(N) * (FS / 2 / N)
    db += np.interp(freqs, grid, bins)
    return db


def main(src, dst):
    freqs = None
    cases = []
    with open(src) as f:
        for line in f:
            words = line.split()
            if not words:
                continue
            if words[0] == "freqs":
                freqs = np.array([float(w) for w in words[1:]])
            elif words[0] == "case":
                cases.append([words[1], [], np.zeros(N)])
            elif words[0] == "sec":
                cases[-1][1].append([float(w) for w in words[1:]])
            elif words[0] == "bins":
                cases[-1][2] = np.array([float(w) for w in words[1:]])
    with open(dst, "w") as out:
        for name, sections, bins in cases:
            out.write("case %s\n" % name)
            out.write("db %s\n" % " ".join("%.10g" % v for v in played(sections, bins, freqs)))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
