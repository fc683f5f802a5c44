#!/usr/bin/python3
"""Writes the MDI receive fixture: a byte stream of random frames mixed with
garbage and broken frames, and the list of the good frames in it.

The encoder here is independent of the parser under test. Run with Debian's
own interpreter from the repository root:

    /usr/bin/python3 tests/protocol/gen_mdi_stream.py

Outputs tests/protocol/data/mdi_stream.bin and mdi_stream_frames.txt; the
latter has one line per good frame, in stream order: command (hex), payload
length, and the offset of the payload in the stream.

The parser resynchronises only at 0xAA and bounds no frame in time, so garbage
and the broken pieces carry no 0xAA where the parser would take it for the
start of a frame.
"""

import os
import random
import struct

START = 0xAA
rng = random.Random(20261114)


def frame(command, payload):
    body = struct.pack(">HH", len(payload), command) + payload
    return bytes([START]) + body + bytes([(-sum(body)) & 0xFF])


def garbage(count):
    return bytes(rng.choice([b for b in range(256) if b != START]) for _ in range(count))


def payload(length, allow_start=True):
    data = bytearray(rng.getrandbits(8) for _ in range(length))
    if not allow_start:
        data = bytearray(b if b != START else 0x55 for b in data)
    elif length > 8:
        # A start byte inside a frame must not restart the parser.
        data[rng.randrange(length)] = START
    return bytes(data)


def command():
    return rng.choice([0x000, 0x001, 0x002, 0xFFF, rng.getrandbits(16)])


def main():
    lengths = [0, 1, 2, 4095, 4096]
    for _ in range(50):
        lengths.append(rng.randint(0, 64) if rng.random() < 0.75 else rng.randint(65, 4096))
    rng.shuffle(lengths)

    # Pieces that must yield nothing, each placed before one of the good frames.
    bad_cmd = 0x0123
    bad_payload = payload(40, allow_start=False)
    corrupted = bytearray(frame(bad_cmd, bad_payload))
    corrupted[-1] ^= 0x5A
    specials = {
        5: ("corrupted", bytes(corrupted)),
        12: ("len4097", bytes([START, 0x10, 0x01]) + garbage(6)),
        20: ("lenhigh", bytes([START, 0x11]) + garbage(4)),
        # The good frame that follows begins with the second length byte.
        28: ("prefix", bytes([START, 0x10])),
        # The good frame that follows begins with the first length byte.
        36: ("prefix", bytes([START])),
    }

    stream = bytearray(garbage(7))
    expected = []
    for index, length in enumerate(lengths):
        if index in specials:
            kind, piece = specials[index]
            stream += piece
            if kind != "prefix":
                stream += garbage(rng.randint(0, 5))
        cmd = command()
        data = payload(length)
        encoded = frame(cmd, data)
        expected.append((cmd, length, len(stream) + 5))
        stream += encoded
        if rng.random() < 0.6:
            stream += garbage(rng.randint(1, 12))
    stream += garbage(5)

    here = os.path.dirname(os.path.abspath(__file__))
    data_dir = os.path.join(here, "data")
    os.makedirs(data_dir, exist_ok=True)
    with open(os.path.join(data_dir, "mdi_stream.bin"), "wb") as f:
        f.write(stream)
    with open(os.path.join(data_dir, "mdi_stream_frames.txt"), "w") as f:
        f.write("# command length payload-offset\n")
        for cmd, length, offset in expected:
            f.write(f"{cmd:04x} {length} {offset}\n")


if __name__ == "__main__":
    main()
