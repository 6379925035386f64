#!/usr/bin/env bash
# Seeding 200 MiB in 1 MiB pieces to one libtorrent leecher through opentracker on loopback:
# downloadrun --seed against aria2c as the seeder, in turn (the order alternates every round),
# the leecher's copy checked by sha1sum each time. Twice: with the defaults, and with a fixed
# upload limit given to both (uploadRateLimit, aria2c's --max-upload-limit). Prints the
# leecher's time from its first block received to its end, the ratio downloadrun/aria2c (median
# and spread over the rounds) and each seeder's peak RSS (VmHWM, read before it is stopped).
# With the defaults our upload pace is our bandwidth estimator's, which holds a seeder (nothing
# downloaded) to a few KiB/s: that leecher is stopped after BENCH_DEFAULTS_SECONDS and its time
# is the whole size at the pace it had (from its first block to its last line), not checked by
# sha1sum since it is not complete.
#   bench/downloader/seed-vs-aria2c.sh [build folder]
#   BENCH_MIB (200), BENCH_ROUNDS (3), BENCH_LIMIT_KIB (10240, KiB/s) and BENCH_DEFAULTS_SECONDS
#   (60) change the run.
# It runs inside the namespace runner (bench/downloader/leeching.sh); its data goes under TMPDIR.
set -euo pipefail
source "$(dirname "$0")/leeching.sh"
mib=${BENCH_MIB:-200}
rounds=${BENCH_ROUNDS:-3}
limit=${BENCH_LIMIT_KIB:-10240}
defaults_seconds=${BENCH_DEFAULTS_SECONDS:-60}
keep_input_open

make_download "$mib" 2 1

start_seeder() { # ours|aria, limit in KiB/s (0: the defaults); its pid in $REPLY
    local known
    known=$(tracker_seeders "$metainfo")
    if [[ $1 == ours ]]; then
        local settings=()
        (($2 == 0)) || settings=(--set "uploadRateLimit=$2")
        mkdir -p "$work/ours-seeder"
        (cd "$work/ours-seeder" && exec "$downloadrun" "$metainfo" "$work/seed0" --seed "${settings[@]}" 2>>run.err) &
        REPLY=$!
        pids+=("$REPLY")
    else
        local options=()
        (($2 == 0)) || options=(--max-upload-limit="$2K")
        aria2_seed "$metainfo" "$work/seed0" "$work/aria-seeder.log" "${options[@]}"
    fi
    local pid=$REPLY
    tracker_seeders "$metainfo" $((known + 1)) || { echo "$1: the seeder did not announce" >&2; exit 1; }
    REPLY=$pid
}
# The libtorrent leecher for a while: prints "seconds-from-first-block seconds-from-start" for the
# whole size at the pace of its lines ("bytes SECONDS TOTAL") from the first with data on.
bounded_leech() { # seconds
    local leecher
    libtorrent_peer leech "$metainfo" "$work/run/copy" "$work/run/out"
    leecher=$REPLY
    sleep "$1"
    stop_pid "$leecher"
    awk -v size="$bytes" '$1 == "bytes" && $3 > 0 { if (!t0) { t0 = $2; b0 = $3 } t1 = $2; b1 = $3 }
        END { if (b1 <= b0) { print -1, -1; exit } pace = (b1 - b0) / (t1 - t0); printf "%.3f %.3f\n", size / pace, t0 + size / pace }' \
        "$work/run/out"
}
seed_round() { # ours|aria, limit, group, round: one leecher from that seeder; prints its figure line
    local seeder peak first total
    start_seeder "$1" "$2"
    seeder=$REPLY
    if [[ $1 == ours && $2 == 0 ]]; then
        mkdir -p "$work/run"
        read -r first total < <(bounded_leech "$defaults_seconds")
    else
        leech_with lt "$work/run" "$metainfo" || exit 1
        same_tree "$work/source" "$work/run/copy" || { echo "$1: the leecher's copy differs from the source" >&2; exit 1; }
        read -r first _ total < <(timed_figures "$work/run")
    fi
    peak=$(awk '$1 == "VmHWM:" { print $2 }' "/proc/$seeder/status")
    stop_pid "$seeder"
    # The leecher's times, with the seeder's peak in place of the leecher's.
    echo "$3 $4 $1 $first $peak $total"
    rm -rf "$work/run"
}

for limit_kib in 0 "$limit"; do
    group=defaults
    ((limit_kib == 0)) || group=limit-$limit_kib-KiB/s
    for ((round = 0; round < rounds; ++round)); do
        if ((round % 2 == 0)); then
            seed_round ours "$limit_kib" "$group" "$round"
            seed_round aria "$limit_kib" "$group" "$round"
        else
            seed_round aria "$limit_kib" "$group" "$round"
            seed_round ours "$limit_kib" "$group" "$round"
        fi
    done >>"$work/figures"
done

echo "$mib MiB in 1 MiB pieces seeded to one libtorrent leecher; its times from its first block received to its end; peaks are the seeders'"
echo "(with the defaults, downloadrun's times are the whole size at the pace of its first $defaults_seconds s)"
summarize_runs "$work/figures" 0
