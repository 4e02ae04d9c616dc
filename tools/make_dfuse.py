#!/usr/bin/env python3
"""Writes a DfuSe firmware file (multi-target DFU with a DFU suffix).

usage: make_dfuse.py OUT TARGET_NAME [--vid V] [--pid P] [--release R]
                     [--element ADDRESS:SIZE ...]

One named target with two elements of made-up firmware bytes (or the
elements --element names, in order); the suffix
carries bcdDFU 0x011A as DfuSe files do, and the DFU CRC over all bytes
before it.
"""
import argparse
import struct
import zlib


def firmware(seed, size):
    # Deterministic bytes, so the sample is the same on every run.
    out = bytearray()
    x = seed
    while len(out) < size:
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        out += struct.pack("<I", x)
    return bytes(out[:size])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("name")
    ap.add_argument("--vid", type=lambda s: int(s, 0), default=0x1209)
    ap.add_argument("--pid", type=lambda s: int(s, 0), default=0x2002)
    ap.add_argument("--release", type=lambda s: int(s, 0), default=0x0210)
    ap.add_argument("--element", action="append", default=[],
                    type=lambda s: tuple(int(x, 0) for x in s.split(":", 1)))
    a = ap.parse_args()

    elements = [(0x08000000, firmware(1, 1024)), (0x08004000, firmware(2, 512))]
    if a.element:
        elements = [(addr, firmware(3 + i, size)) for i, (addr, size) in enumerate(a.element)]
    body = b"".join(struct.pack("<II", addr, len(data)) + data for addr, data in elements)
    name = a.name.encode("ascii")
    if len(name) > 254:
        raise SystemExit("target name too long")
    target = (b"Target" + struct.pack("<BI", 0, 1) + name.ljust(255, b"\0")
              + struct.pack("<II", len(body), len(elements)) + body)
    image_size = 11 + len(target)
    image = b"DfuSe" + struct.pack("<BIB", 1, image_size, 1) + target
    suffix = struct.pack("<HHHH", a.release, a.pid, a.vid, 0x011A) + b"UFD" + bytes([16])
    data = image + suffix
    crc = zlib.crc32(data) ^ 0xFFFFFFFF  # DFU keeps the register uninverted
    with open(a.out, "wb") as f:
        f.write(data + struct.pack("<I", crc))


if __name__ == "__main__":
    main()
