#!/usr/bin/env bash
# Writes the same mixed data (runs of text, noise and zeros) as one zlib file of an archive,
# through the archive writer with zlib level 2 on the sector workers, and through `pigz -2`,
# checks that both give the data back, and prints the time ratios (ours / pigz, and ours / pigz
# with its output flushed to the disk, as the writer flushes the archive).
# Both read the data from the page cache and write into the same temporary folder.
#   bench/archive/write-vs-pigz.sh [build folder] [size in MiB]
set -euo pipefail
source "$(dirname "$0")/../timing.sh"
build=${1:-$root/build/release}
mib=${2:-256}
tool=$build/bench/archive/archive_write
drqtool=$build/tools/drqtool/drqtool
for program in "$tool" "$drqtool"; do
    [[ -x $program ]] || { echo "build it first (bash scripts/test.sh builds it): $program" >&2; exit 1; }
done
command -v pigz >/dev/null || { echo "pigz is not installed" >&2; exit 1; }

data=$work/data
"$tool" generate "$data" "$mib"
cat "$data" >/dev/null

ours=$(seconds /dev/null "$tool" write "$data" "$work/data.drq")
theirs=$(seconds /dev/null sh -c 'pigz -2 -c "$1" >"$2"' sh "$data" "$work/data.gz")
# The writer flushes the archive to the disk when it finishes; this run does the same for pigz.
theirs_flushed=$(seconds /dev/null sh -c 'pigz -2 -c "$1" | dd of="$2" bs=1M conv=fsync status=none' sh "$data" \
    "$work/data.gz")

"$drqtool" cat "$work/data.drq" data | cmp -s - "$data" || { echo "archive does not give the data back" >&2; exit 1; }
pigz -dc "$work/data.gz" | cmp -s - "$data" || { echo "pigz output does not give the data back" >&2; exit 1; }

printf '%-34s %8.3f s  %12d bytes\n' "archive writer, zlib level 2" "$ours" "$(stat -c %s "$work/data.drq")"
printf '%-34s %8.3f s  %12d bytes\n' "pigz -2 ($(nproc) threads)" "$theirs" "$(stat -c %s "$work/data.gz")"
printf '%-34s %8.3f s\n' "pigz -2, output flushed to disk" "$theirs_flushed"
awk -v a="$ours" -v b="$theirs" -v c="$theirs_flushed" 'BEGIN {
    printf "ratio writer : pigz -2           = %.2f\n", a / b
    printf "ratio writer : pigz -2 + flush   = %.2f\n", a / c
}'
