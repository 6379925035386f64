#!/usr/bin/env python3
"""Checks of a streamed read's traces, from the file formats alone.

  stream_check.py slots PART ORIGINAL
      The ".part" file: a 52-byte header, 20 bytes per chunk (a 32-bit state, nonzero when
      stored, then the slot's 64-bit position, little-endian), then 16384-byte slots. Prints the
      indexes of the stored chunks, one a line; exits 1 when a slot's bytes differ from the
      original's chunk.
  stream_check.py ranges LOG NAME SIZE MD5SIZE SPLITSIZE [SKIP]
      nginx's access log (method, URI, status, quoted Range) after its first SKIP lines: each
      answered request of a split file NAME.i maps back to the original's byte range. Prints the indexes of the chunks requested, one a line;
      exits 1 when a range does not start and end on chunk edges or a chunk is asked twice.
"""
import re
import struct
import sys

CHUNK = 16384
HEADER = 52
ENTRY = 20


def slots(part, original):
    data = open(original, "rb").read()
    count = (len(data) + CHUNK - 1) // CHUNK
    with open(part, "rb") as f:
        blob = f.read()
    table = blob[HEADER:HEADER + ENTRY * count]
    stored = []
    for i in range(count):
        state, position = struct.unpack_from("<IQ", table, i * ENTRY)
        if state == 0:
            continue
        want = data[i * CHUNK:(i + 1) * CHUNK]
        if blob[position:position + len(want)] != want:
            print("slot of chunk %d at %d differs" % (i, position), file=sys.stderr)
            return 1
        stored.append(i)
    for i in stored:
        print(i)
    return 0


def ranges(log, name, size, md5size, splitsize, skip):
    stored_block = md5size + 32
    stored_split = splitsize + 32 * (splitsize // md5size)
    pattern = re.compile(r'^GET /\S*/%s\.(\d+) (\d+) "bytes=(\d+)-(\d+)"' % re.escape(name))
    seen = set()
    status = 0
    for line in open(log).read().splitlines()[skip:]:
        match = pattern.match(line)
        if not match:
            continue
        split, code, first, last = (int(x) for x in match.groups())
        if code not in (200, 206):
            continue
        start = split * splitsize + (first // stored_block) * md5size
        end = min(size, split * splitsize + ((last + 1) // stored_block) * md5size +
                  max(0, (last + 1) % stored_block - 32))
        # Split files start on chunk edges, so every piece of a whole-chunk run does too.
        if start % CHUNK:
            print("range starts inside a chunk: %s" % line, file=sys.stderr)
            status = 1
        if end % CHUNK and end != size:
            print("range ends inside a chunk: %s" % line, file=sys.stderr)
            status = 1
        for chunk in range(start // CHUNK, (end + CHUNK - 1) // CHUNK):
            if chunk in seen:
                print("chunk %d asked twice: %s" % (chunk, line), file=sys.stderr)
                status = 1
            seen.add(chunk)
    for chunk in sorted(seen):
        print(chunk)
    return status


def main():
    if sys.argv[1] == "slots":
        return slots(sys.argv[2], sys.argv[3])
    name = sys.argv[3]
    size, md5size, splitsize = (int(x) for x in sys.argv[4:7])
    skip = int(sys.argv[7]) if len(sys.argv) > 7 else 0
    return ranges(sys.argv[2], name, size, md5size, splitsize, skip)


if __name__ == "__main__":
    sys.exit(main())
