#!/usr/bin/env bash
# Downloads the same 1 GiB file from lighttpd on 127.0.0.1 through DownloadURL (download_url)
# and with curl -o /dev/null, checks that both received every byte, and prints the time ratio
# (ours / curl).
#   bench/core/download-vs-curl.sh [path to download_url] [size in MiB]
set -euo pipefail
source "$(dirname "$0")/../timing.sh"
source "$(dirname "$0")/../lighttpd.sh"
tool=${1:-$root/build/release/bench/core/download_url}
mib=${2:-1024}
[[ -x $tool ]] || { echo "build download_url first (bash scripts/test.sh builds it): $tool" >&2; exit 1; }

mkdir "$work/www"
head -c $((mib * 1024 * 1024)) /dev/urandom >"$work/www/data"
cat "$work/www/data" >/dev/null
start_lighttpd "$work/www"
url="$base/data"
size=$((mib * 1024 * 1024))

curl -s -o /dev/null "$url" # warm-up
theirs=$(seconds "$work/out" curl -s -o /dev/null -w '%{size_download}\n' "$url")
[[ $(cat "$work/out") == "$size" ]] || { echo "curl received $(cat "$work/out") bytes" >&2; exit 1; }
ours=$(seconds "$work/out" "$tool" "$url")
[[ $(cat "$work/out") == "$size" ]] || { echo "DownloadURL received $(cat "$work/out") bytes" >&2; exit 1; }
awk -v o="$ours" -v t="$theirs" -v m="$mib" 'BEGIN {
    printf "DownloadURL %.2f s (%.0f MiB/s), curl %.2f s (%.0f MiB/s), ratio ours/curl %.2f\n",
        o, m / o, t, m / t, o / t }'
