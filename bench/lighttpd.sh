# Sourced after timing.sh by the scripts that download from a real web server: start_lighttpd
# FOLDER serves that folder from lighttpd on 127.0.0.1 and sets base (its "http://..." root). The
# server listens on a port the system picked and is stopped by its pid when the script exits.
server=
stop_lighttpd() { # replaces timing.sh's trap: stops the server, then removes the work folder
    [[ -n $server ]] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
    rm -rf "$work"
}
trap stop_lighttpd EXIT

start_lighttpd() { # folder
    cat >"$work/lighttpd.conf" <<CONF
server.document-root = "$1"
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
    [[ -s $work/port ]] || { echo "lighttpd did not start" >&2; exit 1; }
    base="http://127.0.0.1:$(cat "$work/port")"
}
