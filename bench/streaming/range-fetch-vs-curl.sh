#!/usr/bin/env bash
# Times a 64 MiB file fetched in 1 MiB ranges through the range transport (range_fetch: HTTP
# ranges of the stored form, every 16 KiB block checked against its digest, the bytes copied
# out) from nginx, against one curl process fetching the same stored ranges with --next and
# md5sum over what it got. The stored form is made with coreutils (split, md5sum, dd); checks
# that range_fetch assembled the original, and prints the time ratio of one run.
#   bench/streaming/range-fetch-vs-curl.sh [path to range_fetch] [MiB]
set -euo pipefail
source "$(dirname "$0")/../timing.sh"
source "$(dirname "$0")/nginx.sh"
tool=${1:-$root/build/release/bench/streaming/range_fetch}
mib=${2:-64}
[[ -x $tool ]] || { echo "build range_fetch first (bash scripts/test.sh builds it): $tool" >&2; exit 1; }
md5=16384
split=$((16 * 1024 * 1024))
stored_split=$((split + 32 * (split / md5)))
size=$((mib * 1024 * 1024))

mkdir -p "$work/www" "$work/blocks"
head -c "$size" /dev/urandom >"$work/original"
split -b "$md5" -a 5 -d "$work/original" "$work/blocks/blk."
for b in "$work"/blocks/blk.*; do cat "$b"; md5sum <"$b" | head -c 32; done >"$work/stored"
rm -rf "$work/blocks"
stored_size=$(stat -c %s "$work/stored")
for ((i = 0; i * stored_split < stored_size; ++i)); do
  dd if="$work/stored" of="$work/www/game.bin.$i" bs="$stored_split" skip="$i" count=1 status=none
done

serve_nginx "$work/www"

# The stored ranges of every 1 MiB data range, as the model of the format predicts them.
range=$((1024 * 1024))
for ((offset = 0; offset < size; offset += range)); do echo "$offset $((offset + range - 1))"; done |
  python3 "$root/tests/streaming/transport_model.py" "$size" "$md5" "$split" "http://127.0.0.1:$port/game.bin" >"$work/requests"
curl_args=()
while read -r url bytes; do
  ((${#curl_args[@]})) && curl_args+=(--next)
  curl_args+=(-s -r "${bytes#bytes=}" "$url")
done <"$work/requests"
fetch_with_curl() { curl "${curl_args[@]}" | md5sum; }

ours=$(seconds "$work/ours.md5" "$tool" "http://127.0.0.1:$port/game.bin" "$size" "$md5" "$split" "$range")
theirs=$(seconds /dev/null fetch_with_curl)
[[ $(cat "$work/ours.md5") == $(md5sum <"$work/original" | head -c 32) ]] ||
  { echo "range_fetch did not assemble the original" >&2; exit 1; }
awk -v n="$mib" -v o="$ours" -v t="$theirs" 'BEGIN {
    printf "%d MiB in 1 MiB ranges: range transport %.3f s, curl --next + md5sum %.3f s, time ratio ours/theirs %.2f\n", n, o, t, (t > 0 ? o / t : 0) }'
