#!/usr/bin/env bash
# Builds a tree of FOLDERS folders (default 1000) holding FILES files each (default 100), registers
# every file as replaced with conflict_register (which probes each one once: kind, link, whether it
# can be written) and lists the same files with find -type f -writable, and prints the time ratio
# (ours / find) and the peak memory per model object, from /usr/bin/time -v against a run over an
# empty folder. Each side keeps its best of ROUNDS rounds (default 3).
#   bench/engine/register-vs-find.sh [path to conflict_register] [folders] [files]
set -euo pipefail
source "$(dirname "$0")/../timing.sh"
tool=${1:-$root/build/release/bench/engine/conflict_register}
folders=${2:-1000}
files=${3:-100}
[[ -x $tool ]] || { echo "build conflict_register first (bash scripts/test.sh builds it): $tool" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "install the package time for /usr/bin/time" >&2; exit 1; }

python3 - "$work/G" "$folders" "$files" <<'PY'
import os, sys
root, folders, files = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for folder in range(folders):
    path = os.path.join(root, "d%04d" % folder)
    os.makedirs(path)
    for i in range(files):
        with open(os.path.join(path, "file%03d.dat" % i), "w") as f:
            f.write("x")
PY
mkdir "$work/empty"

peak_kb() { /usr/bin/time -v -o "$work/.mem" "$@" >/dev/null; awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/.mem"; }

rounds=${ROUNDS:-3}
ours="" theirs=""
for ((round = 0; round < rounds; ++round)); do
    ours=$(least "$(seconds "$work/ours.out" "$tool" "$work/G")" "$ours")
    theirs=$(least "$(seconds "$work/find.out" find "$work/G" -type f -writable)" "$theirs")
done
read -r registered objects <"$work/ours.out"
found=$(wc -l <"$work/find.out")
[[ $registered == "$found" ]] || { echo "registered $registered files, find listed $found" >&2; exit 1; }

full=$(peak_kb "$tool" "$work/G")
base=$(peak_kb "$tool" "$work/empty")

printf '%-36s %8.3f s\n' "ConflictManager::AddFile x $registered" "$ours" "find -type f -writable" "$theirs"
awk -v a="$ours" -v b="$theirs" -v n="$registered" 'BEGIN { printf "ratio register : find (%d files) = %.2f\n", n, a / b }'
awk -v f="$full" -v b="$base" -v n="$objects" \
    'BEGIN { printf "peak memory: %d KiB, %.0f bytes per model object (%d objects)\n", f, (f - b) * 1024 / n, n }'
