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
for tool in bsdiff bspatch xdelta3 python3; do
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
    python3 - "$cache" "$root/tests/operations/fixtures" <<'PY'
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
best_of_three() { # output file, command...: the best wall time of three runs
    local best="" t out=$1
    shift
    for _ in 1 2 3; do
        t=$(seconds /dev/null "$@")
        best=$(awk -v a="$best" -v b="$t" 'BEGIN { print (a == "" || b < a) ? b : a }')
    done
    check "$out" "$1"
    echo "$best"
}

ours=$(best_of_three "$work/ours" "$apply" "$cache/old" "$cache/patch.ptc" "$work/ours")
xdelta=$(best_of_three "$work/xdelta" xdelta3 -d -f -s "$cache/old" "$cache/patch.xd" "$work/xdelta")
bsp=$(best_of_three "$work/bspatch" bspatch "$cache/old" "$work/bspatch" "$cache/patch.bsdiff")

printf '%-28s %8.3f s\n' "ptc_apply (type 2)" "$ours" "xdelta3 -d" "$xdelta" "bspatch" "$bsp"
awk -v a="$ours" -v b="$xdelta" -v c="$bsp" 'BEGIN {
    printf "ratio ours : xdelta3 -d = %.2f (expected at most 1)\n", a / b
    printf "ratio ours : bspatch    = %.2f\n", a / c
}'
