#!/usr/bin/env bash
# A difference whose old position jumps about against one that reads its old file in order: two
# BSDIFF40 containers of ENTRIES control entries (default 200,000) of 256 diff bytes each over the
# same 64 MiB old file, one whose every entry moves the old position at least 128 KiB away (out of
# any window), one whose entries follow each other. ptc_stream applies each as the "patch"
# converter does for an output written as it is made, with the old file loose and inside a DRQ
# archive (zlib), 3 runs each; prints the best time and the peak resident size of each and the
# ratio jumping : in order (goal: at most 2). Every result is checked against the sha1 that the
# patch's maker computed.
#   bench/operations/jumps-vs-sequential.sh [build folder] [entries]
set -euo pipefail
source "$(dirname "$0")/../timing.sh"
build=$(cd "${1:-$root/build/release}" && pwd)
entries=${2:-200000}
stream=$build/bench/operations/ptc_stream
drqtool=$build/tools/drqtool/drqtool
[[ -x $stream && -x $drqtool ]] || { echo "build the release configuration first: $stream, $drqtool" >&2; exit 1; }

python3 - "$work" "$entries" <<'PY'
import hashlib, random, struct, sys, zlib
work, entries = sys.argv[1], int(sys.argv[2])
rng = random.Random(5)
size, x = 64 << 20, 256
old = rng.randbytes(size)
open(f"{work}/old", "wb").write(old)
crc = zlib.crc32(old)
def sm(v):
    return struct.pack("<I", (0x80000000 | -v) if v < 0 else v)
diff = bytes([1]) + bytes(x - 1)
for kind in ("jumping", "sequential"):
    control, new = bytearray(), hashlib.sha1()
    position = 0
    for i in range(entries):
        if kind == "sequential":
            following = (position + x) % (size - x)
        else:
            following = position
            while abs(following - position) < (128 << 10):
                following = rng.randrange(size - x)
        control += sm(x) + sm(0) + sm(following - (position + x))
        piece = bytearray(old[position:position + x])
        piece[0] = (piece[0] + 1) & 0xFF
        new.update(piece)
        position = following
    target = entries * x
    with open(f"{work}/{kind}.ptc", "wb") as out:
        out.write(struct.pack("<hBBIIIII", 24, 4, 2, crc, size, target, 0, 0))
        out.write(b"BSDIFF40" + sm(len(control)) + bytes(4) + sm(target) + bytes(4) + sm(target) + bytes(4))
        out.write(control)
        out.write(diff * entries)
    open(f"{work}/{kind}.sha1", "w").write(f"{new.hexdigest()}  {work}/out\n")
PY
"$drqtool" create "$work/old.drq" --method zlib "old=$work/old" >/dev/null

run() { # kind, source: "seconds peak-KiB", the best time of 3 runs, their largest peak
    local kind=$1 source=$2 best="" peak=0 i line wall kib
    for ((i = 0; i < 3; ++i)); do
        line=$(/usr/bin/time -f "%M" -o "$work/.peak" "$stream" "$source" "$work/$kind.ptc" "$work/out")
        sha1sum --quiet -c "$work/$kind.sha1" || { echo "the $kind result differs" >&2; exit 1; }
        best=$(least "$line" "$best")
        kib=$(cat "$work/.peak")
        ((kib > peak)) && peak=$kib
    done
    echo "$best $peak"
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for where in loose archived; do
    source=$work/old
    [[ $where == archived ]] && source="$work/old.drq::old"
    read -r jump jump_peak < <(run jumping "$source")
    read -r seq seq_peak < <(run sequential "$source")
    awk -v w="$where" -v j="$jump" -v s="$seq" -v jp="$jump_peak" -v sp="$seq_peak" -v n="$entries" 'BEGIN {
        printf "%s old file, %d entries: jumping %.3f s (peak %.1f MiB), in order %.3f s (peak %.1f MiB): ratio %.2f (goal at most 2)\n",
            w, n, j, jp / 1024, s, sp / 1024, j / s }'
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
