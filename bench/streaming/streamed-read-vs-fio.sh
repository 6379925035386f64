#!/usr/bin/env bash
# Times reads of a streamed file whose chunks are all stored (streamed_read: the File API over the
# streaming layer and the ".part" slots), 64 KiB in order and 4 KiB at random, from 1 and 4
# threads, with the layer's logs off and on, against dd bs=64k and fio reading a plain copy the
# same way (both from the page cache). Prints the time ratio of each case in one run.
#   bench/streaming/streamed-read-vs-fio.sh [path to streamed_read] [path to streamtool] [MiB]
set -euo pipefail
source "$(dirname "$0")/../timing.sh"
source "$(dirname "$0")/nginx.sh"
tool=${1:-$root/build/release/bench/streaming/streamed_read}
streamtool=${2:-$root/build/release/tools/streamtool/streamtool}
mib=${3:-256}
for program in "$tool" "$streamtool"; do
  [[ -x $program ]] || { echo "build it first (bash scripts/test.sh builds it): $program" >&2; exit 1; }
done
command -v fio >/dev/null || { echo "fio is missing (bash scripts/deps.sh installs it)" >&2; exit 1; }
size=$((mib * 1024 * 1024))
mkdir -p "$work/www/files" "$work/game/Data"
head -c "$size" /dev/urandom >"$work/www/files/big.bin"
cp "$work/www/files/big.bin" "$work/copy"

serve_nginx "$work/www"
printf 'server=s1\nlocation=http://127.0.0.1:%s/\nserverpath=p\npath=files/\nfile=Data/big.bin\nname=big.bin\npath=p\nsize=%s\n' \
  "$port" "$size" >"$work/game/Orh.mfil"
# Every chunk stored first; the server is not asked again.
(cd "$work/game" && "$streamtool" cat Orh.mfil Data/big.bin | cmp - "$work/copy") ||
  { echo "the first read differs from the original" >&2; exit 1; }
kill "$nginx_pid"
wait "$nginx_pid" 2>/dev/null || true

ours() { # pattern block threads logs: seconds
  (cd "$work/game" && "$tool" Orh.mfil Data/big.bin "$1" "$2" "$3" "$4")
}
theirs() { # pattern block threads: seconds of fio over the copy (dd's wall time for one thread in order)
  if [[ $1 == seq && $3 == 1 ]]; then
    seconds /dev/null dd if="$work/copy" of=/dev/null bs="$2" status=none
    return
  fi
  local rw=read
  [[ $1 == rand ]] && rw=randread
  # fio's own run time of its reads (field 9 of its terse line, in ms), as ours times its reads alone.
  fio --name=peer --filename="$work/copy" --rw="$rw" --bs="$2" --numjobs="$3" \
    --size=$((size / $3)) --offset_increment=$((size / $3)) --ioengine=psync \
    --invalidate=0 --group_reporting --output-format=terse --terse-version=3 | awk -F';' '{ print $9 / 1000 }'
}
for pattern in "seq 65536" "rand 4096"; do
  set -- $pattern
  for threads in 1 4; do
    for logs in nologs logs; do
      o=$(ours "$1" "$2" "$threads" "$logs")
      t=$(theirs "$1" "$2" "$threads")
      peer=fio
      [[ $1 == seq && $threads == 1 ]] && peer=dd
      awk -v p="$1" -v b="$2" -v n="$threads" -v l="$logs" -v o="$o" -v t="$t" -v peer="$peer" 'BEGIN {
        printf "%s %d B, %d thread(s), %s: streamed %.3f s, %s %.3f s, time ratio ours/theirs %.2f\n", p, b, n, l, o, peer, t, (t > 0 ? o / t : 0) }'
    done
  done
done
