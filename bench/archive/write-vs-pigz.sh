#!/usr/bin/env bash
# Writes the same mixed data (runs of text, noise and zeros) as one zlib file of an archive,
# through the archive writer with zlib level 2 on the sector workers, and through `pigz -2`,
# checks that both give the data back, and prints the time ratio ours / pigz (median and spread
# over PAIRS pairs, default 5), pigz with its output flushed to the disk as the writer flushes the archive.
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

pairs=${PAIRS:-5}
writer() { wall_and_peak "$tool" write "$data" "$work/data.drq"; }
pigz_flushed() { # the writer flushes the archive to the disk when it finishes; so does this run
    wall_and_peak sh -c 'pigz -2 -c "$1" | dd of="$2" bs=1M conv=fsync status=none' sh "$data" "$work/data.gz"
}
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
line=$(paired_ratios "$pairs" writer pigz_flushed)
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

"$drqtool" cat "$work/data.drq" data | cmp -s - "$data" || { echo "archive does not give the data back" >&2; exit 1; }
pigz -dc "$work/data.gz" | cmp -s - "$data" || { echo "pigz output does not give the data back" >&2; exit 1; }

printf '%-34s %12d bytes\n' "archive writer, zlib level 2" "$(stat -c %s "$work/data.drq")"
printf '%-34s %12d bytes\n' "pigz -2 ($(nproc) threads)" "$(stat -c %s "$work/data.gz")"
print_pairs "archive writer : pigz -2 + flush, $mib MiB" "$pairs" "$line"
