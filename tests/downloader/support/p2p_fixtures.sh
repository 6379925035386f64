# Sourced by tests/downloader/e2e/p2p_interop.sh and the scripts of bench/downloader/: the
# outside peers (aria2c, libtorrent), opentracker with a whitelist, downloadrun's copy, and the
# checks they share. The sourcing script sets work (its temporary folder) and support (this
# folder) first, and calls stop_started on exit: every program started here is added to pids and
# is stopped by its process id. Meant to run inside the namespace runner (netns-run), where the
# ports are the run's own.

pids=()
stop_started() { # every program started here, by process id (also from an exit trap under set -e)
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
stop_pid() { kill "$1" 2>/dev/null; wait "$1" 2>/dev/null || true; }
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { # port: true once something accepts there (the bound only ends a hang)
  local i
  for ((i = 0; i < 300; i++)); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
random_file() { # path, bytes, seed
  mkdir -p "$(dirname "$1")"
  # In pieces of 64 MiB: one randbytes call takes under 256 MiB.
  /usr/bin/python3 -c '
import random, sys
left, generator = int(sys.argv[1]), random.Random(int(sys.argv[2]))
while left > 0:
    sys.stdout.buffer.write(generator.randbytes(min(left, 1 << 26)))
    left -= 1 << 26' "$2" "$3" >"$1"
}
info_hash() { aria2c -S "$1" | sed -n 's/^Info Hash: \([0-9a-f]\{40\}\)$/\1/p'; }
same_tree() { # source, copy: every file's sha1sum equal, and the same file names
  (cd "$1" && find . -type f | sort | xargs -d '\n' sha1sum) >"$work/a.sums"
  (cd "$2" && find . -type f | sort | xargs -d '\n' sha1sum) >"$work/b.sums"
  cmp -s "$work/a.sums" "$work/b.sums"
}

# opentracker on loopback, serving only the downloads whose metainfo files are named; sets
# tracker (its process id), tracker_port and announce. The metainfo files may be made after the
# port is chosen (tracker_port and announce are set by choose_tracker_port), as long as they exist
# when this runs.
choose_tracker_port() {
  tracker_port=$(free_port)
  announce=http://127.0.0.1:$tracker_port/announce
}
start_tracker() { # metainfo...
  local metainfo
  for metainfo in "$@"; do info_hash "$metainfo"; done >"$work/whitelist"
  # opentracker drops to its own user and reads its whitelist from the work folder.
  chmod 755 "$work"
  chmod 644 "$work/whitelist"
  opentracker -i 127.0.0.1 -p "$tracker_port" -P "$(free_port)" -d "$work" -w whitelist -u _opentracker \
    >"$work/opentracker.log" 2>&1 &
  tracker=$!
  pids+=("$tracker")
  wait_port "$tracker_port"
}

aria2_common=(--quiet=true --enable-dht=false --enable-dht6=false --bt-enable-lpd=false --enable-peer-exchange=false
  --bt-require-crypto=false --bt-min-crypto-level=plain --file-allocation=none --bt-tracker-connect-timeout=2)
aria2_seed() { # metainfo, folder, log, [more aria2c options...]: starts a seeder, its pid in $REPLY
  aria2c "${aria2_common[@]}" --listen-port="$(free_port)" --seed-ratio=0.0 --seed-time=600 --check-integrity=true \
    --dir="$2" "${@:4}" "$1" >"$3" 2>&1 &
  REPLY=$!
  pids+=("$REPLY")
}
libtorrent_peer() { # mode, metainfo, folder, log, [more options...]: its pid in $REPLY
  /usr/bin/python3 "$support/libtorrent_peer.py" "$1" "$2" "$3" "${@:5}" < <(sleep 900) >"$4" 2>&1 &
  REPLY=$!
  pids+=("$REPLY")
}

# A copy of downloadrun, so that its logs ("Logs/" beside the program's folder) are this run's;
# sets downloadrun and downloader_log.
install_downloadrun() { # the built tool
  mkdir -p "$work/bin/downloadrun"
  cp "$1" "$work/bin/downloadrun/downloadrun"
  downloadrun=$work/bin/downloadrun/downloadrun
  downloader_log=$work/bin/Logs/Downloader.log
}
# Waits until the run's status lines (run.err in the run folder) show at least the percent, then
# sends the signal; false if the run ended first or the bound (120 s unless given) passed.
signal_at() { # pid, run folder, percent, signal, [seconds]
  local i
  for ((i = 0; i < ${5:-120} * 10; i++)); do
    if awk -v p="$3" '$1 == "state" && $3 + 0 >= p { found = 1 } END { exit !found }' "$2/run.err" 2>/dev/null; then
      kill -s "$4" "$1"
      return 0
    fi
    kill -0 "$1" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
