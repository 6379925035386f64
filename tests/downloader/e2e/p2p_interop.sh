#!/usr/bin/env bash
# downloadrun against outside peers through opentracker on loopback, every copy checked by
# sha1sum against its source:
#   1. an aria2c seeder fills an empty folder;
#   2. seeding, a libtorrent and an aria2c leecher both finish from us;
#   3. a multi-file download (an empty file, nested folders) from aria2c and libtorrent seeding at
#      once, both seen in the status's peer list;
#   4. a seeder beside a raw peer that answers every request with wrong data;
#   5. resume: stopped by SIGTERM at about half, the restart loads the resume block and
#      completes; killed at about half, the restart checks the files and completes; the metainfo
#      file that carried the block is byte-identical to the original once complete.
# Run inside the namespace runner (tests/downloader/support/netns-run), which ends whatever is
# left; each program is still stopped by its process id.
#   p2p_interop.sh DOWNLOADRUN SOURCE_DIR
set -uo pipefail
source_dir=$(realpath "$2")
support=$source_dir/tests/downloader/support
work=$(mktemp -d "${TMPDIR:-/tmp}/p2p-interop.XXXXXX")
source "$support/p2p_fixtures.sh"
install_downloadrun "$1"
failures=0
cleanup() {
  stop_started
  rm -rf "$work"
}
trap cleanup EXIT

ok() { echo "ok: $*"; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# downloadrun in a folder of its own, its status lines in the folder's run.err.
run_ours() { # run folder, arguments...
  mkdir -p "$1"
  (cd "$1" && shift && exec timeout 300 "$downloadrun" "$@" 2>>run.err)
}
# The same in the background, its process id in $REPLY.
start_ours() { # run folder, arguments...
  mkdir -p "$1"
  (cd "$1" && shift && exec "$downloadrun" "$@" 2>>run.err) &
  REPLY=$!
  pids+=("$REPLY")
}
choose_tracker_port
mb=$((1024 * 1024))

# The downloads, in 1 MiB pieces.
make_single() { # name, bytes, seed
  random_file "$work/$1/source/$1.bin" "$2" "$3"
  mktorrent -l 20 -a "$announce" -o "$work/$1.tor" "$work/$1/source/$1.bin" >/dev/null
}
make_single one $((40 * mb)) 1
make_single two $((50 * mb)) 2
make_single four $((50 * mb)) 4
make_single resume $((40 * mb)) 5
mkdir -p "$work/three/source/tree/empty-dir-holder" "$work/three/source/tree/a/b"
: >"$work/three/source/tree/empty.bin"
random_file "$work/three/source/tree/a/b/deep.bin" $((6 * mb + 12345)) 31
random_file "$work/three/source/tree/a/side.bin" $((3 * mb)) 32
random_file "$work/three/source/tree/top.bin" $((2 * mb + 1)) 33
rmdir "$work/three/source/tree/empty-dir-holder"
mktorrent -l 20 -a "$announce" -o "$work/three.tor" "$work/three/source/tree" >/dev/null

start_tracker "$work"/{one,two,three,four,resume}.tor || { echo "FAIL: opentracker did not start"; exit 1; }

echo "--- 1: an aria2c seeder fills an empty folder"
aria2_seed "$work/one.tor" "$work/one/source" "$work/one/seeder.log"
seeder=$REPLY
run_ours "$work/one/run" "$work/one.tor" "$work/one/copy"
status=$?
[[ $status -eq 0 ]] && ok "1: downloadrun exited 0" || fail "1: downloadrun exited $status"
same_tree "$work/one/source" "$work/one/copy" && ok "1: sha1sum equal" || fail "1: the copy differs"
stop_pid "$seeder"

echo "--- 2: seeding to a libtorrent and an aria2c leecher"
mkdir -p "$work/two/lt" "$work/two/aria2"
start_ours "$work/two/run" "$work/two.tor" "$work/two/source" --seed --set uploadRateLimit=1000000
ours=$REPLY
# The leechers' first announce must find us: wait for our check to end and our first announce.
for ((i = 0; i < 600; i++)); do grep -q '^state 4 ' "$work/two/run/run.err" 2>/dev/null && break; sleep 0.1; done
wait_port 3724 || fail "2: our session does not listen"
sleep 2
libtorrent_peer leech "$work/two.tor" "$work/two/lt" "$work/two/lt.log"
leecher=$REPLY
timeout 180 aria2c "${aria2_common[@]}" --listen-port="$(free_port)" --seed-time=0 --dir="$work/two/aria2" \
  "$work/two.tor" >"$work/two/aria2.log" 2>&1 && ok "2: aria2c finished" || fail "2: aria2c did not finish"
for ((i = 0; i < 180; i++)); do grep -q '^done' "$work/two/lt.log" && break; sleep 1; done
grep -q '^done' "$work/two/lt.log" && ok "2: libtorrent finished" || fail "2: libtorrent did not finish"
stop_pid "$leecher"
same_tree "$work/two/source" "$work/two/lt" && ok "2: libtorrent's copy equal" || fail "2: libtorrent's copy differs"
same_tree "$work/two/source" "$work/two/aria2" && ok "2: aria2c's copy equal" || fail "2: aria2c's copy differs"
kill -TERM "$ours"
wait "$ours"
status=$?
[[ $status -eq 0 ]] && ok "2: the seeding run ended 0 on SIGTERM" || fail "2: the seeding run exited $status"

echo "--- 3: a multi-file download from aria2c and libtorrent at once"
aria2_seed "$work/three.tor" "$work/three/source" "$work/three/aria2.log"
seeder=$REPLY
libtorrent_peer seed "$work/three.tor" "$work/three/source" "$work/three/lt.log"
lt_seeder=$REPLY
# Both seeders have announced before our first announce, so both are in its answer.
sleep 3
run_ours "$work/three/run" "$work/three.tor" "$work/three/copy" --set uploadRateLimit=1000000
status=$?
[[ $status -eq 0 ]] && ok "3: downloadrun exited 0" || fail "3: downloadrun exited $status"
same_tree "$work/three/source" "$work/three/copy" && ok "3: every file equal, the empty one too" ||
  fail "3: the copy differs"
grep -q ' 127\.0\.0\.1:[0-9]*/A2-' "$work/three/run/run.err" && ok "3: aria2c in the peer list" ||
  fail "3: aria2c never in the peer list"
grep -q ' 127\.0\.0\.1:[0-9]*/-LT' "$work/three/run/run.err" && ok "3: libtorrent in the peer list" ||
  fail "3: libtorrent never in the peer list"
stop_pid "$seeder"
stop_pid "$lt_seeder"

echo "--- 4: beside a peer that sends wrong data"
hash4=$(info_hash "$work/four.tor")
/usr/bin/python3 "$support/hostile_peer.py" wrong-data --info-hash "$hash4" --pieces 50 --connections 8 \
  --peer-id "$(printf %s -HP-0000000000000000 | od -An -tx1 | tr -d ' \n')" \
  < <(sleep 900) >"$work/four/hostile.log" 2>&1 &
hostile=$!
pids+=("$hostile")
for ((i = 0; i < 100; i++)); do grep -q '^port ' "$work/four/hostile.log" 2>/dev/null && break; sleep 0.1; done
hostile_port=$(sed -n 's/^port //p' "$work/four/hostile.log")
/usr/bin/python3 - "$announce" "$hash4" "$hostile_port" <<'PY'
import sys, urllib.parse, urllib.request
url, info_hash, port = sys.argv[1], bytes.fromhex(sys.argv[2]), sys.argv[3]
query = urllib.parse.urlencode({"info_hash": info_hash, "peer_id": b"-HP-0000000000000000", "port": port,
                                "uploaded": 0, "downloaded": 0, "left": 0, "event": "started", "compact": 1})
urllib.request.urlopen(url + "?" + query, timeout=10).read()
PY
# The raw peer alone first, so that its data is asked for; the seeder, announced later, finds us
# through the tracker and connects.
start_ours "$work/four/run" "$work/four.tor" "$work/four/copy"
ours=$REPLY
# Its blocks arrive, every piece fails its check, and we close it.
for ((i = 0; i < 300; i++)); do grep -q '^closed' "$work/four/hostile.log" && break; sleep 0.1; done
grep -q ' 127\.0\.0\.1:[0-9]*/-HP-' "$work/four/run/run.err" && grep -q '^closed' "$work/four/hostile.log" &&
  ok "4: the raw peer was met and closed" || fail "4: the raw peer was not met, or never closed"
aria2_seed "$work/four.tor" "$work/four/source" "$work/four/seeder.log"
seeder=$REPLY
wait "$ours"
status=$?
[[ $status -eq 0 ]] && ok "4: downloadrun exited 0" || fail "4: downloadrun exited $status"
same_tree "$work/four/source" "$work/four/copy" && ok "4: sha1sum equal" || fail "4: the copy differs"
stop_pid "$seeder"
stop_pid "$hostile"

echo "--- 5: resume after SIGTERM and after kill -9"
# A libtorrent seeder, fresh for each run: aria2c 1.36 never unchoked a restarted run whose file
# was partly there (libtorrent served the same files at once). Our own pace (a few MB/s) lets a
# run be caught at half.
slow_seeder() {
  libtorrent_peer seed "$work/resume.tor" "$work/resume/source" "$work/resume/seeder.log"
  seeder=$REPLY
  sleep 2
}
cp "$work/resume.tor" "$work/resume/carrier.tor"
slow_seeder
start_ours "$work/resume/run" "$work/resume/carrier.tor" "$work/resume/copy" --carrier "$work/resume/carrier.tor"
ours=$REPLY
signal_at "$ours" "$work/resume/run" 40 TERM || fail "5: the first run never reached 40 %"
wait "$ours"
status=$?
[[ $status -eq 3 ]] && ok "5: stopped before completion, exit 3" || fail "5: the stopped run exited $status"
cmp -s "$work/resume.tor" "$work/resume/carrier.tor" && fail "5: no resume block in the carrier" ||
  ok "5: the carrier holds a resume block"
rm -f "$downloader_log"
stop_pid "$seeder"
slow_seeder
start_ours "$work/resume/run2" "$work/resume/carrier.tor" "$work/resume/copy" --carrier "$work/resume/carrier.tor"
ours=$REPLY
signal_at "$ours" "$work/resume/run2" 70 KILL || fail "5: the second run never reached 70 %"
wait "$ours" 2>/dev/null
grep -q 'Loading meta data file' "$downloader_log" &&
  ok "5: the restart after SIGTERM loaded the resume block" || fail "5: no 'Loading meta data file...' logged"
stop_pid "$seeder"
slow_seeder
run_ours "$work/resume/run3" "$work/resume/carrier.tor" "$work/resume/copy" --carrier "$work/resume/carrier.tor"
status=$?
[[ $status -eq 0 ]] && ok "5: the restart after kill -9 completed" || fail "5: the restart after kill -9 exited $status"
same_tree "$work/resume/source" "$work/resume/copy" && ok "5: sha1sum equal" || fail "5: the copy differs"
cmp -s "$work/resume.tor" "$work/resume/carrier.tor" && ok "5: the carrier is the original again" ||
  fail "5: the carrier differs from the original"
stop_pid "$seeder"

stop_pid "$tracker"
echo "failures: $failures"
[[ $failures -eq 0 ]]
