#!/usr/bin/env bash
# Times loading a version-1 manifest of 100,000 file lines (manifest_load: read, parse, a key per
# file, resolution) against awk splitting the same file on ';' and summing the sizes, checks that
# both count the same bytes, and prints the time ratio of one run (best of five each).
#   bench/streaming/manifest-vs-awk.sh [path to manifest_load] [lines]
set -euo pipefail
source "$(dirname "$0")/../timing.sh"
tool=${1:-$root/build/release/bench/streaming/manifest_load}
lines=${2:-100000}
[[ -x $tool ]] || { echo "build manifest_load first (bash scripts/test.sh builds it): $tool" >&2; exit 1; }

manifest=$work/Orh.mfil
{
    printf 'version=1\nsource=http://127.0.0.1/base/\n'
    awk -v n="$lines" 'BEGIN { for (i = 0; i < n; ++i) printf "Data/Folder%d/File%d.drq;%d;1.0.0.%d;0\n", i % 100, i, 1000 + i, i }'
} >"$manifest"
mkdir -p "$work"/Data

ours=$("$tool" "$manifest" | cut -d' ' -f2)
theirs=$(awk -F';' 'NR > 2 { n += $2 } END { printf "%.0f\n", n }' "$manifest")
[[ $ours == "$theirs" ]] || { echo "the sums differ: ours $ours, awk $theirs" >&2; exit 1; }

read -r ourWall ourCpu < <(best_wall_and_cpu 5 "$tool" "$manifest")
read -r awkWall awkCpu < <(best_wall_and_cpu 5 awk -F';' 'NR > 2 { n += $2 } END { printf "%.0f\n", n }' "$manifest")
awk -v n="$lines" -v ow="$ourWall" -v oc="$ourCpu" -v aw="$awkWall" -v ac="$awkCpu" 'BEGIN {
    printf "%d lines: manifest_load %.3f s (cpu %.3f s), awk %.3f s (cpu %.3f s), time ratio ours/awk %.2f\n",
        n, ow, oc, aw, ac, (aw > 0 ? ow / aw : 0) }'
