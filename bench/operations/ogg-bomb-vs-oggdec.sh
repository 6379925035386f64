#!/usr/bin/env bash
# Decodes a small Ogg Vorbis stream that expands to 256 MiB of silent PCM (the header packets of
# a short oggenc stream, then 65537 one-byte packets: tests/operations/fixtures/ogg_bomb.py) two
# ways and prints the peak memory of each:
#   ogg_decode: streams the WAVE file out behind its header, as the ogg converter does;
#   oggdec -Q:  the reference decoder, streaming to a file.
# Both outputs must be the same bytes; ogg_decode's peak must stay within twice oggdec's.
#   bench/operations/ogg-bomb-vs-oggdec.sh [build folder]
set -euo pipefail
source "$(dirname "$0")/../timing.sh"
build=${1:-$root/build/release}
decode=$build/bench/operations/ogg_decode
[[ -x $decode ]] || { echo "build the release configuration first: $decode" >&2; exit 1; }
for tool in sox oggenc oggdec python3 /usr/bin/time; do
    command -v $tool >/dev/null || { echo "$tool is needed (deps/operations.list)" >&2; exit 1; }
done

python3 "$root/tests/operations/fixtures/ogg_bomb.py" "$work/bomb.ogg" 65537

peak_kib() { # command...: the peak resident size of one run, in KiB
    /usr/bin/time -f %M -o "$work/rss" "$@" >/dev/null
    cat "$work/rss"
}

ours_kib=$(peak_kib "$decode" "$work/bomb.ogg" "$work/ours.wav")
theirs_kib=$(peak_kib oggdec -Q "$work/bomb.ogg" -o "$work/ref.wav")
cmp -s "$work/ours.wav" "$work/ref.wav" || { echo "ogg_decode and oggdec disagree" >&2; exit 1; }

printf '%-12s %9d KiB stream %9d KiB WAVE\n' input $(( $(stat -c %s "$work/bomb.ogg") / 1024 )) \
    $(( $(stat -c %s "$work/ref.wav") / 1024 ))
printf '%-12s %9d KiB peak\n' ogg_decode "$ours_kib" "oggdec -Q" "$theirs_kib"
awk -v m="$ours_kib" -v o="$theirs_kib" 'BEGIN {
    printf "peak memory ours : oggdec = %.2f (at most 2)\n", m / o
    exit m <= 2 * o ? 0 : 1
}'
