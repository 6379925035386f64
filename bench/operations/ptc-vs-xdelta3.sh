#!/usr/bin/env bash
# Applies one patch of a 64 MiB pair three ways and prints the time ratios (ours / theirs):
#   ptc_apply:  reads old and the type-2 PTC patch, applies it in memory, writes the result;
#   xdelta3 -d: the same pair's delta made by xdelta3 -e -0 -S none (no secondary compression);
#   bspatch:    bsdiff's own patch, bzip2 blocks included (a loose ceiling).
# bsdiff needs about a minute and 600 MB for the pair, so the pair and its patches are made once
# and kept in the build folder. Every output is checked against the new file.
#   bench/operations/ptc-vs-xdelta3.sh [build folder]
set -euo pipefail
source "$(dirname "$0")/../timing.sh"
build=${1:-$root/build/release}
apply=$build/bench/operations/ptc_apply
[[ -x $apply ]] || { echo "build the release configuration first: $apply" >&2; exit 1; }
for tool in bsdiff bspatch xdelta3 python3 /usr/bin/time; do
    command -v $tool >/dev/null || { echo "$tool is needed (deps/operations.list)" >&2; exit 1; }
done

cache=$build/bench/operations/pair-64m
if [[ ! -f $cache/ready ]]; then
    mkdir -p "$cache"
    python3 - "$cache" <<'PY'
import random, sys
rng = random.Random(64)
size = 64 << 20
# Text-like records, as game tables are; random bytes would leave bsdiff nothing to match.
old = bytearray()
while len(old) < size:
    old += b"entry %07d value %05d name %s\n" % (len(old), rng.randrange(99999), rng.randbytes(6).hex().encode())
del old[size:]
new = bytearray(old)
for _ in range(20000):
    at = rng.randrange(len(new))
    new[at] = rng.randrange(256)
for _ in range(50):
    at = rng.randrange(len(new))
    new[at:at] = rng.randbytes(rng.randrange(1, 4096))
    at = rng.randrange(len(new))
    del new[at:at + rng.randrange(1, 4096)]
open(sys.argv[1] + "/old", "wb").write(old)
open(sys.argv[1] + "/new", "wb").write(new)
PY
    echo "making the bsdiff patch of the 64 MiB pair (about a minute)" >&2
    bsdiff "$cache/old" "$cache/new" "$cache/patch.bsdiff"
    python3 - "$cache" "$root/tools/ptc" <<'PY'
import sys
sys.path.insert(0, sys.argv[2])
import ptcformat
cache = sys.argv[1]
old = open(cache + "/old", "rb").read()
open(cache + "/patch.ptc", "wb").write(ptcformat.ptc_from_bsdiff(old, open(cache + "/patch.bsdiff", "rb").read()))
PY
    xdelta3 -e -0 -S none -f -s "$cache/old" "$cache/new" "$cache/patch.xd"
    touch "$cache/ready"
fi
cat "$cache/old" "$cache/patch.ptc" "$cache/patch.xd" "$cache/patch.bsdiff" >/dev/null

check() { # output file, what
    cmp -s "$1" "$cache/new" || { echo "$2 does not give the new file" >&2; exit 1; }
}
read -r ours ours_cpu < <(best_wall_and_cpu 5 "$apply" "$cache/old" "$cache/patch.ptc" "$work/ours")
read -r xdelta xdelta_cpu < <(best_wall_and_cpu 5 xdelta3 -d -f -s "$cache/old" "$cache/patch.xd" "$work/xdelta")
read -r bsp bsp_cpu < <(best_wall_and_cpu 5 bspatch "$cache/old" "$work/bspatch" "$cache/patch.bsdiff")
check "$work/ours" ptc_apply
check "$work/xdelta" xdelta3
check "$work/bspatch" bspatch

printf '%-20s %7.2f s wall %7.2f s cpu\n' "ptc_apply (type 2)" "$ours" "$ours_cpu" "xdelta3 -d" "$xdelta" \
    "$xdelta_cpu" "bspatch" "$bsp" "$bsp_cpu"
awk -v a="$ours" -v b="$xdelta" -v c="$bsp" -v ac="$ours_cpu" -v bc="$xdelta_cpu" 'BEGIN {
    printf "ratio ours : xdelta3 -d = %.2f wall, %.2f cpu (expected at most 1)\n", a / b, ac / bc
    printf "ratio ours : bspatch    = %.2f wall\n", a / c
}'
