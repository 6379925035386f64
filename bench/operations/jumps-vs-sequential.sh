#!/usr/bin/env bash
# A difference whose old position jumps about against one that reads its old file in order: three
# BSDIFF40 containers of ENTRIES control entries (default 200,000) of X diff bytes each (default
# 256) over the same 64 MiB old file: "jumping", whose every entry moves the old position at least
# 128 KiB away to a random place (out of every window), "by turns", whose entries take from four
# places 8 MiB apart in turn (each place read in order), and "in order". ptc_stream applies each as
# the "patch" converter does for an output written as it is made, with the old file loose and
# inside a DRQ archive (zlib), 3 runs each; prints the best wall time, the best CPU time (user +
# system: the machine's load disturbs it less) and the peak resident size of each, and the ratios
# to in order (goal: at most 2). The floor of the jumping patch is `ptc_stream --reads`: only the
# old-file bytes its entries take, one read each where they lie, nothing else. Every result is
# checked against the sha1 that the patch's maker computed.
#   bench/operations/jumps-vs-sequential.sh [build folder] [entries] [X]
set -euo pipefail
source "$(dirname "$0")/../timing.sh"
build=$(cd "${1:-$root/build/release}" && pwd)
entries=${2:-200000}
x=${3:-256}
stream=$build/bench/operations/ptc_stream
drqtool=$build/tools/drqtool/drqtool
[[ -x $stream && -x $drqtool ]] || { echo "build the release configuration first: $stream, $drqtool" >&2; exit 1; }

python3 - "$work" "$entries" "$x" <<'PY'
import hashlib, random, struct, sys, zlib
work, entries, x = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(5)
size = 64 << 20
old = rng.randbytes(size)
open(f"{work}/old", "wb").write(old)
crc = zlib.crc32(old)
def sm(v):
    return struct.pack("<I", (0x80000000 | -v) if v < 0 else v)
diff = bytes([1]) + bytes(x - 1)
for kind in ("jumping", "turns", "sequential"):
    control, new = bytearray(), hashlib.sha1()
    position = 0
    for i in range(entries):
        if kind == "sequential":
            following = (position + x) % (size - x)
        elif kind == "turns":
            following = ((i + 1) % 4) * (8 << 20) + ((i + 1) // 4) * x % (8 << 20)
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

run() { # kind, source: "seconds cpu-seconds peak-KiB", the best times of 3 runs, their largest peak
    local kind=$1 source=$2 best="" cpu="" peak=0 i line kib used
    for ((i = 0; i < 3; ++i)); do
        if [[ $kind == floor ]]; then
            line=$(/usr/bin/time -f "%M %U %S" -o "$work/.peak" "$stream" --reads "$source" "$work/jumping.ptc")
        else
            line=$(/usr/bin/time -f "%M %U %S" -o "$work/.peak" "$stream" "$source" "$work/$kind.ptc" "$work/out")
            sha1sum --quiet -c "$work/$kind.sha1" || { echo "the $kind result differs" >&2; exit 1; }
        fi
        best=$(least "$line" "$best")
        read -r kib user system <"$work/.peak"
        used=$(awk -v u="$user" -v s="$system" 'BEGIN { print u + s }')
        cpu=$(least "$used" "$cpu")
        ((kib > peak)) && peak=$kib
    done
    echo "$best $cpu $peak"
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for where in loose archived; do
    source=$work/old
    [[ $where == archived ]] && source="$work/old.drq::old"
    read -r seq seq_cpu seq_peak < <(run sequential "$source")
    for kind in jumping turns floor; do
        read -r t c p < <(run "$kind" "$source")
        awk -v w="$where" -v k="$kind" -v t="$t" -v c="$c" -v p="$p" -v s="$seq" -v sc="$seq_cpu" -v sp="$seq_peak" -v n="$entries" -v x="$x" 'BEGIN {
            name = k == "floor" ? "jumping floor (reads alone)" : k == "turns" ? "by turns" : k
            printf "%s old file, %d entries of %d bytes: %s %.3f s (cpu %.2f s, peak %.1f MiB) against in order %.3f s (cpu %.2f s, peak %.1f MiB): ratio %.2f, cpu %.2f (goal at most 2)\n",
                w, n, x, name, t, c, p / 1024, s, sc, sp / 1024, t / s, (sc > 0 ? c / sc : 0) }'
    done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
