#!/usr/bin/env python3
"""Reads the resume block at the end of a carrier file, written from the block's published layout
alone: an 8-byte trailer ("META", minus the payload length, big-endian), a 256-byte header, the
places and holes as zlib streams, the have bitfield and its 0 byte, and a CRC-32 over the raw
sections and four header counts. Prints the contents; exits 1 when anything is wrong."""
import struct
import sys
import zlib

SIGNATURE = b"Velmoran Downloader Meta File v1.0\r\x1a\x01\x02\t\x00"


def fail(why):
    print(why, file=sys.stderr)
    sys.exit(1)


def main(path):
    data = open(path, "rb").read()
    if len(data) < 8 or data[-8:-4] != b"META":
        fail("no trailer")
    (negative,) = struct.unpack(">i", data[-4:])
    size = -negative
    if size < 256 or size + 8 > len(data):
        fail("bad payload length %d" % size)
    payload = data[len(data) - 8 - size : len(data) - 8]
    header = payload[:256]
    if header[: len(SIGNATURE)] != SIGNATURE or any(header[len(SIGNATURE) : 128]):
        fail("bad signature")
    if any(header[180:256]):
        fail("reserved bytes set")
    info_hash = header[128:148]
    check, stamp, places, holes, have_length, bits, places_packed, holes_packed = struct.unpack(
        ">IIIIIIII", header[148:180]
    )
    cursor = 256
    raw_places = b""
    if places_packed:
        raw_places = zlib.decompress(payload[cursor : cursor + places_packed])
        cursor += places_packed
    raw_holes = b""
    if holes_packed:
        raw_holes = zlib.decompress(payload[cursor : cursor + holes_packed])
        cursor += holes_packed
    have = payload[cursor : cursor + have_length]
    if cursor + have_length != len(payload):
        fail("sections do not fill the payload")
    if len(raw_places) != 8 * places or len(raw_holes) != 4 * holes:
        fail("section lengths differ from the counts")
    if have_length != (bits + 7) // 8 + 1 or have[-1] != 0:
        fail("bad have section")
    crc = zlib.crc32(raw_places)
    crc = zlib.crc32(raw_holes, crc)
    crc = zlib.crc32(have, crc)
    for offset in (164, 168, 156, 160):
        crc = zlib.crc32(header[offset : offset + 4], crc)
    if crc != check:
        fail("check value differs: %08x, stored %08x" % (crc, check))
    pairs = [list(struct.unpack(">II", raw_places[i : i + 8])) for i in range(0, len(raw_places), 8)]
    hole_list = [struct.unpack(">I", raw_holes[i : i + 4])[0] for i in range(0, len(raw_holes), 4)]
    have_bits = "".join("1" if have[i // 8] & (0x80 >> (i % 8)) else "0" for i in range(bits))
    # One "key=value" a line, for a reader without a JSON parser.
    print("hash=" + info_hash.hex())
    print("stamp=%d" % stamp)
    print("pieces=%d" % bits)
    print("places=" + ",".join("%d:%d" % (p, k) for p, k in pairs))
    print("holes=" + ",".join(str(h) for h in hole_list))
    print("have=" + have_bits)
    print("placesPacked=%d" % places_packed)
    print("holesPacked=%d" % holes_packed)

if __name__ == "__main__":
    main(sys.argv[1])
