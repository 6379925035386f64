#!/usr/bin/env bash
# Downloads the same 1 GiB archive from lighttpd on 127.0.0.1 into a file, once through the
# self-update's file fetcher (fetch_file) and once with curl -o, checks both files against the
# served one with cmp, and prints the time ratio (ours / curl). Both write to the same folder,
# each file removed before the next run, so the disk's cost is the same for both. Also prints
# both programs' peak memory: the fetcher's transfer is synchronous, and the URL layer hands a
# synchronous body over in one piece once it has all arrived.
#   bench/app/fetch-vs-curl.sh [path to fetch_file] [size in MiB]
set -euo pipefail
source "$(dirname "$0")/../timing.sh"
source "$(dirname "$0")/../lighttpd.sh"
tool=${1:-$root/build/release/bench/app/fetch_file}
mib=${2:-1024}
[[ -x $tool ]] || { echo "build fetch_file first (bash scripts/test.sh builds it): $tool" >&2; exit 1; }

mkdir "$work/www" "$work/out"
head -c $((mib * 1024 * 1024)) /dev/urandom >"$work/www/replacement.DRQ"
cat "$work/www/replacement.DRQ" >/dev/null
start_lighttpd "$work/www"
url="$base/replacement.DRQ"

curl -s -o "$work/out/warm-up" "$url" && rm -f "$work/out/warm-up"
timed() { # command...: "wall-seconds peak-KiB" of one run
    /usr/bin/time -f "%e %M" -o "$work/.time" "$@" >/dev/null && cat "$work/.time"
}
read -r theirs theirs_kib < <(timed curl -s -o "$work/out/curl.DRQ" "$url")
cmp "$work/out/curl.DRQ" "$work/www/replacement.DRQ" || { echo "curl's file differs" >&2; exit 1; }
rm -f "$work/out/curl.DRQ"
read -r ours ours_kib < <(timed "$tool" "$url" "$work/out/fetched.DRQ")
cmp "$work/out/fetched.DRQ" "$work/www/replacement.DRQ" || { echo "the fetcher's file differs" >&2; exit 1; }
awk -v o="$ours" -v t="$theirs" -v m="$mib" -v ok="$ours_kib" -v tk="$theirs_kib" 'BEGIN {
    printf "file fetcher %.2f s (%.0f MiB/s), curl -o %.2f s (%.0f MiB/s), ratio ours/curl %.2f\n",
        o, m / o, t, m / t, o / t
    printf "peak memory: file fetcher %.0f MiB, curl -o %.0f MiB\n", ok / 1024, tk / 1024 }'
