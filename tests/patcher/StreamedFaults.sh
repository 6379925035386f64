#!/usr/bin/env bash
# The demo's patch on a streamed game whose server lies or fails. A server that flips a byte of
# every answer: the updater fails with an error and changes nothing, and the run that follows
# against an honest server patches the game (the wrong bytes were not kept in the ".part" files).
# The same for a byte of the common archive's block table, and a server that flips it in its
# first answer only: the run fetches the table again and patches the game. One answer of another
# version of the archive, whose table marks the patched file deleted: the run fails, and the next
# patches the game with the archive's ".part" kept whole.
# A server that answers 416 to every range and one that never answers: the updater ends within the
# bound of its read (the manifest's 5 s without an answer for a silent server) with exit 1, its
# message log naming the answer, and the game unchanged: the install ends at its first failed read.
#   StreamedFaults.sh BUILD KEY RUN
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:?build folder}; key=${2:-}; run=${3:?run folder}
[[ -n $key && -s $key ]] || { echo "skipped: the build has no archive key of its own"; exit 77; }
updater=$build/OrhUpdater.app/Contents/MacOS/OrhUpdater
drqtool=$build/tools/drqtool/drqtool
ptcformat=$root/tools/ptc/ptcformat.py
failures=0
check() { # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@" >/dev/null 2>&1; then echo "ok - $what"; else echo "FAIL - $what"; failures=$((failures + 1)); fi
}
nginx_pid='' proxy_pid=''
stop_servers() {
  local pid
  for pid in $nginx_pid $proxy_pid; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
}
trap stop_servers EXIT

source "$root/scripts/demo-fixture.sh"
printf 'ToolsPatch\r\n' >>"$src/patch.cmd"
www=$run/www/files
mkdir -p "$www"
make_game "$run/template" || { echo "FAIL - the game and its patch could not be made"; exit 1; }
mv "$run/template/Data/common.DRQ" "$www/common.DRQ" && mv "$run/template/Data/enUS/locale-enUS.DRQ" "$www/locale-enUS.DRQ"
mkdir "$run/template/Data/base"
printf 'base\n' >"$run/base.txt"
"$drqtool" create "$www/locale-base.DRQ" "Interface\\base.txt=$run/base.txt" >/dev/null &&
  "$drqtool" create "$www/speech-base.DRQ" "Sound\\base.txt=$run/base.txt" >/dev/null || exit 1

source "$root/tests/support/fixture_servers.sh"
start_nginx "$run/nginx" "$run/www" 0 || exit 1
port=$nginx_port

item() { printf 'file=%s\nname=%s\npath=p\nsize=%s\n' "$1" "$(basename "$1")" "$(stat -c %s "$www/$(basename "$1")")"; }
manifest() { # manifest GAME PORT
  {
    printf 'server=s1\nlocation=http://127.0.0.1:%s/\nserverpath=p\npath=files/\n' "$2"
    item Data/common.DRQ
    item Data/enUS/locale-enUS.DRQ
    printf 'file=Data/base\nsize=0\n'
    item Data/base/locale-base.DRQ
    item Data/base/speech-base.DRQ
    # The server's bound of a read without an answer, shorter than the 30 s one would wait by default.
    printf 'parameter=readtimeout\nvalue=5\n'
  } >"$1/Orh.mfil"
}
mkfifo "$run/hold" && exec 7<>"$run/hold" # the proxy serves until its input ends
start_proxy() { # mode [which]: every request spoiled, or those the list names
  rm -f "$run/proxy.port"
  python3 "$root/tests/streaming/fault_proxy.py" "$port" "$1" "${2:-100000}" "$run/proxy.log" <&7 >"$run/proxy.port" &
  proxy_pid=$!
  for _ in $(seq 200); do [[ -s $run/proxy.port ]] && break; sleep 0.05; done
  proxy_port=$(head -n 1 "$run/proxy.port")
}
stop_proxy() { kill "$proxy_pid" 2>/dev/null; wait "$proxy_pid" 2>/dev/null; proxy_pid=''; }
tree_sums() { (cd "$1" && find . -type d | sort && find . -type f ! -name '*.part' -print0 | sort -z | xargs -0 sha256sum); }
patch_run() { # patch_run GAME LOG: the updater on the game; sets status and took (the time-out ends a hang)
  local start=$SECONDS
  (cd "$run" && timeout -s KILL 900 "$updater" --path="$1/orh-patch.DRQ" --errors="$2" >"$2.out" 2>&1)
  status=$?
  took=$((SECONDS - start))
}

# Every answer with one byte flipped, then the honest server.
game=$run/poisoned
cp -a "$run/template" "$game"
start_proxy flip
manifest "$game" "$proxy_port"
tree_sums "$game" >"$run/poisoned.sums"
patch_run "$game" "$run/poisoned.log"
stop_proxy
check "the patch from a lying server fails (exit $status)" test "$status" -eq 1
check "it reports an error" grep -q 'ERROR:' "$run/poisoned.log"
check "it leaves the game unchanged but for the .part files" cmp "$run/poisoned.sums" <(tree_sums "$game")
manifest "$game" "$port"
patch_run "$game" "$run/honest.log"
check "the next run from the honest server exits 0 (exit $status)" test "$status" -eq 0
check_patched "$game"

# A byte of the common archive's block table (its first entry's stored size; the header lies at
# 0) flipped in every answer, then the honest server; then flipped in the first answer only.
block_table=$(od -An -t u4 -j 20 -N 4 "$www/common.DRQ" | tr -d ' ')
table_byte=$((block_table + 4))
table_spot=/files/common.DRQ:$table_byte
game=$run/table-poisoned
cp -a "$run/template" "$game"
start_proxy "flipat:$table_spot"
manifest "$game" "$proxy_port"
tree_sums "$game" >"$run/table-poisoned.sums"
patch_run "$game" "$run/table-poisoned.log"
stop_proxy
check "the patch from a server lying in a table fails (exit $status)" test "$status" -ne 0
check "it leaves the game unchanged but for the .part files" cmp "$run/table-poisoned.sums" <(tree_sums "$game")
manifest "$game" "$port"
patch_run "$game" "$run/table-honest.log"
check "the next run from the honest server exits 0 (exit $status)" test "$status" -eq 0
check_patched "$game"
game=$run/table-once
cp -a "$run/template" "$game"
rm -f "$run/proxy.log"
start_proxy "flipat:$table_spot:1"
manifest "$game" "$proxy_port"
patch_run "$game" "$run/table-once.log"
stop_proxy
check "the patch from a server lying once in a table exits 0 (exit $status)" test "$status" -eq 0
carried=$(awk -v at="$table_byte" '$2 == "/files/common.DRQ" { split(substr($3, 7), r, "-"); if (r[1] <= at && at <= r[2]) n++ } END { print n + 0 }' "$run/proxy.log")
check "the table was asked for again ($carried answers carried it)" test "$carried" -ge 2
check_patched "$game"

# One answer of another version of the common archive, whose well-formed block table marks the
# patched file deleted (as a cache holding another copy may serve): the run fails for want of it
# and gives the tables back, and the next run against the honest server patches the game, with
# common.DRQ.part kept whole (every stored chunk in a slot of its own, no empty slot).
other=$run/common-other.DRQ
python3 - "$root/tests/archive/fixtures" "$www/common.DRQ" "$other" <<'EOF' || echo "FAIL - the other version could not be made"
import struct, sys
sys.path.insert(0, sys.argv[1])
import drqfixture as d
image = bytearray(open(sys.argv[2], "rb").read())
block, count = struct.unpack_from("<I", image, 20)[0], struct.unpack_from("<I", image, 28)[0]
raw = bytearray(d.decipher(bytes(image[block:block + 16 * count]), d.BLOCK_TABLE_KEY))
struct.pack_into("<I", raw, 12, struct.unpack_from("<I", raw, 12)[0] | d.BLOCK_DELETE_MARKER)
image[block:block + 16 * count] = d.encipher(bytes(raw), d.BLOCK_TABLE_KEY)
open(sys.argv[3], "wb").write(image)
EOF
part_whole() { # part_whole PART ORIGINAL: dense, and every stored slot holds the original's bytes
  python3 "$root/tests/streaming/stream_check.py" slots "$1" "$2" >"$run/slots" &&
    test "$(stat -c %s "$1")" -eq $((52 + 20 * (($(stat -c %s "$2") + 16383) / 16384) + 16384 * $(wc -l <"$run/slots")))
}
game=$run/other-version
cp -a "$run/template" "$game"
start_proxy "swapat:/files/common.DRQ:$((block_table + 12)):1:$other"
manifest "$game" "$proxy_port"
tree_sums "$game" >"$run/other-version.sums"
patch_run "$game" "$run/other-version.log"
stop_proxy
check "the patch from another version's answer fails (exit $status)" test "$status" -ne 0
check "it leaves the game unchanged but for the .part files" cmp "$run/other-version.sums" <(tree_sums "$game")
manifest "$game" "$port"
patch_run "$game" "$run/other-version-honest.log"
check "the next run from the honest server exits 0 (exit $status)" test "$status" -eq 0
check_patched "$game"
check "common.DRQ.part is kept whole" part_whole "$game/Data/common.DRQ.part" "$www/common.DRQ"

# A server that refuses every range, and one that never answers, once the planning has read the
# archives' tables (its first five requests): the install's read fails, every change is undone.
# Then one that refuses from the start: the planning cannot read the tables, and says why.
faulty_run() { # faulty_run NAME MODE WHICH TEXT BOUND STATUS
  local name=$1 mode=$2 which=$3 text=$4 bound=$5 expected=$6 game=$run/$1
  cp -a "$run/template" "$game"
  start_proxy "$mode" "$which"
  manifest "$game" "$proxy_port"
  tree_sums "$game" >"$run/$name.sums"
  patch_run "$game" "$run/$name.log"
  stop_proxy
  check "$name: the patch fails (exit $status)" test "$status" -eq "$expected"
  check "$name: within $bound s ($took s)" test "$took" -le "$bound"
  check "$name: its message log names \"$text\" and the server's URL" \
    grep -qF "DownloadURL failed - $text - http://127.0.0.1:$proxy_port/files/" "$run/$name.log"
  check "$name: it leaves the game unchanged but for the .part files" cmp "$run/$name.sums" <(tree_sums "$game")
}
later=$(seq -s, 5 1000)
faulty_run 416 416 "$later" '416 Range Not Satisfiable' 60 1
faulty_run stall stall "$later" 'no answer in 5 s' 60 1
faulty_run 416-planning 416 100000 '416 Range Not Satisfiable' 60 3

exit $failures
