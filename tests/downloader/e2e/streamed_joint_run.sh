#!/usr/bin/env bash
# The installer's streamed data fed from both sides at once: an aria2c seeder (found through
# opentracker) brings pieces that the download session in streaming mode writes into the
# streaming layer, while nginx-light serves the stored form (made with coreutils) of whatever
# the layer fetches itself. The driver (StreamedRunDriver.cpp) first holds a background prefetch
# of the second half while the download is busy, then reads the file whole. Checked from the
# outside: the output against the source (cmp), the ".part" file and nginx's access log with
# stream_check.py (which knows only the file formats), the access log's times against the peer's
# write times the driver noted.
# Run inside the namespace runner (the session listens on its fixed port).
#   streamed_joint_run.sh DRIVER SOURCE_DIR
set -uo pipefail
driver=$(realpath "$1")
source_dir=$(realpath "$2")
support=$source_dir/tests/downloader/support
check=$source_dir/tests/streaming/stream_check.py
work=$(mktemp -d "${TMPDIR:-/tmp}/streamed-joint.XXXXXX")
source "$support/p2p_fixtures.sh"
nginx_pid=''
cleanup() {
  stop_pid "$nginx_pid" # before stop_started, which waits for every child
  stop_started
  rm -rf "$work"
}
trap cleanup EXIT

md5=4096 split=1048576 chunk=16384
size=$((8 * 1048576 + 12345)) # the last chunk is short
chunks=$(((size + chunk - 1) / chunk))
half=$((size / 2 / chunk * chunk))
hold=2000
mkdir -p "$work/source" "$work/game" "$work/www/files"
head -c $size /dev/urandom >"$work/source/joint.bin"
stored_form "$work/source/joint.bin" "$work/www/files" $md5 $split
start_nginx "$work/nginx" "$work/www" 2m || exit 1

choose_tracker_port
# Pieces of 64 KiB: four chunks of the streaming layer each.
mktorrent -l 16 -a "$announce" -o "$work/joint.tor" "$work/source/joint.bin" >/dev/null
start_tracker "$work/joint.tor" || { echo "FAIL: opentracker did not start"; exit 1; }
# Ours carries the alignment length a streamed download needs, outside "info": the hash stays.
python3 - "$work/joint.tor" "$work/game/joint.tor" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
assert data.endswith(b"e")
open(sys.argv[2], "wb").write(data[:-1] + b"16:alignment lengthi16384ee")
PY
stream_manifest "http://127.0.0.1:$nginx_port/" $md5 $split joint.bin $size >"$work/game/Orh.mfil"
# Slow enough that the layer fetches much itself, steady enough that the download stays busy.
aria2_seed "$work/joint.tor" "$work/source" "$work/seeder.log" --max-upload-limit=400K
sleep 2 # its first announce goes before ours

(cd "$work/game" && exec timeout 120 "$driver" Orh.mfil "$work/game/joint.tor" "$work/game" joint.bin \
  ../out ../events --prefetch-from $half --hold $hold 2>../driver.err)
status=$?
[[ $status -eq 0 ]] && ok "the driver exited 0" || fail "the driver exited $status: $(cat "$work/driver.err")"
cmp -s "$work/out" "$work/source/joint.bin" && ok "the output equals the source" || fail "the output differs"

part=$work/game/joint.bin.part
if python3 "$check" slots "$part" "$work/source/joint.bin" >"$work/stored"; then
  stored=$(wc -l <"$work/stored")
  [[ $stored -eq $chunks && $(stat -c %s "$part") -eq $((52 + 20 * chunks + stored * chunk)) ]] &&
    ok "every chunk stored once, the .part's length" ||
    fail "the .part holds $stored of $chunks chunks in $(stat -c %s "$part") bytes"
else
  fail "a stored slot differs from the source"
fi
sleep 0.2 # nginx logs a request after its answer
python3 "$check" ranges "$work/nginx/access.log" joint.bin $size $md5 $split >"$work/fetched" &&
  ok "the fetches are whole-chunk runs, none twice" || fail "the fetches (see above)"

# The peer's writes against the fetches: a chunk the peer had stored before the first request
# that could fetch it was queued (the prefetch, or the first read that covered it) must not be
# fetched. Also the two sides' shares, and the throttle window from nginx's side.
python3 - "$work/events" "$work/fetched" "$work/nginx/access.log" $size $chunk $md5 $split $chunks <<'PY'
import re, sys
events, fetched_file, log = sys.argv[1:4]
size, chunk, md5, split, chunks = (int(x) for x in sys.argv[4:9])
written, first_queue = {}, {}
prefetch = None
reads_start = None
samples = []
for line in open(events):
    kind, t, *rest = line.split()
    t = float(t)
    if kind == "write":
        offset, length = int(rest[0]), int(rest[1])
        # Only the chunks the write covers wholly (or up to the end of the file) are stored by it.
        for c in range((offset + chunk - 1) // chunk, (min(offset + length, size) + chunk - 1) // chunk):
            if c * chunk >= offset and min((c + 1) * chunk, size) <= offset + length:
                written.setdefault(c, t)
    elif kind == "prefetch":
        prefetch = (t, int(rest[0]), int(rest[1]))
        for c in range(int(rest[0]) // chunk, chunks):
            first_queue.setdefault(c, t)
    elif kind == "read":
        reads_start = reads_start or t
        offset, length = int(rest[0]), int(rest[1])
        for c in range(offset // chunk, (offset + length + chunk - 1) // chunk):
            first_queue.setdefault(c, t)
    elif kind == "sample":
        samples.append((t, int(rest[0]), int(rest[1])))
fetched = [int(x) for x in open(fetched_file).read().split()]
early = [c for c in fetched if c in written and written[c] < first_queue.get(c, float("inf"))]
status = 0
print("peer stored %d chunks, nginx served %d of %d" % (len(written), len(fetched), chunks))
if not written or not fetched:
    print("FAIL: both sides must bring chunks")
    status = 1
if early:
    print("FAIL: fetched though the peer had stored them before their request: %s" % early[:10])
    status = 1
# The prefetch's requests reached nginx only at the throttle's pace while the download was busy:
# each pick waits the last delay, which grows by 5 ms from 0, so a 2 s window allows about 28
# (without the throttle, hundreds of 16 KiB answers fit in it at this rate).
if prefetch is None or not samples or reads_start is None:
    print("FAIL: no throttle window")
    sys.exit(1)
busy = sum(1 for s in samples if s[1]) / len(samples)
pattern = re.compile(r'^GET /\S*/joint\.bin\.\d+ (\d+) "bytes=\d+-\d+" ([0-9.]+) ([0-9.]+)')
starts = sorted(float(m.group(2)) - float(m.group(3)) for m in map(pattern.match, open(log)) if m)
window = [s for s in starts if prefetch[0] <= s < reads_start]
print("busy in %.0f %% of the window's samples; %d requests in the %.2f s window; last delay %d ms" %
      (100 * busy, len(window), reads_start - prefetch[0], samples[-1][2]))
if busy < 0.8:
    print("FAIL: the download was not busy through the window")
    status = 1
elif not 1 <= len(window) <= 40 or samples[-1][2] <= samples[0][2]:
    print("FAIL: the background queue was not throttled")
    status = 1
sys.exit(status)
PY
[[ $? -eq 0 ]] && ok "the peer's chunks, the fetches and the throttle agree" || fail "the peer's writes against the fetches"

echo "failures: $failures"
[[ $failures -eq 0 ]]
