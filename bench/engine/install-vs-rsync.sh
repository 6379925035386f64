#!/usr/bin/env bash
# Builds a tree of FOLDERS folders (default 100) holding FILES files of 4 KiB each (default 50),
# then makes the same change twice, on two copies: conflict_install replaces every file and adds
# as many new ones through the conflict manager (creation, writes, resolution, removal), and
# rsync -a --delete brings the other copy to the same result from a prepared source tree. Prints
# the time ratio (ours / rsync; --ignore-times, since the sizes match and the copies may share modification times), each side the best of ROUNDS rounds (default 3).
#   bench/engine/install-vs-rsync.sh [path to conflict_install] [folders] [files]
set -euo pipefail
source "$(dirname "$0")/../timing.sh"
tool=${1:-$root/build/release/bench/engine/conflict_install}
folders=${2:-100}
files=${3:-50}
[[ -x $tool ]] || { echo "build conflict_install first (bash scripts/test.sh builds it): $tool" >&2; exit 1; }
command -v rsync >/dev/null || { echo "install the package rsync" >&2; exit 1; }

python3 - "$work/G0" "$work/source" "$folders" "$files" <<'PY'
import os, sys
old, new, folders, files = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
for folder in range(folders):
    for root in (old, new):
        os.makedirs(os.path.join(root, "d%03d" % folder))
    for i in range(files):
        name = "file%03d.dat" % i
        with open(os.path.join(old, "d%03d" % folder, name), "wb") as f:
            f.write(b"o" * 4096)
        for target in (name, "new-" + name):
            with open(os.path.join(new, "d%03d" % folder, target), "wb") as f:
                f.write(b"n" * 4096)
PY

rounds=${ROUNDS:-3}
ours="" theirs=""
for ((round = 0; round < rounds; ++round)); do
    rm -rf "$work/ours" "$work/theirs"
    cp -a "$work/G0" "$work/ours"
    cp -a "$work/G0" "$work/theirs"
    sync
    ours=$(least "$(seconds "$work/ours.out" "$tool" "$work/ours")" "$ours")
    theirs=$(least "$(seconds "$work/rsync.out" rsync -a --delete --ignore-times "$work/source/" "$work/theirs/")" "$theirs")
    diff -r "$work/ours" "$work/theirs" >"$work/diff" || { echo "the two copies differ:" >&2; head -5 "$work/diff" >&2; exit 1; }
done
read -r written <"$work/ours.out"
printf '%-40s %8.3f s\n' "ConflictManager install x $written" "$ours" "rsync -a --delete" "$theirs"
awk -v a="$ours" -v b="$theirs" -v n="$written" 'BEGIN { printf "ratio install : rsync (%d files) = %.2f\n", n, a / b }'
