#!/usr/bin/env bash
# Builds one tree of ENTRIES objects (default 100000: folders five levels deep holding files, half
# of them, and every file of each tenth folder, named *.temp, *.Temporary or *.Trash), cleans one copy with delete_extensions (the
# three extensions, depth 6, as after an install) and another with the same find -delete (those
# files, then the folders left empty; no trash file has its object beside it, so trash stays on
# both sides), checks that both copies end the same, and prints the time
# ratio (ours / find). Each side keeps its best of ROUNDS rounds (default 3), from fresh copies.
#   bench/app/delete-vs-find.sh [path to delete_extensions] [entries]
set -euo pipefail
source "$(dirname "$0")/../timing.sh"
tool=${1:-$root/build/release/bench/app/delete_extensions}
entries=${2:-100000}
[[ -x $tool ]] || { echo "build delete_extensions first (bash scripts/test.sh builds it): $tool" >&2; exit 1; }

python3 - "$work/tree" "$entries" <<'PY'
import os, sys
root, entries = sys.argv[1], int(sys.argv[2])
suffixes = [".temp", ".Temporary", ".Trash", ".dat", ".TEMP", ".temp.bak"]
made = 0
folder = 0
while made < entries:
    parts = ["l%d_%d" % (level, (folder >> (2 * level)) & 3) for level in range(4)]
    path = os.path.join(root, *parts, "f%05d" % folder)
    os.makedirs(path)
    made += 1
    for i in range(min(40, entries - made)):
        kinds = 3 if folder % 10 == 0 else len(suffixes)
        open(os.path.join(path, "file%02d%s" % (i, suffixes[i % kinds])), "w").close()
        made += 1
    folder += 1
PY

clean_with_find() {
    find "$1" -mindepth 1 -maxdepth 6 -type f \( -name '*.temp' -o -name '*.Temporary' \) -delete
    find "$1" -mindepth 1 -maxdepth 6 -depth -type d -empty -delete
}
rounds=${ROUNDS:-3}
ours="" theirs=""
for ((round = 0; round < rounds; ++round)); do
    rm -rf "$work/a" "$work/b"
    cp -a "$work/tree" "$work/a"
    cp -a "$work/tree" "$work/b"
    sync
    ours=$(least "$(seconds /dev/null "$tool" "$work/a")" "$ours")
    theirs=$(least "$(seconds /dev/null clean_with_find "$work/b")" "$theirs")
    [[ $(cd "$work/a" && find . | sort) == $(cd "$work/b" && find . | sort) ]] ||
        { echo "the trees differ after the clean-up" >&2; exit 1; }
done

printf '%-28s %8.3f s\n' "DeleteFilesWithExtension" "$ours" "find -delete" "$theirs"
awk -v a="$ours" -v b="$theirs" -v n="$entries" 'BEGIN { printf "ratio ours : find (%d entries) = %.2f\n", n, a / b }'
