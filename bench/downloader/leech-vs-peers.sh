#!/usr/bin/env bash
# Leeching 200 MiB in 1 MiB pieces from aria2c seeders through opentracker on loopback, first
# from one seeder, then from four: downloadrun, aria2c and libtorrent leech it in turn from the
# same seeders (the order rotates every round), each into an empty folder checked by sha1sum.
# Each time runs from the leecher's first block received to its end (start-up, about a second,
# left out). Prints, for each number of seeders, the ratios ours/aria2c and ours/libtorrent
# (median and spread over the rounds), the peak RSS of each side by side, and ours against the
# ceiling of our engine's receive pace, size / (seeders x 3 x 8192 bytes per 10 ms), with the goal
# of staying within 1.15 x of it from one seeder and 1.3 x from four, beside the floor of that
# pace with the request pipeline (receive_pace_floor.py at the profile's backlog of 5, on
# BENCH_FLOOR_MIB, 20, MiB a connection count).
#   bench/downloader/leech-vs-peers.sh [build folder]
#   BENCH_MIB (200) and BENCH_ROUNDS (3) make a shorter run.
# It runs inside the namespace runner (bench/downloader/leeching.sh); its data goes under TMPDIR.
set -euo pipefail
source "$(dirname "$0")/leeching.sh"
mib=${BENCH_MIB:-200}
rounds=${BENCH_ROUNDS:-3}
keep_input_open

make_download "$mib" 1 4

tools=(ours aria lt)
for seeders in 1 4; do
    seeder_pids=()
    known=$(tracker_seeders "$metainfo")
    for ((s = 0; s < seeders; ++s)); do
        aria2_seed "$metainfo" "$work/seed$s" "$work/seed$s.log"
        seeder_pids+=("$REPLY")
    done
    tracker_seeders "$metainfo" $((known + seeders)) || { echo "the seeders did not announce" >&2; exit 1; }
    for ((round = 0; round < rounds; ++round)); do
        for ((i = 0; i < 3; ++i)); do
            tool=${tools[$(((round + i) % 3))]}
            leech_with "$tool" "$work/run" "$metainfo" || exit 1
            same_tree "$work/source" "$work/run/copy" || { echo "$tool: the copy differs from the source" >&2; exit 1; }
            echo "$seeders-seeders $round $tool $(timed_figures "$work/run")"
            rm -rf "$work/run"
        done
    done >>"$work/figures"
    for pid in "${seeder_pids[@]}"; do stop_pid "$pid"; done
done

# The floor: only the receive pace and the request pipeline, no peer wire, session or storage.
floor_ratio() { # connections
    /usr/bin/python3 "$here/receive_pace_floor.py" "${BENCH_FLOOR_MIB:-20}" "$1" 5 | sed -n 's/.*floor\/ceiling //p'
}
floor1=$(floor_ratio 1)
floor4=$(floor_ratio 4)

echo "$mib MiB in 1 MiB pieces from aria2c seeders; times from the leecher's first block received to its end"
# The engine's own ceiling: three reads of 8192 bytes from each connection per 10 ms pass.
summarize_runs "$work/figures" 0 "1-seeders=$(awk -v b="$bytes" 'BEGIN { print b / 2457600 }'):1.15:$floor1" \
    "4-seeders=$(awk -v b="$bytes" 'BEGIN { print b / (4 * 2457600) }'):1.3:$floor4"
