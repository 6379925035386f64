#!/usr/bin/env bash
# The demo's patch on a streamed game: Data/common.DRQ and the locale archives are not on disk but
# entries of the game's "Orh.mfil", served by nginx-light. The updater patches the game reading
# them through the streaming layer; its results are checked against bspatch as the demo does, the
# ".part" files against nginx's access log (they hold only chunks that were fetched, each equal to
# the archive's bytes), and the streamed archives are read back unchanged through streamtool.
# Then the server stops mid-run, once in the install and once in the planning, and the player
# stops the patch: the game stays as it was.
# The patch carries "ToolsPatch": a streamed game counts every locale as installed, and the demo
# patches only enUS.
#   StreamedPatch.sh BUILD KEY RUN [--tracker HOST]
# With --tracker, HOST is the US statistics tracker the build names (VELMORAN_TRACKER_HOST_US):
# the script then runs in a network namespace of its own (tests/downloader/support/netns-run), a
# listener on 127.0.0.1:3724 takes the runs' reports, and they are checked too.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:?build folder}; key=${2:-}; run=${3:?run folder}
tracker=''
[[ ${4:-} == --tracker ]] && tracker=${5:-none}
[[ -n $key && -s $key ]] || { echo "skipped: the build has no archive key of its own"; exit 77; }
if [[ -n $tracker && $tracker != 127.0.0.1 ]]; then
  echo "skipped: the build's US tracker is \"${5:-}\", not 127.0.0.1 (VELMORAN_TRACKER_HOST_US; scripts/test.sh sets it in the ASan build)"
  exit 77
fi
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
nginx_pid='' proxy_pid='' tracker_pid=''
stop_servers() {
  local pid
  for pid in $nginx_pid $proxy_pid $tracker_pid; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
}
trap stop_servers EXIT

source "$root/scripts/demo-fixture.sh"
printf 'ToolsPatch\r\n' >>"$src/patch.cmd"
# The reports go to the tracker of the product's language; without one, to none.
[[ -n $tracker ]] && printf '<product_defs>\nProductName Orrenhold\nLocCode enUS\n</product_defs>\n' | crlf "$src/ProductDefs.xml"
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
start_nginx() {
  /usr/sbin/nginx -e "$run/nginx/error.log" -p "$run/nginx/" -c "$run/nginx/nginx.conf" &
  nginx_pid=$!
  for _ in $(seq 200); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.05; done
}
start_nginx
item() { printf 'file=%s\nname=%s\npath=p\nsize=%s\n' "$1" "$(basename "$1")" "$(stat -c %s "$www/$(basename "$1")")"; }
manifest() { # manifest GAME PORT: the game's "Orh.mfil", with its archives served on PORT
  {
    printf 'server=s1\nlocation=http://127.0.0.1:%s/\nserverpath=p\npath=files/\n' "$2"
    item Data/common.DRQ
    item Data/enUS/locale-enUS.DRQ
    printf 'file=Data/base\nsize=0\n'
    item Data/base/locale-base.DRQ
    item Data/base/speech-base.DRQ
  } >"$1/Orh.mfil"
}
manifest "$game" "$port"

if [[ -n $tracker ]]; then
  # The tracker: each announce's path, event and statistics, decoded by Python's own URL parser.
  : >"$run/tracker.log"
  python3 - "$run/tracker.log" <<'EOF' &
import http.server, sys, urllib.parse
class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass
    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        fields = urllib.parse.parse_qs(url.query)
        with open(sys.argv[1], "a") as log:
            log.write("%s %s %s\n" % (url.path, fields.get("event", ["-"])[0], fields.get("stats", ["-"])[0]))
        body = b"d8:intervali1800e5:peerslee"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
http.server.HTTPServer(("127.0.0.1", 3724), Handler).serve_forever()
EOF
  tracker_pid=$!
  for _ in $(seq 200); do (exec 3<>/dev/tcp/127.0.0.1/3724) 2>/dev/null && break; sleep 0.05; done
fi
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

# The statistics reports: the start, the streaming statistics ("b,RATE" and each chosen server's
# name, times chosen and whether it is active) and the end, with the run's status.
reports() { # reports FIRST: the statistics of each "started" announce from that line of the tracker's log on
  tail -n +"$1" "$run/tracker.log" | awk '$1 == "/announce" && $2 == "started" { print $3 }'
}
reported() { # reported FIRST STATUS SERVED: the three reports of a run that ended with STATUS
  local lines
  mapfile -t lines < <(reports "$1")
  local who='app=SINS,ver=[0-9]+,lang=enUS'
  [[ ${#lines[@]} -eq 3 && ${lines[0]} =~ ^$who,stg=0,sta=0$ && ${lines[1]} =~ ^$who,msg=b,[0-9]+,s1,$3,[01]$ &&
    ${lines[2]} =~ ^$who,stg=2,sta=$2$ ]]
}
if [[ -n $tracker ]]; then
  # Each fetch chose the manifest's one server: as many times as nginx answered.
  check "the tracker has the patch's start, its statistics and its success" \
    reported 1 0 "$(grep -c '^GET ' "$run/nginx/access.log")"
  first_of_stopped=$(($(wc -l <"$run/tracker.log") + 1))
fi

# Read back whole through the layer: unchanged.
(cd "$game" && "$streamtool" cat Orh.mfil Data/common.DRQ >"$run/common.after" 2>"$run/streamtool.err")
check "common.DRQ reads back unchanged through streamtool" cmp "$run/common.after" "$run/common.before"
(cd "$game" && "$streamtool" cat Orh.mfil Data/enUS/locale-enUS.DRQ >"$run/locale.after" 2>>"$run/streamtool.err")
check "locale-enUS.DRQ reads back unchanged through streamtool" cmp "$run/locale.after" "$run/locale.before"

# The server stops mid-run. The fault proxy passes the first requests on to nginx and holds every
# later one unanswered; once one is held, nginx and the proxy are stopped, so nothing listens any
# more, and the reads wait, retried without end, until the player stops the run (here SIGTERM,
# the quit request).
mkfifo "$run/hold" && exec 7<>"$run/hold" # the proxy serves until its input ends
tree_sums() { (cd "$1" && find . -type d | sort && find . -type f ! -name '*.part' -print0 | sort -z | xargs -0 sha256sum); }
stopped_run() { # stopped_run NAME HELD: the game NAME, requests from number HELD on held; $status
  local game=$run/$1 pid
  # Data/base, the manifest's folder for the base archives' ".part" files, is made by a streamed
  # game's first start: the game has it already.
  make_game "$game" && rm "$game/Data/common.DRQ" "$game/Data/enUS/locale-enUS.DRQ" && mkdir "$game/Data/base" ||
    { echo "FAIL - the game $1 could not be made"; exit 1; }
  rm -f "$run/proxy.log" "$run/proxy.port"
  python3 "$root/tests/streaming/fault_proxy.py" "$port" stall "$(seq -s, "$2" 200)" "$run/proxy.log" <&7 >"$run/proxy.port" &
  proxy_pid=$!
  for _ in $(seq 200); do [[ -s $run/proxy.port ]] && break; sleep 0.05; done
  manifest "$game" "$(head -n 1 "$run/proxy.port")"
  tree_sums "$game" >"$run/$1.sums"
  : >"$run/nginx/access.log"
  (cd "$run" && exec "$updater" --path="$game/orh-patch.DRQ" --errors="$run/$1.log" >"$run/$1.out" 2>&1) &
  pid=$!
  for _ in $(seq 600); do [[ -f $run/proxy.log ]] && (($(wc -l <"$run/proxy.log") > $2)) && break; sleep 0.05; done
  kill "$nginx_pid" "$proxy_pid"
  wait "$nginx_pid" "$proxy_pid" 2>/dev/null
  nginx_pid='' proxy_pid=''
  sleep 1 # the reads retry against nothing listening
  kill -TERM "$pid"
  for _ in $(seq 600); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done # ends a hang
  kill -KILL "$pid" 2>/dev/null
  wait "$pid"
  status=$?
}

# Stopped in the install: the planning's five requests are answered; the patch of a.txt waits for
# its bytes (its converter polls their state). The streaming road's stop, every change undone.
stopped_run stopped 5
check "the stopped streamed patch exits 2 (exit $status)" test "$status" -eq 2
check "it was stopped past the planning (a held request for a.txt's bytes)" \
  test "$(grep -c ' /files/common.DRQ ' "$run/proxy.log")" -gt 2
check "its message log holds one block" test "$(grep -c '====  Message Log' "$run/stopped.log")" -eq 1
check "it says the streamed patch was stopped" grep -qx ' CANCEL: The patch was stopped.'$'\r' "$run/stopped.log"
check "it leaves the game unchanged but for the .part files" cmp "$run/stopped.sums" <(tree_sums "$run/stopped")
check "its common.DRQ.part holds only fetched chunks, each right" \
  only_fetched "$run/stopped/Data/common.DRQ.part" common.DRQ "$run/common.before"
[[ -n $tracker ]] && check "the tracker has the stopped patch's start, its statistics and its stop" \
  reported "$first_of_stopped" 1 '[0-9]+'

# Stopped in the planning: the read of common.DRQ's tables (request 3) waits on the main thread,
# before the main loop turns; the stop must end that wait too.
start_nginx
stopped_run stopped-planning 3
check "the patch stopped in its planning exits 2 (exit $status)" test "$status" -eq 2
check "it was stopped waiting for common.DRQ's tables" \
  test "$(tail -n 1 "$run/proxy.log" | cut -d' ' -f2-)" = '/files/common.DRQ bytes=196608-205595'
check "it says it was stopped before it changed anything" \
  grep -qF 'The updater was stopped before it changed anything.' "$run/stopped-planning.log"
check "and reports no error of the reads the stop ended" bash -c '! grep -q "ERROR:" "$1"' _ "$run/stopped-planning.log"
check "it leaves the game unchanged but for the .part files" \
  cmp "$run/stopped-planning.sums" <(tree_sums "$run/stopped-planning")

exit $failures
