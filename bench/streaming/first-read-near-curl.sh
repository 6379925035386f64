#!/usr/bin/env bash
# Times a first read of a 64 MiB streamed file (streamtool cat into md5sum: fetched from nginx on
# 127.0.0.1 by the layer's download threads, stored into a fresh ".part", copied out) with 64 KiB
# and with 1 MiB reads, against curl fetching the same ranges (taken from nginx's access log of
# that very run, in file order, one process with --next, into md5sum) and against one curl of the
# whole file. Each comparison is PAIRS pairs of runs, alternating which side goes first; printed:
# the median ratio with the lowest and highest, the median times, streamtool's peak memory, and
# its requests and fsyncs per MiB (the fsyncs counted by strace in one run of their own, untimed).
# Goals: 64 KiB reads at most 2.0x curl over the same ranges, 1 MiB reads at most 1.2x, memory
# under 32 MiB. Last, the floors: a program doing only what a first read must (first_read_floor)
# against curl over the same ranges, and storing durably alone (see there).
#   bench/streaming/first-read-near-curl.sh [path to streamtool] [MiB] [PAIRS]
set -euo pipefail
source "$(dirname "$0")/../timing.sh"
source "$(dirname "$0")/nginx.sh"
tool=${1:-$root/build/release/tools/streamtool/streamtool}
mib=${2:-64}
pairs=${3:-7}
serve_big_file "$tool" "$mib"
url="http://127.0.0.1:$port/files/big.bin"

# nginx logs a request once answered: the log is complete when it stops growing.
settled_log() {
  local before=-1 now i
  for ((i = 0; i < 50; ++i)); do
    now=$(wc -l <"$work/access.log")
    ((now == before)) && return 0
    before=$now
    sleep 0.05
  done
}

# One first read: a fresh ".part" and a fresh access log, the digest checked; "wall peak-KiB".
ours() {
  rm -f "$work/game/Data/"big.bin*
  : >"$work/access.log"
  local start end
  start=$(date +%s.%N)
  (cd "$work/game" && /usr/bin/time -f "%M" -o "$work/.peak" "$tool" cat Orh.mfil Data/big.bin --block "$block" |
    md5sum >"$work/ours.md5")
  end=$(date +%s.%N)
  [[ $(head -c 32 "$work/ours.md5") == "$want" ]] || { echo "streamtool did not read the original" >&2; exit 1; }
  settled_log
  sed -n 's/.*"bytes=\([0-9]*-[0-9]*\)".*/\1/p' "$work/access.log" | sort -t- -k1,1n >"$work/ranges"
  awk -v a="$start" -v b="$end" -v k="$(cat "$work/.peak")" 'BEGIN { print b - a, k }'
}
# curl over the ranges of the last run of ours.
same_ranges() {
  local args=() bytes
  while read -r bytes; do
    ((${#args[@]})) && args+=(--next)
    args+=(-s -r "$bytes" "$url")
  done <"$work/ranges"
  /usr/bin/time -f "%e %M" -o "$work/.time" bash -c 'curl "$@" | md5sum >"'"$work"'/theirs.md5"' curl "${args[@]}"
  [[ $(head -c 32 "$work/theirs.md5") == "$want" ]] || { echo "the logged ranges do not cover the file once" >&2; exit 1; }
  cat "$work/.time"
}
whole() {
  /usr/bin/time -f "%e %M" -o "$work/.time" bash -c 'curl -s "$1" | md5sum >"'"$work"'/theirs.md5"' curl "$url"
  [[ $(head -c 32 "$work/theirs.md5") == "$want" ]] || { echo "curl did not fetch the original" >&2; exit 1; }
  cat "$work/.time"
}
# curl over the same ranges takes those of the run of ours before it (the pairs alternate).
for block in 65536 1048576; do
  ours >/dev/null # the ranges of the first curl run
  ranged=$(paired_ratios "$pairs" ours same_ranges)
  requests=$(wc -l <"$work/ranges")
  whole_line=$(paired_ratios "$pairs" ours whole)
  rm -f "$work/game/Data/"big.bin*
  fsyncs=$(cd "$work/game" && strace -f -c -e trace=fsync,fdatasync -o "$work/strace" "$tool" cat Orh.mfil Data/big.bin \
    --block "$block" >/dev/null && awk '$NF ~ /^(fsync|fdatasync)$/ { n += $4 } END { print n + 0 }' "$work/strace")
  read -r median low high ours_s theirs_s peak _ <<<"$ranged"
  read -r wmedian wlow whigh _ whole_s _ <<<"$whole_line"
  awk -v b="$block" -v n="$mib" -v m="$median" -v l="$low" -v h="$high" -v o="$ours_s" -v t="$theirs_s" \
    -v wm="$wmedian" -v wl="$wlow" -v wh="$whigh" -v w="$whole_s" -v k="$peak" -v r="$requests" -v f="$fsyncs" \
    -v p="$pairs" -v goal="$([[ $block == 65536 ]] && echo 2.0 || echo 1.2)" 'BEGIN {
      printf "%d KiB reads of %d MiB (%d pairs): streamtool %.3f s, curl same ranges %.3f s, ratio %.2f (%.2f-%.2f, goal <= %s); curl whole %.3f s, ratio %.2f (%.2f-%.2f); peak %.1f MiB (goal < 32); %.2f requests/MiB, %.2f fsyncs/MiB\n",
        b / 1024, n, p, o, t, m, l, h, goal, w, wm, wl, wh, k / 1024, r / n, f / n }'
done

# The floor of a first read with 1 MiB reads: first_read_floor does only what one must (the ranges
# of the last run of ours over one kept connection, stored in synced 2 MiB batches with their
# entries after, the bytes handed on as they come) against curl over the same ranges, in pairs.
floor_tool=$root/build/release/bench/streaming/first_read_floor
if [[ -x $floor_tool ]]; then
  least_work() {
    rm -f "$work/game/floor.part"
    local start end
    start=$(date +%s.%N)
    "$floor_tool" "$url" "$work/ranges" "$work/game/floor.part" | md5sum >"$work/floor.md5"
    end=$(date +%s.%N)
    [[ $(head -c 32 "$work/floor.md5") == "$want" ]] || { echo "first_read_floor did not read the original" >&2; exit 1; }
    awk -v a="$start" -v b="$end" 'BEGIN { print b - a, 0 }'
  }
  read -r lmedian llow lhigh least_s theirs_s _ <<<"$(paired_ratios "$pairs" least_work same_ranges)"
  awk -v m="$lmedian" -v l="$llow" -v h="$lhigh" -v o="$least_s" -v t="$theirs_s" -v p="$pairs" 'BEGIN {
    printf "floor of 1 MiB reads (%d pairs): first_read_floor %.3f s, curl same ranges %.3f s, ratio %.2f (%.2f-%.2f) beside streamtool'"'"'s above\n", p, o, t, m, l, h }'
else
  echo "floor of 1 MiB reads: build first_read_floor for its line ($floor_tool)"
fi

# The floor of what a first read does besides fetching: the same bytes written in 2 MiB pieces,
# each synced as it is written (dd oflag=dsync from the page cache: the storage's batch of 128
# chunks), against curl whole; and streamtool's fixed cost, a first read of a 1 MiB file.
floor() {
  rm -f "$work/game/floor"
  /usr/bin/time -f "%e %M" -o "$work/.time" dd if="$work/www/files/big.bin" of="$work/game/floor" bs=2M oflag=dsync status=none
  cat "$work/.time"
}
read -r fmedian flow fhigh floor_s whole_s _ <<<"$(paired_ratios "$pairs" floor whole)"
head -c 1048576 "$work/www/files/big.bin" >"$work/www/files/small.bin"
printf 'server=s1\nlocation=http://127.0.0.1:%s/\nserverpath=p\npath=files/\nfile=Data/small.bin\nname=small.bin\npath=p\nsize=1048576\n' "$port" >"$work/game/Small.mfil"
small() {
  rm -f "$work/game/Data/"small.bin*
  (cd "$work/game" && /usr/bin/time -f "%e %M" -o "$work/.time" "$tool" cat Small.mfil Data/small.bin >/dev/null)
  cat "$work/.time"
}
fixed_s=$(for ((i = 0; i < pairs; ++i)); do small; done | awk '{ print $1 }' | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
awk -v n="$mib" -v s="$floor_s" -v w="$whole_s" -v m="$fmedian" -v l="$flow" -v h="$fhigh" -v f="$fixed_s" -v r="$theirs_s" 'BEGIN {
  printf "floor: %d MiB synced in 2 MiB pieces %.3f s, curl whole %.3f s, ratio %.2f (%.2f-%.2f); streamtool on 1 MiB %.3f s; (fixed + synced) / last curl over the same ranges (%.3f s) %.2f\n", n, s, w, m, l, h, f, r, (r > 0 ? (f + s) / r : 0) }'
