#!/usr/bin/env bash
# Bytes written per byte downloaded: downloadrun and aria2c (--file-allocation=none) leech 200 MiB
# in 1 MiB pieces in turn from the same aria2c seeders through opentracker on loopback (the order
# alternates every round), each into an empty folder checked by sha1sum. The counts are the
# leecher's /proc/PID/io at its last look before it ended (every 10 ms): write_bytes (bytes it
# sent towards the disk: page cache pages it dirtied), wchar (bytes of every write call, sockets
# included) and cancelled_write_bytes. Prints each per byte of the download, and the ratio
# downloadrun/aria2c of write_bytes per byte (median and spread over the rounds). The data must
# be on a disk file system (TMPDIR): a tmpfs counts no write_bytes.
#   bench/downloader/writes-vs-aria2c.sh [build folder]
#   BENCH_MIB (200), BENCH_ROUNDS (2) and BENCH_SEEDERS (4) change the run.
# It runs inside the namespace runner (bench/downloader/leeching.sh).
set -euo pipefail
source "$(dirname "$0")/leeching.sh"
mib=${BENCH_MIB:-200}
rounds=${BENCH_ROUNDS:-2}
seeders=${BENCH_SEEDERS:-4}
[[ $(stat -f -c %T "$work") != tmpfs ]] || { echo "TMPDIR is a tmpfs: nothing would count as written" >&2; exit 1; }

make_download "$mib" 4 "$seeders"
for ((s = 0; s < seeders; ++s)); do
    aria2_seed "$metainfo" "$work/seed$s" "$work/seed$s.log"
done
tracker_seeders "$metainfo" "$seeders" || { echo "the seeders did not announce" >&2; exit 1; }

for ((round = 0; round < rounds; ++round)); do
    order=(ours aria)
    ((round % 2 == 0)) || order=(aria ours)
    for tool in "${order[@]}"; do
        leech_with "$tool" "$work/run" "$metainfo" || exit 1
        same_tree "$work/source" "$work/run/copy" || { echo "$tool: the copy differs from the source" >&2; exit 1; }
        echo "$round $tool $(io_field "$work/run" write_bytes) $(io_field "$work/run" wchar) $(io_field "$work/run" cancelled_write_bytes)"
        rm -rf "$work/run"
    done
done >"$work/figures"

echo "$mib MiB in 1 MiB pieces from $seeders aria2c seeders; the leecher's /proc/PID/io per byte downloaded"
awk -v size="$bytes" -v rounds="$rounds" "$awk_medians"'
    { w[$2, $1] = $3 / size; c[$2, $1] = $4 / size; x[$2, $1] = $5 / size }
    END {
        name["ours"] = "downloadrun"; name["aria"] = "aria2c"
        for (k = 1; k <= 2; ++k) {
            T = (k == 1 ? "ours" : "aria")
            for (r = 0; r < rounds; ++r) { a[r + 1] = w[T, r]; b[r + 1] = c[T, r]; d[r + 1] = x[T, r] }
            printf "  %-12s write_bytes %.3f, wchar %.3f, cancelled_write_bytes %.3f per byte (medians of %d rounds)\n",
                name[T], median(a, rounds), median(b, rounds), median(d, rounds), rounds
        }
        for (r = 0; r < rounds; ++r) q[r + 1] = (w["aria", r] > 0 ? w["ours", r] / w["aria", r] : 0)
        printf "  ratio downloadrun/aria2c of write_bytes median %.2f (spread %s over %d rounds)\n", median(q, rounds), spread(q, rounds), rounds
    }' "$work/figures"
