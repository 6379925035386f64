#!/usr/bin/env bash
# Reads the same data three ways and prints the time ratios (ours / theirs):
#   drqtool cat: an archived file of zlib sectors through KFileReadFile in 1 MiB calls;
#   pigz -dc:    the same data as one gzip stream;
#   cat:         the archived file's stored bytes, as they lie on the disk.
# Every input is read once first so that each run starts from the page cache, and drqtool's
# output is checked against the original.
#   bench/archive/read-vs-pigz.sh [build folder] [size in MiB]
set -euo pipefail
source "$(dirname "$0")/../timing.sh"
build=${1:-$root/build/release}
mib=${2:-256}
maker=$build/bench/archive/make_sectored_archive
drqtool=$build/tools/drqtool/drqtool
for tool in "$maker" "$drqtool"; do
    [[ -x $tool ]] || { echo "build the release configuration first: $tool" >&2; exit 1; }
done
command -v pigz >/dev/null || { echo "pigz is needed (deps/archive.list)" >&2; exit 1; }

"$maker" "$mib" "$work"
pigz -c "$work/plain.bin" >"$work/plain.gz"
cat "$work/archive.drq" "$work/plain.gz" "$work/stored.bin" >/dev/null

"$drqtool" cat "$work/archive.drq" plain.bin | cmp -s - "$work/plain.bin" ||
    { echo "drqtool cat does not give back the original" >&2; exit 1; }

best_of_three() { # command...: the best wall time of three runs, output discarded
    local best="" t
    for _ in 1 2 3; do
        t=$(seconds /dev/null "$@")
        best=$(awk -v a="$best" -v b="$t" 'BEGIN { print (a == "" || b < a) ? b : a }')
    done
    echo "$best"
}

ours=$(best_of_three "$drqtool" cat "$work/archive.drq" plain.bin)
pigz_t=$(best_of_three pigz -dc "$work/plain.gz")
cat_t=$(best_of_three cat "$work/stored.bin")

printf '%-34s %8.3f s\n' "KFileReadFile 1 MiB (drqtool cat)" "$ours" "pigz -dc" "$pigz_t" "cat stored bytes" "$cat_t"
awk -v a="$ours" -v b="$pigz_t" -v c="$cat_t" -v m="$mib" 'BEGIN {
    printf "ours %.0f MiB/s\n", m / a
    printf "ratio ours : pigz -dc = %.2f\n", a / b
    printf "ratio ours : cat      = %.2f\n", a / c
}'
