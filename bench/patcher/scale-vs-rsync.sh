#!/usr/bin/env bash
# A game at a real size: LOOSE small loose files (default 100,000) replaced by stored patches and
# ARCHIVED new files (default as many) added to an archive, patched by the updater. Against it, in
# one run, PAIRS pairs each (default 3):
# - rsync -a of the same new loose files into a copy of the old game;
# - the crash-safe floor (crash_safe_floor.c: for each loose file a temporary copy, the original
#   renamed aside, the new one renamed in; the archive's new bytes written once the same way; one
#   sync; the originals deleted), the least a patch that survives a crash at any point must do.
# Prints the ratios (median and spread), the medians, the peaks, the peak resident size per
# operation (LOOSE + ARCHIVED file operations) and per operation above a game a tenth the size,
# and the machine's load before and after each comparison.
# FS picks the file system the games live on: tmpfs (a tmpfs mounted for the run), ext4 (an ext4
# image made with mkfs.ext4 in a file, loop-mounted with nodiscard, so a freed block never waits
# for the disk), or none (default: TMPDIR as it is). ALONE=1 also compares the updater on the
# machine against the updater alone in a PID namespace (unshare --pid --fork --mount-proc), where
# the process list holds a handful, and counts how often one run of each read the process list
# (its opens of /proc, by strace): a check that read the list once per file would show there.
# Every loose file is checked against its sha1 after every run; after the first run every archived
# name is checked in the archive's listing and SAMPLE of them (default 2,000; 0: all) read back by
# drqtool, a process a file.
#   bench/patcher/scale-vs-rsync.sh [build folder] [loose files] [archived files]
#   FS=tmpfs|ext4|none  PAIRS=3  ALONE=0|1  SAMPLE=2000
set -euo pipefail
source "$(dirname "$0")/../timing.sh"
build=${1:-$root/build/release}
loose=${2:-100000}
archived=${3:-$loose}
pairs=${PAIRS:-3}
source "$root/bench/patcher/patch_game.sh"
for tool in rsync strace unshare sha1sum cc; do
    command -v "$tool" >/dev/null || { echo "install the tool $tool" >&2; exit 1; }
done
((archived >= 1)) || { echo "at least one archived file: the base channel needs one" >&2; exit 1; }

# The file system the games live on, mounted below the work folder and unmounted on exit.
case ${FS:-none} in
none) ;;
tmpfs | ext4)
    ((EUID == 0)) || { echo "FS=$FS mounts a file system: run as root" >&2; exit 1; }
    mkdir "$work/fs"
    # Lazily: a program the run started may still hold it; its memory goes with the last.
    trap "umount -l '$work/fs' 2>/dev/null || true; rm -rf '$work'" EXIT
    if [[ $FS == tmpfs ]]; then
        mount -t tmpfs -o size=16g,mode=0755 tmpfs "$work/fs"
    else
        command -v mkfs.ext4 >/dev/null || { echo "install the package e2fsprogs" >&2; exit 1; }
        truncate -s 24g "$work/ext4.img"
        mkfs.ext4 -q -E nodiscard,lazy_itable_init=0,lazy_journal_init=0 -N 2000000 "$work/ext4.img"
        mount -o loop,nodiscard "$work/ext4.img" "$work/fs"
    fi
    work=$work/fs
    ;;
*) echo "FS is tmpfs, ext4 or none, not $FS" >&2; exit 1 ;;
esac
echo "file system: $(findmnt -n -o FSTYPE,OPTIONS -T "$work")"
cc -O2 -o "$work/.floor" "$root/bench/patcher/crash_safe_floor.c"
patch_game_home

# One game: LOOSE and ARCHIVED counts into FOLDER: FOLDER/pristine (the old game with its signed
# patch), FOLDER/new (the new loose files), FOLDER/src (the loose list, the archive's new bytes
# for the floor, the sha1 of every result).
make_game() {
    local count=$1 added=$2 folder=$3
    local src=$folder/src new=$folder/new pristine=$folder/pristine
    mkdir -p "$src/ptc" "$new" "$pristine"
    patch_game_tables "$src"
    patch_game_old "$pristine" "$src"
    # Old and new loose files (the new ones longer, so rsync's quick check sees every one changed),
    # new archived files, a stored patch for each, the lists, and the sha1 of every result.
    python3 - "$src" "$new" "$pristine" "$count" "$added" "$root/tools/ptc" <<'PYTHON'
import hashlib, os, sys
src, new, pristine, count, added = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
sys.path.insert(0, sys.argv[6])
import ptcformat
patch_list, hd_list, archive_list, floor_list = [], [], [], []
loose_sums, archived_sums = [], []
archive_bytes = open(f"{src}/archived.bin", "wb")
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
    floor_list.append(f"Loose/{folder}/f{i:06d}.txt")
    loose_sums.append(f"{hashlib.sha1(data).hexdigest()}  Loose/{folder}/f{i:06d}.txt")
for i in range(added):
    folder = "d%03d" % (i // 1000)
    archived = f"Archived\\{folder}\\a{i:06d}.txt"
    data = b"archived file %d, new in 2.0.1\n" % i * 4
    stored(f"a{i:06d}.ptc", data)
    archive_bytes.write(data)
    patch_list.append(f"{archived};a{i:06d}.ptc;base")
    archived_sums.append(f"{hashlib.sha1(data).hexdigest()}  {archived}")
def lines(path, items, crlf=True):
    with open(path, "w", newline="") as f:
        f.write("".join(item + ("\r\n" if crlf else "\n") for item in items))
lines(f"{src}/patch.lst", patch_list)
lines(f"{src}/hdfiles.lst", hd_list)
lines(f"{src}/archive.list", archive_list, False)
lines(f"{src}/floor.list", floor_list, False)
lines(f"{src}/loose.sha1", loose_sums, False)
lines(f"{src}/archived.sha1", sorted(archived_sums), False)
PYTHON
    patch_game_archive "$pristine" "$src" "$src/archive.list"
    rm -rf "$src/ptc"
}

differs() { echo "differs: $*" >&2; touch "$work/differs"; }
check_loose() { # game, the game's src folder
    (cd "$1" && sha1sum --quiet -c "$2/loose.sha1" >"$work/loose.check" 2>&1) ||
        { tail -3 "$work/loose.check" >&2; differs "loose files of $1"; }
}
check_archived() { # every archived name listed, and every one of SAMPLE (default 2,000) read back
    # by drqtool, eight at a time (a process a file: all 100,000 took over half an hour on a busy
    # machine; SAMPLE=0 reads every one)
    "$drqtool" list "$1/Data/patch.DRQ" | cut -f1 | grep '^Archived\\' | sort >"$work/archived.names"
    cut -c43- "$2/archived.sha1" | sort | cmp -s - "$work/archived.names" || differs "archived names of $1"
    local every=1 sample=${SAMPLE:-2000}
    ((sample > 0)) && every=$(((archived + sample - 1) / sample))
    awk -v k="$every" 'NR % k == 1 || k == 1' "$2/archived.sha1" >"$work/archived.want"
    cut -c43- "$work/archived.want" |
        xargs -d '\n' -P 8 -n 100 bash -c 'archive=$1; shift; for name; do
            printf "%s  %s\n" "$("$0" cat "$archive" "$name" | sha1sum | cut -c1-40)" "$name"; done' \
            "$drqtool" "$1/Data/patch.DRQ" | sort >"$work/archived.got"
    sort "$work/archived.want" | cmp -s - "$work/archived.got" || differs "archived files of $1"
}

at=$work/full
make_game "$loose" "$archived" "$at"
operations=$((loose + archived))
echo "game: $loose loose files replaced, $archived archived files added ($operations operations); patch archive $(du -sh "$at/pristine/orh-patch.DRQ" | cut -f1)"

fresh_game() { rm -rf "$work/game" && cp -a "$at/pristine" "$work/game" && sync; }
ours() {
    fresh_game
    patch_game_run "$work/game" "$@" || differs "the updater's exit status"
    check_loose "$work/game" "$at/src"
    [[ -e $at/checked ]] || { check_archived "$work/game" "$at/src"; touch "$at/checked"; }
}
alone() { ours unshare --pid --fork --mount-proc; }
copy() {
    fresh_game
    wall_and_peak rsync -a "$at/new/" "$work/game/"
    check_loose "$work/game" "$at/src"
}
floor() {
    fresh_game
    wall_and_peak "$work/.floor" "$work/game" "$at/new" "$at/src/floor.list" "$work/game/Data/patch.DRQ" "$at/src/archived.bin"
    check_loose "$work/game" "$at/src"
    cmp -s "$work/game/Data/patch.DRQ" "$at/src/archived.bin" || differs "the floor's archive bytes"
}
# One more run of each kind, under strace: how often the process list was read (opendir of /proc).
list_reads() {
    fresh_game
    (cd "$work" && "$@" strace -f -qq -e trace=openat -e signal=none -o "$work/strace.log" "$updater" \
        --path="$work/game/orh-patch.DRQ" --errors="$work/messages.log" >/dev/null) || differs "the updater under strace"
    grep -c '"/proc", O_RDONLY|O_NONBLOCK|O_CLOEXEC|O_DIRECTORY' "$work/strace.log" || true
    rm -f "$work/strace.log"
}

load() { cut -d' ' -f1-3 /proc/loadavg; }
processes() { ls /proc | grep -c '^[0-9]'; }
echo "load before: $(load); processes on the machine: $(processes)"
against_rsync=$(paired_ratios "$pairs" ours copy)
echo "load after the rsync pairs: $(load)"
against_floor=$(paired_ratios "$pairs" ours floor)
echo "load after the floor pairs: $(load)"
if [[ ${ALONE:-0} == 1 ]]; then
    against_alone=$(paired_ratios "$pairs" ours alone)
    reads_here=$(list_reads)
    reads_alone=$(list_reads unshare --pid --fork --mount-proc)
fi
# The peak's growth per operation: one run of a game a tenth the size.
rm -rf "$work/game"
small=$work/small
make_game $((loose / 10)) $((archived / 10 > 0 ? archived / 10 : 1)) "$small"
at=$small
touch "$small/checked"
ours >"$work/.small" # to its end, checks included, before the numbers are read
read -r _ small_peak <"$work/.small"
small_operations=$((loose / 10 + (archived / 10 > 0 ? archived / 10 : 1)))
[[ ! -e $work/differs ]] || { echo "a result differs from what the patch should give" >&2; exit 1; }
print_pairs "updater : rsync -a, $loose loose + $archived archived files" "$pairs" "$against_rsync"
print_pairs "updater : crash-safe floor" "$pairs" "$against_floor"
if [[ ${ALONE:-0} == 1 ]]; then
    print_pairs "updater on the machine : updater in a PID namespace" "$pairs" "$against_alone"
    echo "process list read per run: $reads_here on the machine, $reads_alone in the PID namespace"
fi
read -r _ _ _ _ _ peak _ <<<"$against_rsync"
awk -v p="$peak" -v n="$operations" -v sp="$small_peak" -v sn="$small_operations" 'BEGIN {
    printf "peak resident: %.1f MiB at %d operations, %.0f bytes per operation; %.1f MiB at %d: %.0f bytes per operation above it\n",
        p / 1024, n, p * 1024 / n, sp / 1024, sn, (p - sp) * 1024 / (n - sn) }'
echo "every loose file exact after every run; after the first, every archived name there and ${SAMPLE:-2000} (0: all) archived files exact"
echo "load after: $(load); processes on the machine: $(processes)"
