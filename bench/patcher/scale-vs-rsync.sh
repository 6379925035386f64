#!/usr/bin/env bash
# A game at a real size: FILES small loose files (default 100,000) replaced by stored patches and
# as many new files added to an archive, patched by the updater. Against it, rsync -a of the same
# new loose files into a copy of the old game. The updater runs on the machine as it is, with the
# processes it has, and again alone in a PID namespace (unshare --pid --fork --mount-proc), where
# the process list holds a handful: a check that read the list once per file would make the
# first far slower than the second. Prints the ratios updater/rsync and machine/namespace (median
# and spread over PAIRS pairs, default 3), the peaks, the machine's process count, and how often
# one updater run of each kind read the process list (its opens of /proc, counted by strace).
# Every loose file is checked against its sha1 after every run, and every archived one, read back
# by drqtool (a process a file: minutes), after the first run.
#   bench/patcher/scale-vs-rsync.sh [build folder] [files]
set -euo pipefail
source "$(dirname "$0")/../timing.sh"
build=$(cd "${1:-$root/build/release}" && pwd)
files=${2:-100000}
pairs=${PAIRS:-3}
key=$build/keys/archive.pem
source "$root/bench/patcher/patch_game.sh"
for tool in rsync strace unshare sha1sum; do
    command -v "$tool" >/dev/null || { echo "install the tool $tool" >&2; exit 1; }
done
patch_game_home

src=$work/src new=$work/new pristine=$work/pristine
mkdir -p "$src/ptc" "$new" "$pristine"
patch_game_tables "$src"
patch_game_old "$pristine" "$src"
# Old and new loose files (the new ones longer, so rsync's quick check sees every one changed),
# new archived files, a stored patch for each, the lists, and the sha1 of every result.
python3 - "$src" "$new" "$pristine" "$files" "$root/tools/ptc" <<'EOF'
import hashlib, os, sys
src, new, pristine, count = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
sys.path.insert(0, sys.argv[5])
import ptcformat
patch_list, hd_list, archive_list = [], [], []
loose_sums, archived_sums = [], []
def stored(name, data):
    with open(f"{src}/ptc/{name}", "wb") as f:
        f.write(ptcformat.header(ptcformat.STORED, b"", len(data)) + data)
    archive_list.append(f"{name}={src}/ptc/{name}")
for i in range(count):
    folder = "d%03d" % (i // 1000)
    loose = f"Loose\\{folder}\\f{i:06d}.txt"
    for root in (pristine, new):
        os.makedirs(f"{root}/Loose/{folder}", exist_ok=True)
    with open(f"{pristine}/Loose/{folder}/f{i:06d}.txt", "wb") as f:
        f.write(b"old file %d\n" % i * 8)
    data = b"new file %d of 2.0.1\n" % i * 8
    with open(f"{new}/Loose/{folder}/f{i:06d}.txt", "wb") as f:
        f.write(data)
    stored(f"l{i:06d}.ptc", data)
    patch_list.append(f"{loose};l{i:06d}.ptc;enUS")
    hd_list.append(f"{loose};enUS")
    loose_sums.append(f"{hashlib.sha1(data).hexdigest()}  Loose/{folder}/f{i:06d}.txt")
    archived = f"Archived\\{folder}\\a{i:06d}.txt"
    data = b"archived file %d, new in 2.0.1\n" % i * 4
    stored(f"a{i:06d}.ptc", data)
    patch_list.append(f"{archived};a{i:06d}.ptc;base")
    archived_sums.append(f"{hashlib.sha1(data).hexdigest()}  {archived}")
def lines(path, items, crlf=True):
    with open(path, "w", newline="") as f:
        f.write("".join(item + ("\r\n" if crlf else "\n") for item in items))
lines(f"{src}/patch.lst", patch_list)
lines(f"{src}/hdfiles.lst", hd_list)
lines(f"{src}/archive.list", archive_list, False)
lines(f"{src}/loose.sha1", loose_sums, False)
lines(f"{src}/archived.sha1", sorted(archived_sums), False)
EOF
patch_game_archive "$pristine" "$src" "$src/archive.list"
rm -rf "$src/ptc"
echo "game: $files loose files replaced, $files archived files added; patch archive $(du -sh "$pristine/orh-patch.DRQ" | cut -f1)"

differs() { echo "differs: $*" >&2; touch "$work/differs"; }
check_loose() {
    (cd "$1" && sha1sum --quiet -c "$src/loose.sha1" >"$work/loose.check" 2>&1) ||
        { tail -3 "$work/loose.check" >&2; differs "loose files of $1"; }
}
check_archived() { # every archived result read back by drqtool, eight at a time
    "$drqtool" list "$1/Data/patch.DRQ" | cut -f1 | grep '^Archived\\' |
        xargs -d '\n' -P 8 -n 500 bash -c 'archive=$1; shift; for name; do
            printf "%s  %s\n" "$("$0" cat "$archive" "$name" | sha1sum | cut -c1-40)" "$name"; done' \
            "$drqtool" "$1/Data/patch.DRQ" | sort >"$work/archived.got"
    cmp -s "$work/archived.got" "$src/archived.sha1" || differs "archived files of $1"
}
fresh_game() { rm -rf "$work/game" && cp -a "$pristine" "$work/game" && sync; }
here() {
    fresh_game
    patch_game_run "$work/game" || differs "the updater's exit status"
    check_loose "$work/game"
    [[ -e $work/checked ]] || { check_archived "$work/game"; touch "$work/checked"; }
}
alone() {
    fresh_game
    patch_game_run "$work/game" unshare --pid --fork --mount-proc || differs "the updater's exit status"
    check_loose "$work/game"
    [[ -e $work/checked ]] || { check_archived "$work/game"; touch "$work/checked"; }
}
copy() {
    fresh_game
    wall_and_peak rsync -a "$new/" "$work/game/"
    check_loose "$work/game"
}
# One more run of each kind, under strace: how often the process list was read (opendir of /proc).
list_reads() {
    fresh_game
    (cd "$work" && "$@" strace -f -qq -e trace=openat -e signal=none -o "$work/strace.log" "$updater" \
        --path="$work/game/orh-patch.DRQ" --errors="$work/messages.log" >/dev/null) || differs "the updater under strace"
    grep -c '"/proc", O_RDONLY|O_NONBLOCK|O_CLOEXEC|O_DIRECTORY' "$work/strace.log" || true
    rm -f "$work/strace.log"
}

processes() { ls /proc | grep -c '^[0-9]'; }
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg); processes on the machine: $(processes)"
against_rsync=$(paired_ratios "$pairs" here copy)
against_alone=$(paired_ratios "$pairs" here alone)
reads_here=$(list_reads)
reads_alone=$(list_reads unshare --pid --fork --mount-proc)
[[ ! -e $work/differs ]] || { echo "a result differs from what the patch should give" >&2; exit 1; }
print_pairs "updater : rsync -a, $files loose + $files archived files" "$pairs" "$against_rsync"
print_pairs "updater on the machine : updater in a PID namespace" "$pairs" "$against_alone"
echo "process list read per run: $reads_here on the machine, $reads_alone in the PID namespace"
echo "every loose file exact after every run, every archived file exact after the first run"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg); processes on the machine: $(processes)"
