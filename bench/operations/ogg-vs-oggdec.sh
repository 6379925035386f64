#!/usr/bin/env bash
# Decodes 300 s of stereo Ogg Vorbis two ways and prints wall time and peak memory of each:
#   ogg_decode: the stream in memory to a RIFF/WAVE file, the samples streamed out behind the
#               header as the ogg converter streams them to its target;
#   oggdec -Q:  the reference decoder, streaming to a file.
# Both outputs must be the same bytes.
#   bench/operations/ogg-vs-oggdec.sh [build folder]
set -euo pipefail
source "$(dirname "$0")/../timing.sh"
build=${1:-$root/build/release}
decode=$build/bench/operations/ogg_decode
[[ -x $decode ]] || { echo "build the release configuration first: $decode" >&2; exit 1; }
for tool in sox oggenc oggdec /usr/bin/time; do
    command -v $tool >/dev/null || { echo "$tool is needed (deps/operations.list)" >&2; exit 1; }
done

sox -n -r 44100 -c 2 -b 16 "$work/pcm.wav" synth 300 pinknoise sine 440
oggenc -Q -s 300 "$work/pcm.wav" -o "$work/in.ogg"
rm "$work/pcm.wav"

peak_kib() { # command...: the peak resident size of one run, in KiB
    /usr/bin/time -f %M -o "$work/rss" "$@" >/dev/null
    cat "$work/rss"
}

read -r ours ours_cpu < <(best_wall_and_cpu 3 "$decode" "$work/in.ogg" "$work/ours.wav")
read -r theirs theirs_cpu < <(best_wall_and_cpu 3 oggdec -Q "$work/in.ogg" -o "$work/ref.wav")
cmp -s "$work/ours.wav" "$work/ref.wav" || { echo "ogg_decode and oggdec disagree" >&2; exit 1; }
ours_kib=$(peak_kib "$decode" "$work/in.ogg" "$work/ours.wav")
theirs_kib=$(peak_kib oggdec -Q "$work/in.ogg" -o "$work/ref.wav")
pcm_kib=$(( $(stat -c %s "$work/ref.wav") / 1024 ))

printf '%-12s %7.2f s wall %7.2f s cpu %9d KiB peak\n' ogg_decode "$ours" "$ours_cpu" "$ours_kib" \
    "oggdec -Q" "$theirs" "$theirs_cpu" "$theirs_kib"
awk -v a="$ours" -v b="$theirs" -v ac="$ours_cpu" -v bc="$theirs_cpu" -v m="$ours_kib" -v p="$pcm_kib" 'BEGIN {
    printf "ratio ours : oggdec = %.2f wall, %.2f cpu (expected about 1)\n", a / b, ac / bc
    printf "peak memory / PCM size  = %.3f (expected far below 1: the PCM is never held)\n", m / p
}'
