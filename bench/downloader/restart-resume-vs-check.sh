#!/usr/bin/env bash
# Restarting a 1 GiB download (1 MiB pieces) stopped at half, with and without the resume block:
# a first downloadrun, its metainfo file as the carrier (--carrier), is stopped by SIGTERM once
# its status shows 50 %; its folder and carrier are kept. Each round then restarts a copy of that
# state twice, in turn (the order alternates): once from the carrier (the resume block is
# loaded), once with --no-resume (the files are checked). Every run leeches from libtorrent
# seeders started afresh for it, through opentracker on loopback, and ends complete, checked by
# sha1sum. Prints each way's time from its start to its first block received (the restart's own
# cost) and to its end, its peak RSS, and the ratios without/with the resume block.
#   bench/downloader/restart-resume-vs-check.sh [build folder]
#   BENCH_MIB (1024), BENCH_ROUNDS (2) and BENCH_SEEDERS (4) change the run.
# It runs inside the namespace runner (bench/downloader/leeching.sh); its data goes under TMPDIR (about 3 x the size).
set -euo pipefail
source "$(dirname "$0")/leeching.sh"
mib=${BENCH_MIB:-1024}
rounds=${BENCH_ROUNDS:-2}
seeders=${BENCH_SEEDERS:-4}

make_download "$mib" 6 "$seeders"

# Fresh libtorrent seeders for each run (a seeder keeps no view of an earlier run of ours).
seeder_pids=()
start_seeders() {
    local known s
    known=$(tracker_seeders "$metainfo")
    seeder_pids=()
    for ((s = 0; s < seeders; ++s)); do
        libtorrent_peer seed "$metainfo" "$work/seed$s" "$work/seed$s.log"
        seeder_pids+=("$REPLY")
    done
    tracker_seeders "$metainfo" $((known + seeders)) || { echo "the seeders did not announce" >&2; exit 1; }
}
stop_seeders() {
    local pid
    for pid in "${seeder_pids[@]}"; do stop_pid "$pid"; done
}

# The state at half.
cp "$metainfo" "$work/half-carrier.tor"
start_seeders
mkdir -p "$work/half-run"
(cd "$work/half-run" && exec "$downloadrun" "$work/half-carrier.tor" "$work/half" --carrier "$work/half-carrier.tor" \
    2>>run.err) &
first_run=$!
pids+=("$first_run")
signal_at "$first_run" "$work/half-run" 50 TERM 900 || { echo "the first run never reached 50 %" >&2; exit 1; }
status=0
wait "$first_run" || status=$?
((status == 3)) || { echo "the first run exited $status, not 3 (stopped before completion)" >&2; exit 1; }
cmp -s "$metainfo" "$work/half-carrier.tor" && { echo "the first run left no resume block in its carrier" >&2; exit 1; }
stop_seeders
echo "stopped at $(awk '$1 == "state" { p = $3 } END { print p }' "$work/half-run/run.err")"

restart() { # resume|check, round: one restart of the state at half; prints its figure line
    rm -rf "$work/run"
    mkdir -p "$work/run"
    cp -a --sparse=always "$work/half" "$work/run/copy"
    cp "$work/half-carrier.tor" "$work/run/carrier.tor"
    start_seeders
    local status=0
    if [[ $1 == resume ]]; then
        timed_run "$work/run" "$downloadrun" "$work/run/carrier.tor" "$work/run/copy" --carrier "$work/run/carrier.tor" ||
            status=$?
    else
        timed_run "$work/run" "$downloadrun" "$metainfo" "$work/run/copy" --no-resume || status=$?
    fi
    stop_seeders
    ((status == 0)) || { echo "$1: the restart exited $status" >&2; tail -n 5 "$work/run/run.err" >&2; exit 1; }
    same_tree "$work/source" "$work/run/copy" || { echo "$1: the copy differs from the source" >&2; exit 1; }
    if [[ $1 == resume ]] && ! grep -q 'Loading meta data file' "$downloader_log"; then
        echo "resume: the restart did not load the resume block" >&2
        exit 1
    fi
    rm -f "$downloader_log"
    # "from-first-block peak from-start" of timed_figures, and the start-up: start to first block.
    read -r rest peak total < <(timed_figures "$work/run")
    awk -v way="$1" -v r="$2" -v rest="$rest" -v peak="$peak" -v total="$total" \
        'BEGIN { printf "%s %d %.3f %.3f %d\n", way, r, total - rest, total, peak }'
    rm -rf "$work/run"
}

rm -f "$downloader_log"
for ((round = 0; round < rounds; ++round)); do
    if ((round % 2 == 0)); then
        restart resume "$round"
        restart check "$round"
    else
        restart check "$round"
        restart resume "$round"
    fi
done >"$work/figures"

echo "$mib MiB in 1 MiB pieces, restarted at half from $seeders libtorrent seeders"
awk -v rounds="$rounds" "$awk_medians"'
    { up[$1, $2] = $3; end[$1, $2] = $4; if ($5 > peak[$1]) peak[$1] = $5 }
    END {
        name["resume"] = "with the resume block"; name["check"] = "without (files checked)"
        for (k = 1; k <= 2; ++k) {
            W = (k == 1 ? "resume" : "check")
            for (r = 0; r < rounds; ++r) { a[r + 1] = up[W, r]; b[r + 1] = end[W, r] }
            printf "  %-24s to the first block median %7.3f s (spread %s), to the end %8.3f s; peak %.1f MiB\n",
                name[W], median(a, rounds), spread(a, rounds), median(b, rounds), peak[W] / 1024
        }
        for (r = 0; r < rounds; ++r) {
            a[r + 1] = (up["resume", r] > 0 ? up["check", r] / up["resume", r] : 0)
            b[r + 1] = (end["resume", r] > 0 ? end["check", r] / end["resume", r] : 0)
        }
        printf "  ratio without/with to the first block median %.2f (spread %s); to the end median %.2f (spread %s)\n",
            median(a, rounds), spread(a, rounds), median(b, rounds), spread(b, rounds)
    }' "$work/figures"
