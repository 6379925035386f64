#!/usr/bin/env bash
# Times a first read of a 256 MiB streamed file (streamtool cat: every chunk fetched from nginx in
# whole-chunk ranges by the layer's download threads, stored into a fresh ".part" and copied out)
# piped into md5sum, against one curl process fetching the same ranges, taken from nginx's
# access log and put in file order, with --next, piped into md5sum. Checks both digests against
# the original's and prints the time ratio of one run.
#   bench/streaming/streamed-read-vs-curl.sh [path to streamtool] [MiB]
set -euo pipefail
source "$(dirname "$0")/../timing.sh"
source "$(dirname "$0")/nginx.sh"
tool=${1:-$root/build/release/tools/streamtool/streamtool}
mib=${2:-256}
serve_big_file "$tool" "$mib"

read_streamed() { (cd "$work/game" && "$tool" cat Orh.mfil Data/big.bin --block 65536 | md5sum); }
ours=$(seconds "$work/ours.md5" read_streamed)
[[ $(head -c 32 "$work/ours.md5") == "$want" ]] || { echo "streamtool did not read the original" >&2; exit 1; }
sleep 0.2 # nginx logs a request after its answer
curl_args=()
while read -r bytes; do
  ((${#curl_args[@]})) && curl_args+=(--next)
  curl_args+=(-s -r "$bytes" "http://127.0.0.1:$port/files/big.bin")
done < <(sed -n 's/.*"bytes=\([0-9]*-[0-9]*\)".*/\1/p' "$work/access.log" | sort -t- -k1,1n)
fetch_with_curl() { curl "${curl_args[@]}" | md5sum; }
theirs=$(seconds "$work/theirs.md5" fetch_with_curl)
[[ $(head -c 32 "$work/theirs.md5") == "$want" ]] || { echo "the logged ranges do not cover the file once" >&2; exit 1; }
awk -v n="$mib" -v r="$(( ${#curl_args[@]} / 5 + 1 ))" -v o="$ours" -v t="$theirs" 'BEGIN {
    printf "%d MiB streamed in %d ranges: streamtool %.3f s, curl --next + md5sum %.3f s, time ratio ours/theirs %.2f\n", n, r, o, t, (t > 0 ? o / t : 0) }'
