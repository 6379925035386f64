#!/usr/bin/env bash
# The demo's patch on a streamed game: Data/common.DRQ and the locale archives are not on disk but
# entries of the game's "Orh.mfil", served by nginx-light. The updater patches the game reading
# them through the streaming layer; its results are checked against bspatch as the demo does, the
# ".part" files against nginx's access log (they hold only chunks that were fetched, each equal to
# the archive's bytes), and the streamed archives are read back unchanged through streamtool.
# The patch carries "ToolsPatch": a streamed game counts every locale as installed, and the demo
# patches only enUS.
#   StreamedPatch.sh BUILD KEY RUN
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:?build folder}; key=${2:-}; run=${3:?run folder}
[[ -n $key && -s $key ]] || { echo "skipped: the build has no archive key of its own"; exit 77; }
updater=$build/OrhUpdater.app/Contents/MacOS/OrhUpdater
drqtool=$build/tools/drqtool/drqtool
streamtool=$build/tools/streamtool/streamtool
ptcformat=$root/tools/ptc/ptcformat.py
check_part=$root/tests/streaming/stream_check.py
failures=0
check() { # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@" >/dev/null 2>&1; then echo "ok - $what"; else echo "FAIL - $what"; failures=$((failures + 1)); fi
}
nginx_pid=''
trap '[[ -n $nginx_pid ]] && { kill "$nginx_pid" 2>/dev/null; wait "$nginx_pid" 2>/dev/null; }' EXIT

source "$root/scripts/demo-fixture.sh"
printf 'ToolsPatch\r\n' >>"$src/patch.cmd"
game=$run/game
make_game "$game" || { echo "FAIL - the game and its patch could not be made"; exit 1; }
www=$run/www/files
mkdir -p "$www"
cp "$game/Data/common.DRQ" "$run/common.before" && cp "$game/Data/enUS/locale-enUS.DRQ" "$run/locale.before"
mv "$game/Data/common.DRQ" "$www/common.DRQ" && mv "$game/Data/enUS/locale-enUS.DRQ" "$www/locale-enUS.DRQ"
# The base channel's locale archives, which a streamed game's manifest names too.
printf 'base\n' >"$run/base.txt"
"$drqtool" create "$www/locale-base.DRQ" "Interface\\base.txt=$run/base.txt" >/dev/null &&
  "$drqtool" create "$www/speech-base.DRQ" "Sound\\base.txt=$run/base.txt" >/dev/null || exit 1

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$run/nginx"
{
  [[ $(id -u) == 0 ]] && echo "user root;"
  echo "daemon off; worker_processes 1; pid $run/nginx/nginx.pid; error_log $run/nginx/error.log;"
  echo "events { worker_connections 64; }"
  echo "http {"
  echo "  log_format ranged '\$request_method \$uri \$status \"\$http_range\"';"
  echo "  access_log $run/nginx/access.log ranged;"
  for t in client_body proxy fastcgi uwsgi scgi; do echo "  ${t}_temp_path $run/nginx/$t;"; done
  echo "  server { listen 127.0.0.1:$port; root $run/www; }"
  echo "}"
} >"$run/nginx/nginx.conf"
/usr/sbin/nginx -e "$run/nginx/error.log" -p "$run/nginx/" -c "$run/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 200); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.05; done
item() { printf 'file=%s\nname=%s\npath=p\nsize=%s\n' "$1" "$(basename "$1")" "$(stat -c %s "$www/$(basename "$1")")"; }
{
  printf 'server=s1\nlocation=http://127.0.0.1:%s/\nserverpath=p\npath=files/\n' "$port"
  item Data/common.DRQ
  item Data/enUS/locale-enUS.DRQ
  printf 'file=Data/base\nsize=0\n'
  item Data/base/locale-base.DRQ
  item Data/base/speech-base.DRQ
} >"$game/Orh.mfil"

(cd "$run" && timeout -s KILL 300 "$updater" --path="$game/orh-patch.DRQ" --errors="$run/messages.log" >"$run/out" 2>&1)
status=$?
check "the streamed patch exits 0 (exit $status)" test "$status" -eq 0
check_patched "$game"
check "common.DRQ stays streamed (no whole copy on disk)" test ! -e "$game/Data/common.DRQ"

# The chunks each ".part" holds were all asked of nginx, and equal the archive's bytes.
sleep 0.2 # nginx logs a request after its answer
only_fetched() { # part name original
  python3 "$check_part" slots "$1" "$3" >"$run/stored" || return 1
  sed -n "s|^GET /files/$2 20[06] \"bytes=\\([0-9]*\\)-\\([0-9]*\\)\"|\\1 \\2|p" "$run/nginx/access.log" |
    awk '{ for (c = int($1 / 16384); c * 16384 <= $2; ++c) print c }' | sort -u >"$run/asked"
  [[ -s $run/stored ]] && [[ -z $(comm -23 <(sort -u "$run/stored") "$run/asked") ]]
}
check "common.DRQ.part holds only fetched chunks, each right" only_fetched "$game/Data/common.DRQ.part" common.DRQ "$run/common.before"
check "locale-enUS.DRQ.part holds only fetched chunks, each right" \
  only_fetched "$game/Data/enUS/locale-enUS.DRQ.part" locale-enUS.DRQ "$run/locale.before"

# Read back whole through the layer: unchanged.
(cd "$game" && "$streamtool" cat Orh.mfil Data/common.DRQ >"$run/common.after" 2>"$run/streamtool.err")
check "common.DRQ reads back unchanged through streamtool" cmp "$run/common.after" "$run/common.before"
(cd "$game" && "$streamtool" cat Orh.mfil Data/enUS/locale-enUS.DRQ >"$run/locale.after" 2>>"$run/streamtool.err")
check "locale-enUS.DRQ reads back unchanged through streamtool" cmp "$run/locale.after" "$run/locale.before"

exit $failures
