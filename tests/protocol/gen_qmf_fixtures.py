#!/usr/bin/python3
"""Writes and reads ".qmf" firmware images independently of the C++ code.

Run with Debian's own interpreter from the repository root:

    /usr/bin/python3 tests/protocol/gen_qmf_fixtures.py
        writes the fixture images, their manifest expected.txt and the MD5
        fixture digests.txt into tests/protocol/data/qmf/
    /usr/bin/python3 tests/protocol/gen_qmf_fixtures.py --out DIR
        writes the same files into DIR (the peer test compares them with the
        committed ones)
    /usr/bin/python3 tests/protocol/gen_qmf_fixtures.py --parse FILE...
        reads images strictly (exact name padding, both digests, the whole
        payload used) and prints their fields as key=value lines; exits
        non-zero on the first image that breaks the format

Image layout (big-endian): the name, a zero byte and 4 - ((n + 1) % 4) more
zero bytes; magic D3 8B A6 2C; format version 1; flags (0x1 zlib payload,
0x100 RC4); the 16-byte key in clear; MD5 of the bytes from the data digest to
the payload as stored; MD5 of the plain data; extra count, product id,
variant, major, minor, patch, address, size; 16-byte extra records; payload.
With RC4 the keystream starts at the header digest and runs through the
payload.

expected.txt has one line per image: file, the result QmfFile::load gives,
flags, product id, variant, major, minor, patch, address (hex where marked
0x), extra count, size field, zlib.crc32 of the plain data, and the stored
name in hex ("-" for none).
"""

import hashlib
import json
import os
import random
import struct
import sys
import zlib

MAGIC = bytes([0xD3, 0x8B, 0xA6, 0x2C])
HERE = os.path.dirname(os.path.abspath(__file__))


def rc4(key, data):
    s = list(range(256))
    j = 0
    for i in range(256):
        j = (j + s[i] + key[i % len(key)]) & 0xFF
        s[i], s[j] = s[j], s[i]
    i = j = 0
    out = bytearray()
    for b in data:
        i = (i + 1) & 0xFF
        j = (j + s[i]) & 0xFF
        s[i], s[j] = s[j], s[i]
        out.append(b ^ s[(s[i] + s[j]) & 0xFF])
    return bytes(out)


def xor(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


def md5(data):
    return hashlib.md5(data).digest()


def build(name, data, flags=0, key=bytes(16), extras=0, size=None, pid=0, variant=0,
          version=(0, 0, 0), address=0, extra_zeros=0, rng=None):
    size = len(data) if size is None else size
    field = name + b"\0" * (1 + 4 - (len(name) + 1) % 4 + extra_zeros)
    payload = zlib.compress(data) if flags & 0x1 else data
    info = struct.pack(">HHBBBBII", extras, pid, variant, *version, address, size)
    records = bytes(rng.getrandbits(8) for _ in range(16 * extras))
    tail = md5(data) + info + records
    if flags & 0x100:
        stream = rc4(key, bytes(16) + tail + payload)
        keystream, tail, payload = stream[:16], stream[16:16 + len(tail)], stream[16 + len(tail):]
        header_digest = xor(md5(tail), keystream)
    else:
        header_digest = md5(tail)
    return field + MAGIC + struct.pack(">II", 1, flags) + key + header_digest + tail + payload


def fixture_images(rng):
    def noise(n):
        return bytes(rng.getrandbits(8) for _ in range(n))

    def text(n):
        words = [b"gain ", b"delay ", b"crossover ", b"limit ", b"\x00\x01\x02\x03"]
        out = b""
        while len(out) < n:
            out += rng.choice(words)
        return out[:n]

    json_name = json.dumps({"DSPNV_VERS": "1a2:0:2.4.0", "MIN_PREV_VERS": "1.2.0",
                            "NVM_FIXED": True}, separators=(",", ":")).encode()
    name300 = bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz0123456789") for _ in range(300))
    # (file, result of QmfFile::load, name, data, build options)
    return [
        ("plain_name20.qmf", 0, b"A2B Network Settings", noise(200),
         dict(pid=0x1A2, variant=3, version=(1, 2, 3), address=0x08004000)),
        ("zlib_name3.qmf", 0, b"abc", text(1000),
         dict(flags=0x1, pid=0x0FFE, version=(4, 5, 6), address=0x10000)),
        ("rc4_name2_extra10.qmf", 0, b"ab", noise(150),
         dict(flags=0x100, key=noise(16), extras=10, pid=0x21, variant=1, version=(9, 8, 7), address=0x2000)),
        ("rc4zlib_json.qmf", 0, json_name, text(600),
         dict(flags=0x101, key=noise(16), pid=0x1A2, version=(2, 4, 0), address=0xFFFFFFFF)),
        # Flag bits without a meaning are stored and read back.
        ("plain_noname.qmf", 0, b"", noise(64), dict(flags=0x80000000, pid=7, version=(0, 0, 1))),
        ("plain_name300.qmf", 0, name300, noise(130), dict(pid=0x300, version=(3, 0, 0))),
        ("zlib_padded.qmf", 0, b"ab", text(100), dict(flags=0x1, extra_zeros=9, version=(1, 0, 0))),
        ("zlib_empty.qmf", 0, b"empty", b"", dict(flags=0x1)),
        # The header digest covers all 12 records; the reader digests 10.
        ("extra12.qmf", -6, b"twelve", noise(40), dict(extras=12, version=(1, 1, 1))),
        # A good header announcing 4 GiB of data over a 16-byte payload.
        ("size4g.qmf", -2, b"huge", noise(16), dict(size=0xFFFFFFFF, version=(6, 6, 6))),
    ]


def write_fixtures(out):
    os.makedirs(out, exist_ok=True)
    rng = random.Random(20261116)
    lines = []
    for file, result, name, data, options in fixture_images(rng):
        image = build(name, data, rng=rng, **options)
        with open(os.path.join(out, file), "wb") as f:
            f.write(image)
        version = options.get("version", (0, 0, 0))
        lines.append("%s %d 0x%x 0x%x %d %d %d %d 0x%x %d %d 0x%08x %s" % (
            file, result, options.get("flags", 0), options.get("pid", 0), options.get("variant", 0),
            *version, options.get("address", 0), options.get("extras", 0),
            options.get("size", len(data)), zlib.crc32(data), name.hex() or "-"))
    with open(os.path.join(out, "expected.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")

    # MD5 against hashlib, around the 55/56/64-byte padding boundaries.
    digests = []
    for n in (0, 1, 3, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000):
        data = bytes(rng.getrandbits(8) for _ in range(n))
        digests.append("%d %s %s" % (n, data.hex() or "-", md5(data).hex()))
    with open(os.path.join(out, "digests.txt"), "w") as f:
        f.write("\n".join(digests) + "\n")


def parse(blob):
    end = blob.index(b"\0")
    name = blob[:end]
    m = end + 1 + 4 - (end + 1) % 4
    if blob[end:m] != bytes(m - end):
        raise ValueError("name field not padded with zeros to %d bytes" % m)
    if blob[m:m + 4] != MAGIC:
        raise ValueError("bad magic")
    version, flags = struct.unpack(">II", blob[m + 4:m + 12])
    if version != 1:
        raise ValueError("format version %d" % version)
    key = blob[m + 12:m + 28]
    stored = blob[m + 28:]
    plain = xor(stored, rc4(key, bytes(len(stored)))) if flags & 0x100 else stored
    extras, pid, variant, major, minor, patch, address, size = struct.unpack(">HHBBBBII", plain[32:48])
    payload_start = 48 + 16 * extras
    if md5(stored[16:payload_start]) != plain[:16]:
        raise ValueError("header digest")
    payload = plain[payload_start:]
    if flags & 0x1 and payload:
        inflater = zlib.decompressobj()
        data = inflater.decompress(payload)
        if not inflater.eof or inflater.unused_data:
            raise ValueError("zlib stream does not fill the payload exactly")
    elif flags & 0x1:
        data = b""  # a writer may leave an empty payload without a stream
    else:
        data = payload
    if len(data) != size:
        raise ValueError("size field %d, data %d bytes" % (size, len(data)))
    if md5(data) != plain[16:32]:
        raise ValueError("data digest")
    return dict(name=name.hex(), flags="%x" % flags, key=key.hex(), extras=extras, productId="%x" % pid,
                variant=variant, major=major, minor=minor, patch=patch, address="%x" % address,
                size=size, nameField=m, data=data.hex())


def main(argv):
    if len(argv) >= 2 and argv[0] == "--out":
        write_fixtures(argv[1])
    elif argv and argv[0] == "--parse":
        for path in argv[1:]:
            with open(path, "rb") as f:
                blob = f.read()
            try:
                fields = parse(blob)
            except (ValueError, zlib.error, struct.error) as e:
                print("%s: %s" % (path, e), file=sys.stderr)
                return 1
            print("file=%s" % path)
            for key, value in fields.items():
                print("%s=%s" % (key, value))
    elif not argv:
        write_fixtures(os.path.join(HERE, "data", "qmf"))
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
