#!/usr/bin/env bash
# Copies the same 1 GiB file through our ReadAt/WriteAt (128 KiB steps) and our Copy, and with
# dd bs=128k and cp, checks that every copy matches, and prints the time ratios (ours / theirs).
# The source is read once first so that every run starts from the page cache; each copy is the
# best of ROUNDS runs (default 3).
#   bench/core/file-copy-vs-coreutils.sh [path to file_copy] [size in MiB]
set -euo pipefail
source "$(dirname "$0")/../timing.sh"
tool=${1:-$root/build/release/bench/core/file_copy}
mib=${2:-1024}
[[ -x $tool ]] || { echo "build file_copy first (bash scripts/test.sh builds it): $tool" >&2; exit 1; }

data=$work/data
head -c $((mib * 1024 * 1024)) /dev/urandom >"$data"
sync
cat "$data" >/dev/null

rounds=${ROUNDS:-3}

once() { # name, output, command...: seconds of one checked run
    local name=$1 out=$2; shift 2
    rm -f "$out"
    # Write back what earlier runs left dirty, so no run pays for another's data.
    sync
    local t
    t=$(seconds /dev/null "$@" 2>/dev/null)
    cmp -s "$data" "$out" || { echo "$name: copy differs" >&2; exit 1; }
    rm -f "$out"
    echo "$t"
}

# Rounds alternate ours and theirs, and each keeps its best time, so neither side gains from
# running while the machine happens to be quieter.
ours_rw="" dd_t="" ours_copy="" cp_t=""
for ((round = 0; round < rounds; ++round)); do
    ours_rw=$(least "$(once readwrite "$work/a" "$tool" readwrite "$data" "$work/a")" "$ours_rw")
    dd_t=$(least "$(once dd "$work/b" dd if="$data" of="$work/b" bs=128k)" "$dd_t")
    ours_copy=$(least "$(once copy "$work/c" "$tool" copy "$data" "$work/c")" "$ours_copy")
    cp_t=$(least "$(once cp "$work/d" cp "$data" "$work/d")" "$cp_t")
done

printf '%-28s %8.3f s\n' "ReadAt/WriteAt 128 KiB" "$ours_rw" "dd bs=128k" "$dd_t" "File::Copy" "$ours_copy" "cp" "$cp_t"
awk -v a="$ours_rw" -v b="$dd_t" -v c="$ours_copy" -v d="$cp_t" 'BEGIN {
    printf "ratio ReadAt/WriteAt : dd = %.2f\n", a / b
    printf "ratio Copy : cp          = %.2f\n", c / d
}'
