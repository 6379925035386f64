#!/usr/bin/env bash
# Times 65,536 downloaded chunks (1 GiB) going through the part storage's thread into a ".part"
# file (part_store: queue, slot writes, one flush per batch, table entries) against dd writing
# the same bytes in 16 KiB blocks into an existing file with one flush at the end, checks that
# the slots hold those bytes, and prints the time ratio of one run.
#   bench/streaming/part-store-vs-dd.sh [path to part_store] [chunks]
set -euo pipefail
source "$(dirname "$0")/../timing.sh"
tool=${1:-$root/build/release/bench/streaming/part_store}
chunks=${2:-65536}
[[ -x $tool ]] || { echo "build part_store first (bash scripts/test.sh builds it): $tool" >&2; exit 1; }

"$tool" --source "$work/source" "$chunks"
: >"$work/copy"
ours=$(seconds /dev/null "$tool" "$work" "$chunks")
table=$((52 + 20 * chunks))
# Chunks arrive in file order, so the slots follow the table in the same order.
cmp -n $((chunks * 16384)) -i "$table:0" "$work/x.drq.part" "$work/source" ||
    { echo "the slots differ from the source" >&2; exit 1; }
rm -f "$work/x.drq.part"
theirs=$(seconds /dev/null dd if="$work/source" of="$work/copy" bs=16k conv=notrunc,fsync status=none)
awk -v n="$chunks" -v o="$ours" -v t="$theirs" 'BEGIN {
    printf "%d chunks: part storage %.3f s, dd %.3f s, time ratio ours/dd %.2f\n", n, o, t, (t > 0 ? o / t : 0) }'
