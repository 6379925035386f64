#!/usr/bin/env bash
# The start-up check of 1 GiB of complete data in 256 KiB pieces (4096 pieces), three ways:
#   ours:       recheck_storage (the file storage and the piece storage's check, no resume data);
#   aria2c:     --check-integrity=true --seed-time=0 on the same metainfo and files;
#   libtorrent: force_recheck through its Python binding.
# Each run follows one warm-up read of the files, in an order that rotates every round. Prints
# the ratios, the floor of our check's own 1 ms pause per piece, and whether ours stays within
# 1.3 x aria2c's time + 4096 x 1 ms.
#   bench/downloader/recheck-vs-aria2c.sh [build folder] [rounds] [MiB, 1024 by default]
set -euo pipefail
source "$(dirname "$0")/../timing.sh"
build=${1:-$root/build/release}
rounds=${2:-3}
mib=${3:-1024}
ours_tool=$build/bench/downloader/recheck_storage
[[ -x $ours_tool ]] || { echo "build the release configuration first: $ours_tool" >&2; exit 1; }
for tool in aria2c mktorrent /usr/bin/python3; do
    command -v "$tool" >/dev/null || { echo "$tool is needed (deps/downloader.list)" >&2; exit 1; }
done
/usr/bin/python3 -c 'import libtorrent' || { echo "python3-libtorrent is needed (deps/downloader.list)" >&2; exit 1; }

mkdir -p "$work/data"
head -c $((mib * 1024 * 1024)) /dev/urandom >"$work/data/data.bin"
mktorrent -l 18 -a http://127.0.0.1:9/announce -o "$work/data.torrent" "$work/data/data.bin" >/dev/null

cat >"$work/recheck.py" <<'PY'
import sys, time
import libtorrent as lt
settings = {"listen_interfaces": "127.0.0.1:0", "enable_dht": False, "enable_lsd": False,
            "enable_upnp": False, "enable_natpmp": False}
session = lt.session(settings)
handle = session.add_torrent({"ti": lt.torrent_info(sys.argv[1]), "save_path": sys.argv[2],
                              "flags": lt.torrent_flags.paused})
while handle.status().state in (lt.torrent_status.checking_resume_data,):
    time.sleep(0.01)
start = time.monotonic()
handle.force_recheck()
handle.resume()
while True:
    status = handle.status()
    if status.state in (lt.torrent_status.seeding, lt.torrent_status.finished) and status.progress >= 1.0:
        break
    time.sleep(0.005)
print("%.3f" % (time.monotonic() - start))
PY

warm() { cat "$work/data/data.bin" >/dev/null; }
run_ours() { warm; seconds /dev/null "$ours_tool" "$work/data.torrent" "$work/data"; }
run_aria() {
    warm
    seconds /dev/null aria2c -q --check-integrity=true --seed-time=0 --bt-exclude-tracker='*' \
        --enable-dht=false --bt-enable-lpd=false --enable-peer-exchange=false --dir="$work/data" \
        "$work/data.torrent"
}
run_lt() { warm; /usr/bin/python3 "$work/recheck.py" "$work/data.torrent" "$work/data"; }

tools=(ours aria lt)
declare -A best
for ((round = 0; round < rounds; ++round)); do
    for ((i = 0; i < 3; ++i)); do
        tool=${tools[$(((round + i) % 3))]}
        t=$("run_$tool")
        best[$tool]=$(least "$t" "${best[$tool]:-}")
    done
done

pieces=$((mib * 4))
awk -v o="${best[ours]}" -v a="${best[aria]}" -v l="${best[lt]}" -v p="$pieces" 'BEGIN {
    floor = p * 0.001
    goal = 1.3 * a + floor
    printf "ours (start-up check)          %8.3f s\n", o
    printf "aria2c --check-integrity       %8.3f s\n", a
    printf "libtorrent force_recheck       %8.3f s\n", l
    printf "floor of our 1 ms per piece    %8.3f s\n", floor
    printf "ratio ours : aria2c     = %.2f\n", o / a
    printf "ratio ours : libtorrent = %.2f\n", o / l
    printf "goal 1.3 x aria2c + %d x 1 ms = %.3f s: %s\n", p, goal, (o <= goal ? "met" : "missed")
}'
