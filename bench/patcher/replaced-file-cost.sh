#!/usr/bin/env bash
# What each replaced loose file costs the updater in memory: a game whose COUNT loose files
# (default 20,000) are each replaced by a stored patch, against the plain game (the same game
# without them), both with one new archived file for the base channel. RUNS runs of each
# (default 3), alternating; prints every run's peak resident size (from wait4, as /usr/bin/time
# reads it), the medians, and the medians' difference per replaced file, with the machine's load.
# Every loose file is checked against its sha1 after every run. HEAPTRACK=FILE also runs the large
# game once under heaptrack, its data written to FILE (heaptrack_print reads it).
#   bench/patcher/replaced-file-cost.sh [build folder] [replaced files]
#   RUNS=3  HEAPTRACK=
set -euo pipefail
source "$(dirname "$0")/../timing.sh"
build=${1:-$root/build/release}
count=${2:-20000}
runs=${RUNS:-3}
source "$root/bench/patcher/patch_game.sh"
patch_game_home

# One game of COUNT replaced loose files into FOLDER: FOLDER/pristine and FOLDER/src.
make_game() {
    local count=$1 folder=$2
    local src=$folder/src pristine=$folder/pristine
    mkdir -p "$src/ptc" "$pristine"
    patch_game_tables "$src"
    patch_game_old "$pristine" "$src"
    python3 - "$src" "$pristine" "$count" "$root/tools/ptc" <<'PYTHON'
import hashlib, os, sys
src, pristine, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
sys.path.insert(0, sys.argv[4])
import ptcformat
def stored(name, data):
    with open(f"{src}/ptc/{name}", "wb") as f:
        f.write(ptcformat.header(ptcformat.STORED, b"", len(data)) + data)
    return f"{name}={src}/ptc/{name}"
archive = [stored("new.ptc", b"a file new in 2.0.1\n")]
patch, hd, sums = ["Interface\\new.txt;new.ptc;base"], [], []
for i in range(count):
    folder, leaf = "d%03d" % (i // 1000), f"f{i:06d}.txt"
    os.makedirs(f"{pristine}/Loose/{folder}", exist_ok=True)
    with open(f"{pristine}/Loose/{folder}/{leaf}", "wb") as f:
        f.write(b"old file %d\n" % i * 8)
    data = b"new file %d of 2.0.1\n" % i * 8
    archive.append(stored(f"l{i:06d}.ptc", data))
    patch.append(f"Loose\\{folder}\\{leaf};l{i:06d}.ptc;enUS")
    hd.append(f"Loose\\{folder}\\{leaf};enUS")
    sums.append(f"{hashlib.sha1(data).hexdigest()}  Loose/{folder}/{leaf}")
def lines(path, items, end):
    with open(path, "w", newline="") as f:
        f.write("".join(item + end for item in items))
lines(f"{src}/patch.lst", patch, "\r\n")
lines(f"{src}/hdfiles.lst", hd, "\r\n")
lines(f"{src}/archive.list", archive, "\n")
lines(f"{src}/loose.sha1", sums, "\n")
PYTHON
    patch_game_archive "$pristine" "$src" "$src/archive.list"
    rm -rf "$src/ptc"
}

make_game 0 "$work/plain"
make_game "$count" "$work/replaced"
one_run() { # folder: prints the peak in KiB
    rm -rf "$work/game" && cp -a "$1/pristine" "$work/game"
    local wall peak
    read -r wall peak < <(patch_game_run "$work/game")
    if [[ -s $1/src/loose.sha1 ]]; then
        (cd "$work/game" && sha1sum --quiet -c "$1/src/loose.sha1" >/dev/null) || { echo "the loose files of $1 differ" >&2; exit 1; }
    fi
    echo "$peak"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
load() { cut -d' ' -f1-3 /proc/loadavg; }
echo "load before: $(load)"
plain=() replaced=()
for ((i = 0; i < runs; ++i)); do
    if ((i % 2 == 0)); then
        plain+=("$(one_run "$work/plain")") replaced+=("$(one_run "$work/replaced")")
    else
        replaced+=("$(one_run "$work/replaced")") plain+=("$(one_run "$work/plain")")
    fi
done
p=$(printf '%s\n' "${plain[@]}" | median)
r=$(printf '%s\n' "${replaced[@]}" | median)
echo "peaks of the plain game (KiB): ${plain[*]}"
echo "peaks with $count replaced loose files (KiB): ${replaced[*]}"
awk -v p="$p" -v r="$r" -v n="$count" 'BEGIN {
    printf "median peak resident: %d KiB with %d replaced loose files against %d KiB plain, %.0f bytes per replaced file\n",
        r, n, p, (r - p) * 1024 / n }'
echo "load after: $(load)"
if [[ -n ${HEAPTRACK:-} ]]; then
    rm -rf "$work/game" && cp -a "$work/replaced/pristine" "$work/game"
    (cd "$work" && heaptrack -o "$HEAPTRACK" "$updater" --path="$work/game/orh-patch.DRQ" --errors="$work/messages.log" >/dev/null)
fi
