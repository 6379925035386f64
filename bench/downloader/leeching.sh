# Sourced first by the peer-to-peer scripts of bench/downloader/ (their arguments: [build folder]):
# runs the script again inside the namespace runner (a loopback and ports of its own) unless it
# is there, then sources bench/timing.sh (work: a folder under TMPDIR, removed on exit) and
# tests/downloader/support/p2p_fixtures.sh, and installs downloadrun from the build. Defines
# timing one leecher or seeder run (from its first block received, its peak RSS, its
# /proc/PID/io), the leechers compared, and the summary of their figures.
here=$(cd "$(dirname "$0")" && pwd)
if [[ -z ${VELMORAN_BENCH_NETNS:-} ]]; then
    VELMORAN_BENCH_NETNS=1 VELMORAN_NETNS_SECONDS=${VELMORAN_NETNS_SECONDS:-5400} \
        exec "$here/../../tests/downloader/support/netns-run" bash ${BENCH_TRACE:+-x} "$here/$(basename "$0")" "$@"
fi
source "$here/../timing.sh"
support=$root/tests/downloader/support
source "$support/p2p_fixtures.sh"
trap 'stop_started; rm -rf "$work"' EXIT
build=${1:-$root/build/release}

[[ -x $build/tools/downloadrun/downloadrun ]] ||
    { echo "build the release configuration first: $build/tools/downloadrun" >&2; exit 1; }
for tool in aria2c mktorrent opentracker ss pgrep /usr/bin/python3; do
    command -v "$tool" >/dev/null || { echo "$tool is needed (deps/downloader.list)" >&2; exit 1; }
done
/usr/bin/python3 -c 'import libtorrent' || { echo "python3-libtorrent is needed (deps/downloader.list)" >&2; exit 1; }
install_downloadrun "$build/tools/downloadrun/downloadrun"

# One file of that many MiB of random bytes, work/source/data.bin, its metainfo file in 1 MiB
# pieces (metainfo) and opentracker serving it; sets bytes (the size) and metainfo. With a count,
# also that many seeder folders work/seedN holding the file (hard links: one copy on disk).
make_download() { # MiB, random seed, [seeder folders]
    local s
    choose_tracker_port
    bytes=$(($1 * 1024 * 1024))
    random_file "$work/source/data.bin" "$bytes" "$2"
    metainfo=$work/data.tor
    mktorrent -l 20 -a "$announce" -o "$metainfo" "$work/source/data.bin" >/dev/null
    start_tracker "$metainfo" || { echo "opentracker did not start" >&2; exit 1; }
    for ((s = 0; s < ${3:-0}; ++s)); do
        mkdir -p "$work/seed$s"
        ln -f "$work/source/data.bin" "$work/seed$s/data.bin"
    done
}

# The libtorrent peer ends when its input closes: it reads from this (a process of pids).
keep_input_open() {
    mkfifo "$work/keep-open"
    sleep 86400 >"$work/keep-open" &
    pids+=("$!")
    exec {keep_open}<"$work/keep-open"
}

# The tracker's count of complete peers of the download; with a count, waits (bounded) until it
# is at least that. A libtorrent leecher leaves without telling the tracker, so it stays counted:
# callers take the count before starting seeders and wait for it plus their number.
tracker_seeders() { # metainfo, [count]
    /usr/bin/python3 - "$announce" "$(info_hash "$1")" "${2:--1}" <<'PY'
import sys, time, urllib.parse, urllib.request
url, info_hash, count = sys.argv[1].replace("/announce", "/scrape"), bytes.fromhex(sys.argv[2]), int(sys.argv[3])
# Bounded at about 5 minutes: a loaded machine makes aria2c's start-up check of its files slow.
for _ in range(3000):
    # Every byte percent-encoded: the tracker reads no "+" as a space.
    body = urllib.request.urlopen(url + "?info_hash=" + urllib.parse.quote(info_hash, safe=""), timeout=5).read()
    # The bencoded answer holds "8:completei<N>e" for the download.
    at = body.find(b"8:completei")
    complete = int(body[at + 11:body.index(b"e", at + 11)]) if at >= 0 else 0
    if count < 0:
        print(complete)
        sys.exit(0)
    if complete >= count:
        sys.exit(0)
    time.sleep(0.1)
sys.exit(1)
PY
}

# For the benchmarks: runs a program that ends by itself, in a folder of its own, under
# /usr/bin/time, and looks at it every 10 ms: when its sockets have first received a whole block
# (16 KiB: the handshake, bitfield and the rest before it are under 1 KiB), and its /proc/PID/io
# (the last look before it ended). Leaves in the folder: "start", "first" and "end" (epoch
# seconds), "time" ("%M": peak RSS in KiB), "io", "out" and "run.err" (its standard error, where
# downloadrun writes its status lines); its input is the caller's. Returns the program's status.
timed_run() { # folder, command...
  local folder=$1 wrapper child="" i status=0
  shift
  mkdir -p "$folder"
  rm -f "$folder"/{start,first,end,time,io}
  date +%s.%N >"$folder/start"
  (cd "$folder" && exec /usr/bin/time -f "%M" -o "$folder/time" "$@" >"$folder/out" 2>"$folder/run.err") <&0 &
  wrapper=$!
  for ((i = 0; i < 500; i++)); do
    child=$(pgrep -P "$wrapper" | head -n 1)
    [[ -z $child ]] || break
    sleep 0.01
  done
  [[ -n $child ]] && watch_program "$child" "$folder" &
  local watcher=$!
  wait "$wrapper" || status=$?
  date +%s.%N >"$folder/end"
  wait "$watcher" 2>/dev/null
  return "$status"
}
watch_program() { # pid, folder
  local pid=$1 folder=$2 first=""
  while [[ -e /proc/$pid ]]; do
    cat "/proc/$pid/io" >"$folder/io.next" 2>/dev/null && [[ -s $folder/io.next ]] && mv "$folder/io.next" "$folder/io"
    if [[ -z $first ]] && ss -tinpH 2>/dev/null | awk -v me="pid=$pid," '
        /^[^ \t]/ { mine = index($0, me) > 0; next }
        mine && match($0, /bytes_received:[0-9]+/) { sum += substr($0, RSTART + 15, RLENGTH - 15) }
        END { exit !(sum >= 16384) }'; then
      first=$(date +%s.%N)
      echo "$first" >"$folder/first"
    fi
    sleep 0.01
  done
}
# "seconds-from-first-block peak-KiB seconds-from-start" of a timed_run folder.
timed_figures() { # folder
  awk -v s="$(cat "$1/start")" -v f="$(cat "$1/first" 2>/dev/null || echo -1)" -v e="$(cat "$1/end")" \
    -v k="$(tail -n 1 "$1/time")" 'BEGIN { printf "%.3f %d %.3f\n", (f < 0 ? -1 : e - f), k, e - s }'
}
# A field of the program's last /proc/PID/io (write_bytes, wchar, ...).
io_field() { # folder, field
  awk -v f="$2:" '$1 == f { print $2 }' "$1/io"
}

leech_with() { # ours|aria|lt, run folder, metainfo, [more downloadrun options...]: one leecher into FOLDER/copy
    local tool=$1 folder=$2 metainfo=$3 status=0
    case $tool in
    ours) timed_run "$folder" "$downloadrun" "$metainfo" "$folder/copy" "${@:4}" || status=$? ;;
    aria)
        timed_run "$folder" aria2c "${aria2_common[@]}" --listen-port="$(free_port)" --seed-time=0 \
            --dir="$folder/copy" "$metainfo" || status=$?
        ;;
    lt)
        timed_run "$folder" /usr/bin/python3 "$support/libtorrent_peer.py" leech "$metainfo" "$folder/copy" \
            --exit-when-done <&"$keep_open" || status=$?
        ;;
    esac
    if ((status != 0)); then
        echo "$tool: the leecher exited $status; the end of its output:" >&2
        tail -n 5 "$folder/run.err" "$folder/out" >&2
        return 1
    fi
}

# The awk functions median(values, count) and spread(values, count) ("lowest-highest").
awk_medians='
    function median(v, n,   i, j, t, w) {
        for (i = 1; i <= n; ++i) w[i] = v[i]
        for (i = 2; i <= n; ++i) for (j = i; j > 1 && w[j - 1] > w[j]; --j) { t = w[j]; w[j] = w[j - 1]; w[j - 1] = t }
        return n % 2 ? w[(n + 1) / 2] : (w[n / 2] + w[n / 2 + 1]) / 2
    }
    function spread(v, n,   i, lo, hi) {
        lo = hi = v[1]
        for (i = 2; i <= n; ++i) { if (v[i] < lo) lo = v[i]; if (v[i] > hi) hi = v[i] }
        return sprintf("%.2f-%.2f", lo, hi)
    }'

# Figures, one line per run: "GROUP ROUND TOOL from-first-block peak-KiB from-start" (a time of
# -1: none measured, left out of the ratios). Prints each
# group's medians and each round's ratios ours/theirs (median and spread), and ours against a
# floor of seconds for the group, given as "GROUP=SECONDS ...", with the goal given.
# A GROUP may carry its own goal and the floor's ratio to the ceiling: GROUP=CEILING:GOAL:FLOOR.
summarize_runs() { # figures file, goal ratio against the ceiling (0: none), GROUP=CEILING[:GOAL:FLOOR]...
    awk -v goal="$2" -v floors="${*:3}" "$awk_medians"'
        BEGIN {
            name["ours"] = "downloadrun"; name["aria"] = "aria2c"; name["lt"] = "libtorrent"
            n = split(floors, f, " ")
            for (i = 1; i <= n; ++i) {
                split(f[i], kv, "="); split(kv[2], parts, ":")
                floor[kv[1]] = parts[1]; goalOf[kv[1]] = (2 in parts) ? parts[2] : goal
                if (3 in parts) paceFloor[kv[1]] = parts[3]
            }
        }
        {
            if (!($1 in seen)) { seen[$1] = 1; groups[++ng] = $1 }
            key = $1 SUBSEP $3
            if (!(key in count)) tools[$1, ++nt[$1]] = $3
            c = ++count[key]; first[key, c] = $4; total[key, c] = $6
            if ($5 > peak[key]) peak[key] = $5
            at[$1, $2, $3] = $4
            if ($2 + 1 > rounds[$1]) rounds[$1] = $2 + 1
        }
        END {
            for (g = 1; g <= ng; ++g) {
                G = groups[g]
                printf "%s (%d rounds)\n", G, rounds[G]
                for (t = 1; t <= nt[G]; ++t) {
                    T = tools[G, t]; key = G SUBSEP T; split("", a); split("", b)
                    for (c = 1; c <= count[key]; ++c) { a[c] = first[key, c]; b[c] = total[key, c] }
                    printf "  %-12s median %8.3f s from the first block (spread %s), %8.3f s from its start; peak %.1f MiB\n",
                        name[T], median(a, count[key]), spread(a, count[key]), median(b, count[key]), peak[key] / 1024
                }
                for (t = 1; t <= nt[G]; ++t) {
                    T = tools[G, t]
                    if (T == "ours") continue
                    split("", r); m = 0
                    for (R = 0; R < rounds[G]; ++R)
                        if ((G, R, "ours") in at && (G, R, T) in at && at[G, R, "ours"] > 0 && at[G, R, T] > 0) r[++m] = at[G, R, "ours"] / at[G, R, T]
                    if (m) printf "  ratio downloadrun/%s median %.2f (spread %s over %d rounds)\n", name[T], median(r, m), spread(r, m), m
                }
                printf "  peak memory:"
                for (t = 1; t <= nt[G]; ++t) printf "%s %s %.1f MiB", (t > 1 ? "," : ""), name[tools[G, t]], peak[G SUBSEP tools[G, t]] / 1024
                printf "\n"
                if (G in floor) {
                    split("", r); m = 0
                    for (R = 0; R < rounds[G]; ++R) if ((G, R, "ours") in at && at[G, R, "ours"] > 0) r[++m] = at[G, R, "ours"] / floor[G]
                    printf "  the ceiling: %.3f s; downloadrun/ceiling median %.2f (spread %s)", floor[G], median(r, m), spread(r, m)
                    if (goalOf[G] > 0) printf "; goal within %.2f x: %s", goalOf[G], (median(r, m) <= goalOf[G] ? "met" : "missed")
                    printf "\n"
                    if (G in paceFloor)
                        printf "  the floor (receive_pace_floor.py): %.2f x the ceiling; downloadrun/floor %.2f; the goal %s the floor\n",
                            paceFloor[G], median(r, m) / paceFloor[G], (goalOf[G] < paceFloor[G] ? "lies below" : "is at or above")
                }
            }
        }' "$1"
}
