#!/usr/bin/env bash
# Writes the same mixed data (runs of text, noise and zeros) as one zlib file of an archive,
# through the archive writer with zlib level 2 on the sector workers, and through `pigz -2`,
# checks that both give the data back, and prints the time ratio (ours / pigz).
# Both read the data from the page cache and write into the same temporary folder.
#   bench/archive/write-vs-pigz.sh [build folder] [size in MiB]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
mib=${2:-256}
tool=$build/bench/archive/archive_write
drqtool=$build/tools/drqtool/drqtool
for program in "$tool" "$drqtool"; do
    [[ -x $program ]] || { echo "build it first (bash scripts/test.sh builds it): $program" >&2; exit 1; }
done
command -v pigz >/dev/null || { echo "pigz is not installed" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
data=$work/data
"$tool" generate "$data" "$mib"
cat "$data" >/dev/null

seconds() { # command...: wall seconds of one run
    local start end
    start=$(date +%s.%N)
    "$@"
    end=$(date +%s.%N)
    awk -v a="$start" -v b="$end" 'BEGIN { print b - a }'
}

ours=$(seconds "$tool" write "$data" "$work/data.drq")
theirs=$(seconds sh -c 'pigz -2 -c "$1" >"$2"' sh "$data" "$work/data.gz")

"$drqtool" cat "$work/data.drq" data | cmp -s - "$data" || { echo "archive does not give the data back" >&2; exit 1; }
pigz -dc "$work/data.gz" | cmp -s - "$data" || { echo "pigz output does not give the data back" >&2; exit 1; }

printf '%-34s %8.3f s  %12d bytes\n' "archive writer, zlib level 2" "$ours" "$(stat -c %s "$work/data.drq")"
printf '%-34s %8.3f s  %12d bytes\n' "pigz -2 ($(nproc) threads)" "$theirs" "$(stat -c %s "$work/data.gz")"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "ratio writer : pigz -2 = %.2f\n", a / b }'
