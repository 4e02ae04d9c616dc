#!/usr/bin/env python3
# The elements of a DfuSe file as dfusim reports the flash: one line per run
# of consecutive addresses, "alternate A address 0x... size N crc32 0x...".
# usage: dfuse_runs.py FILE
import struct, sys, zlib
b = open(sys.argv[1], 'rb').read()
pos, runs = 11, []
for _ in range(b[10]):
    alt = b[pos + 6]
    size, count = struct.unpack_from('<II', b, pos + 266)
    pos += 274
    for _ in range(count):
        addr, n = struct.unpack_from('<II', b, pos)
        data = b[pos + 8:pos + 8 + n]
        pos += 8 + n
        if runs and runs[-1][0] == alt and runs[-1][1] + len(runs[-1][2]) == addr:
            runs[-1][2] += data
        else:
            runs.append([alt, addr, bytearray(data)])
for alt, addr, data in runs:
    print("alternate %u address 0x%08X size %u crc32 0x%08X" % (alt, addr, len(data), zlib.crc32(bytes(data))))
