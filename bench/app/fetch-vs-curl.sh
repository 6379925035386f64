#!/usr/bin/env bash
# Downloads the same archive (1 GiB by default) from lighttpd on 127.0.0.1 into a file, through
# the self-update's file fetcher (fetch_file) and with curl -o, in pairs, each file checked against
# the served one with cmp and removed before the next run, so the disk's cost is the same for both.
# Prints the time ratio ours/curl (median and spread over the pairs) and both peak memories: the
# fetcher writes each piece of the body as it arrives.
#   bench/app/fetch-vs-curl.sh [path to fetch_file] [size in MiB] [pairs]
set -euo pipefail
source "$(dirname "$0")/../timing.sh"
source "$(dirname "$0")/../lighttpd.sh"
tool=${1:-$root/build/release/bench/app/fetch_file}
mib=${2:-1024}
pairs=${3:-5}
[[ -x $tool ]] || { echo "build fetch_file first (bash scripts/test.sh builds it): $tool" >&2; exit 1; }

mkdir "$work/www" "$work/out"
served=$work/www/replacement.DRQ
head -c $((mib * 1024 * 1024)) /dev/urandom >"$served"
cat "$served" >/dev/null
start_lighttpd "$work/www"
url="$base/replacement.DRQ"

curl -s -o "$work/out/warm-up" "$url" && rm -f "$work/out/warm-up"
checked() { # file: compares it with the served one, then removes it
    cmp "$1" "$served" >&2 || touch "$work/differs"
    rm -f "$1"
}
ours() { wall_and_peak "$tool" "$url" "$work/out/fetched.DRQ"; checked "$work/out/fetched.DRQ"; }
theirs() { wall_and_peak curl -s -o "$work/out/curl.DRQ" "$url"; checked "$work/out/curl.DRQ"; }
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
print_pairs "file fetcher : curl -o, $mib MiB" "$pairs" "$(paired_ratios "$pairs" ours theirs)"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
[[ ! -e $work/differs ]] || { echo "a fetched file differs from the served one" >&2; exit 1; }
