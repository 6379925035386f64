#!/usr/bin/env python3
"""The requests a range fetch must make of a file kept in its stored form.

  transport_model.py SIZE MD5SIZE SPLITSIZE NAME < ranges

The stored form: the file cut into blocks of MD5SIZE bytes (the last one shorter), each followed
by the 32 hexadecimal characters of its MD5; that stream cut into split files NAME.0, NAME.1, ...
of SPLITSIZE + 32 * (SPLITSIZE // MD5SIZE) bytes, or with SPLITSIZE 0 or less one file NAME
without a suffix. For every input line "FIRST LAST" (inclusive
data bytes) prints one line "NAME.i bytes=A-B" per split file touched: the bytes of the whole
blocks covering the range, with their digests.
"""
import sys


def main():
    size, md5size, splitsize = (int(x) for x in sys.argv[1:4])
    name = sys.argv[4]
    whole = splitsize <= 0
    stored_split = splitsize + 32 * (splitsize // md5size) if not whole else None
    for line in sys.stdin:
        if not line.strip():
            continue
        first, last = (int(x) for x in line.split())
        first_block, last_block = first // md5size, last // md5size
        start = first_block * (md5size + 32)
        block_bytes = min(md5size, size - last_block * md5size)
        end = last_block * (md5size + 32) + block_bytes + 32 - 1
        if whole:
            print("%s bytes=%d-%d" % (name, start, end))
            continue
        for split in range(start // stored_split, end // stored_split + 1):
            base = split * stored_split
            a = max(start, base) - base
            b = min(end, base + stored_split - 1) - base
            print("%s.%d bytes=%d-%d" % (name, split, a, b))


if __name__ == "__main__":
    main()
