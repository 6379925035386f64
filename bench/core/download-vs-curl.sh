#!/usr/bin/env bash
# Downloads the same 1 GiB file from lighttpd on 127.0.0.1 through DownloadURL (download_url)
# and with curl -o /dev/null, checks that both received every byte, and prints the time ratio
# (ours / curl). The server listens on a port the system picked and is stopped by its pid.
#   bench/core/download-vs-curl.sh [path to download_url] [size in MiB]
set -euo pipefail
source "$(dirname "$0")/../timing.sh"
tool=${1:-$root/build/release/bench/core/download_url}
mib=${2:-1024}
[[ -x $tool ]] || { echo "build download_url first (bash scripts/test.sh builds it): $tool" >&2; exit 1; }

server=
cleanup() { # replaces timing.sh's trap: stops the server, then removes the work folder
    [[ -n $server ]] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/www"
head -c $((mib * 1024 * 1024)) /dev/urandom >"$work/www/data"
cat "$work/www/data" >/dev/null
cat >"$work/lighttpd.conf" <<CONF
server.document-root = "$work/www"
server.systemd-socket-activation = "enable"
server.errorlog = "$work/lighttpd.log"
CONF

# lighttpd takes over a socket bound here to port 0, so no fixed port is ever used.
python3 - "$work" <<'PY' &
import os, socket, sys
work = sys.argv[1]
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(64)
with open(work + "/port", "w") as out:
    out.write(str(listener.getsockname()[1]))
os.dup2(listener.fileno(), 3)
os.set_inheritable(3, True)
os.environ["LISTEN_FDS"] = "1"
os.environ["LISTEN_PID"] = str(os.getpid())
os.execv("/usr/sbin/lighttpd", ["lighttpd", "-D", "-f", work + "/lighttpd.conf"])
PY
server=$!
for _ in $(seq 100); do [[ -s $work/port ]] && break; sleep 0.05; done
url="http://127.0.0.1:$(cat "$work/port")/data"
size=$((mib * 1024 * 1024))

curl -s -o /dev/null "$url" # warm-up
theirs=$(seconds "$work/out" curl -s -o /dev/null -w '%{size_download}\n' "$url")
[[ $(cat "$work/out") == "$size" ]] || { echo "curl received $(cat "$work/out") bytes" >&2; exit 1; }
ours=$(seconds "$work/out" "$tool" "$url")
[[ $(cat "$work/out") == "$size" ]] || { echo "DownloadURL received $(cat "$work/out") bytes" >&2; exit 1; }
awk -v o="$ours" -v t="$theirs" -v m="$mib" 'BEGIN {
    printf "DownloadURL %.2f s (%.0f MiB/s), curl %.2f s (%.0f MiB/s), ratio ours/curl %.2f\n",
        o, m / o, t, m / t, o / t }'
