#!/usr/bin/env bash
# Builds a tree of FOLDERS folders (default 1000) holding FILES files each (default 100), registers
# every file as replaced with conflict_register (which takes the names from a list written with the
# tree, as an install takes them from its file list, and probes each one once: kind, link, whether
# it can be written) and lists the same files with find -type f -writable, and prints the time ratio
# (ours / find; median and spread over PAIRS pairs, default 5), the peak memory per model object,
# from /usr/bin/time -v against a run over an empty folder, and the system calls per existing file
# of each side, counted by strace -c -f over one more run (listing the tree included). Beside them
# the same figures of register_floor (built next to conflict_register): the probes alone, with
# nothing of the model, which is as near to find as the registration can come.
#   bench/engine/register-vs-find.sh [path to conflict_register] [folders] [files]
set -euo pipefail
source "$(dirname "$0")/../timing.sh"
tool=${1:-$root/build/release/bench/engine/conflict_register}
folders=${2:-1000}
files=${3:-100}
[[ -x $tool ]] || { echo "build conflict_register first (bash scripts/test.sh builds it): $tool" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "install the package time for /usr/bin/time" >&2; exit 1; }
command -v strace >/dev/null || { echo "install the package strace" >&2; exit 1; }

python3 - "$work/G" "$folders" "$files" "$work/list" <<'PY'
import os, sys
root, folders, files = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
with open(sys.argv[4], "w") as names:
    for folder in range(folders):
        path = os.path.join(root, "d%04d" % folder)
        os.makedirs(path)
        for i in range(files):
            name = "file%03d.dat" % i
            with open(os.path.join(path, name), "w") as f:
                f.write("x")
            names.write("d%04d/%s\n" % (folder, name))
PY
mkdir "$work/empty"
: >"$work/empty.list"

peak_kb() { /usr/bin/time -v -o "$work/.mem" "$@" >/dev/null; awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/.mem"; }

floor=$(dirname "$tool")/register_floor
[[ -x $floor ]] || { echo "build register_floor first: $floor" >&2; exit 1; }
pairs=${PAIRS:-5}
ours() { wall_and_peak "$tool" "$work/G" "$work/list"; }
theirs() { wall_and_peak find "$work/G" -type f -writable; }
floors() { wall_and_peak "$floor" "$work/G"; }
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
line=$(paired_ratios "$pairs" ours theirs)
floor_line=$(paired_ratios "$pairs" floors theirs)
over_floor=$(paired_ratios "$pairs" ours floors)
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
"$tool" "$work/G" "$work/list" >"$work/ours.out"
read -r registered objects <"$work/ours.out"
found=$(find "$work/G" -type f -writable | wc -l)
[[ $registered == "$found" ]] || { echo "registered $registered files, find listed $found" >&2; exit 1; }

full=$(peak_kb "$tool" "$work/G" "$work/list")
base=$(peak_kb "$tool" "$work/empty" "$work/empty.list")

print_pairs "ConflictManager::AddFile x $registered : find -type f -writable" "$pairs" "$line"
print_pairs "the probes' floor (register_floor) : find -type f -writable" "$pairs" "$floor_line"
print_pairs "ConflictManager::AddFile : the probes' floor" "$pairs" "$over_floor"
awk -v f="$full" -v b="$base" -v n="$objects" \
    'BEGIN { printf "peak memory: %d KiB, %.0f bytes per model object (%d objects)\n", f, (f - b) * 1024 / n, n }'

calls_per_file() { # label, files, command...: the system calls of one run per file, the most made first
    local label=$1 count=$2
    shift 2
    strace -f -c -o "$work/.strace" "$@" >/dev/null
    awk -v n="$count" -v label="$label" '
        $NF == "total" { total = $4 }
        $1 ~ /^[0-9.]+$/ && NF >= 5 && $NF != "total" { calls[$NF] = $4 }
        END {
            line = sprintf("%s: %.2f system calls per existing file (", label, total / n)
            k = 0
            for (c in calls) order[++k] = c
            for (i = 1; i <= k; ++i) for (j = i; j > 1 && calls[order[j - 1]] < calls[order[j]]; --j) { t = order[j]; order[j] = order[j - 1]; order[j - 1] = t }
            for (i = 1; i <= k && i <= 5; ++i) line = line sprintf("%s%s %.2f", i > 1 ? ", " : "", order[i], calls[order[i]] / n)
            print line ")"
        }' "$work/.strace"
}
calls_per_file "conflict_register" "$registered" "$tool" "$work/G" "$work/list"
calls_per_file "find -type f -writable" "$registered" find "$work/G" -type f -writable
calls_per_file "register_floor" "$registered" "$floor" "$work/G"
