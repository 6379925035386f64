# Shell helpers of the end-to-end scripts, sourced: the checks' outcome, free ports, processes
# stopped by their id, the streaming layer's stored form made with coreutils, nginx-light serving
# it and the manifest that names it. The outside peers and the tracker are
# tests/downloader/support/p2p_fixtures.sh's (which sources this).
# Every function works under `set -euo pipefail` as well as without it.

# A check's outcome; the failures are counted in $failures.
failures=0
ok() { echo "ok: $*"; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# True once something accepts on the port of 127.0.0.1 (the bound only ends a hang).
wait_port() { # port
  local i
  for ((i = 0; i < 300; i++)); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# Stopped and reaped, by its own id; nothing for an empty id.
stop_pid() { # pid
  [[ -n ${1:-} ]] || return 0
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# A scratch folder, $work, removed on exit together with the servers whose ids are in nginx_pid
# and proxy_pid (both start empty).
make_work() {
  work=$(mktemp -d)
  nginx_pid='' proxy_pid=''
  trap 'stop_pid "$proxy_pid"; stop_pid "$nginx_pid"; rm -rf "$work"' EXIT
}

# The stored form of FILE: each MD5SIZE-byte block followed by the 32 hex digits of its MD5, cut
# into split files of SPLITSIZE / MD5SIZE such blocks, OUTDIR/NAME.0, OUTDIR/NAME.1, ...
stored_form() { # file outdir md5size splitsize
  local file=$1 out=$2 md5=$3 split=$4 name blocks stored size i=0 piece
  name=$(basename "$file")
  blocks=$(mktemp -d "$out/.blocks.XXXXXX")
  stored=$blocks/stored
  split -b "$md5" -a 6 -d "$file" "$blocks/b."
  (cd "$blocks" && md5sum b.* | while read -r digest part; do printf %s "$digest" >"$part.md5"; done)
  (cd "$blocks" && for b in b.??????; do echo "$b"; echo "$b.md5"; done | xargs cat) >"$stored"
  piece=$(((md5 + 32) * (split / md5)))
  size=$(stat -c %s "$stored")
  while ((i * piece < size)); do
    dd if="$stored" of="$out/$name.$i" bs=$piece skip=$i count=1 status=none
    i=$((i + 1))
  done
  rm -rf "$blocks"
}

# nginx-light on a free port of 127.0.0.1 serving ROOT, "/files/" slowed to RATE a connection (0: not);
# its configuration, pid file and logs in DIR. The access log has one line per request: method,
# URI, status, the quoted Range header, the time it was logged and how long the answer took
# (seconds). Sets nginx_port and nginx_pid.
start_nginx() { # dir root rate
  local dir=$1 root=$2 rate=$3 t _
  nginx_port=$(free_port)
  mkdir -p "$dir"
  {
    [[ $(id -u) == 0 ]] && echo "user root;"
    echo "daemon off; worker_processes 1; pid $dir/nginx.pid; error_log $dir/error.log;"
    echo "events { worker_connections 64; }"
    echo "http {"
    echo "  log_format ranged '\$request_method \$uri \$status \"\$http_range\" \$msec \$request_time';"
    echo "  access_log $dir/access.log ranged;"
    for t in client_body proxy fastcgi uwsgi scgi; do echo "  ${t}_temp_path $dir/$t;"; done
    echo "  server { listen 127.0.0.1:$nginx_port; root $root; location /files/ { limit_rate $rate; } }"
    echo "}"
  } >"$dir/nginx.conf"
  /usr/sbin/nginx -e "$dir/error.log" -p "$dir/" -c "$dir/nginx.conf" &
  nginx_pid=$!
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$nginx_port") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nginx did not start"
  cat "$dir/error.log"
  return 1
}

# A streaming manifest of one server at LOCATION whose files lie below "files/" in the stored form
# (MD5SIZE blocks, SPLITSIZE split files), each file given by its path and size, with no pause
# between background requests.
stream_manifest() { # location md5size splitsize [path size]...
  printf 'server=s1\nlocation=%s\nmaxretry=1\nserverpath=p\npath=files/\ntransport=t\nmd5size=%s\nsplitsize=%s\n' \
    "$1" "$2" "$3"
  shift 3
  while (($# >= 2)); do
    printf 'file=%s\nname=%s\npath=p\nsize=%s\ntransportitem=t\n' "$1" "$(basename "$1")" "$2"
    shift 2
  done
  printf 'parameter=bgpreloadsleep\nvalue=0\n'
}
