#!/usr/bin/env bash
# Builds one tree of ENTRIES objects (default 100000: folders five levels deep holding files, half
# of them, and every file of each tenth folder, named *.temp, *.Temporary or *.Trash; every other
# folder's "*.dat" files have their "*.dat.Trash" beside them), cleans one copy with
# delete_extensions (the three extensions, depth 6, as after an install) and another with find
# -delete doing the same work: the *.temp and *.Temporary files, the trash files whose object lies
# beside them (a trash file alone may be its object's only copy, so it stays on both sides), then
# the folders left empty. It checks that both copies end the same and prints the time ratio
# (ours / find; median and spread over PAIRS pairs, default 5, each pair on fresh copies).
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
# Every folder holds at least one file: an empty one from the start is no leftover of an install.
while entries - made >= 2:
    parts = ["l%d_%d" % (level, (folder >> (2 * level)) & 3) for level in range(4)]
    path = os.path.join(root, *parts, "f%05d" % folder)
    os.makedirs(path)
    made += 1
    i = 0
    while i < 40 and made < entries:
        kinds = 3 if folder % 10 == 0 else len(suffixes)
        name = "file%02d%s" % (i, suffixes[i % kinds])
        open(os.path.join(path, name), "w").close()
        made += 1
        if name.endswith(".dat") and folder % 2 == 1 and made < entries:
            open(os.path.join(path, name + ".Trash"), "w").close()
            made += 1
        i += 1
    folder += 1
PY

clean_with_find() {
    find "$1" -mindepth 1 -maxdepth 6 -type f \( -name '*.temp' -o -name '*.Temporary' -o -name '*.dat.Trash' \) -delete
    find "$1" -mindepth 1 -maxdepth 6 -depth -type d -empty -delete
}
ours() {
    rm -rf "$work/a" && cp -a "$work/tree" "$work/a" && sync
    wall_and_peak "$tool" "$work/a"
}
theirs() {
    rm -rf "$work/b" && cp -a "$work/tree" "$work/b" && sync
    /usr/bin/time -f "%e %M" -o "$work/.time" bash -c "$(declare -f clean_with_find); clean_with_find \"\$1\"" bash "$work/b" &&
        cat "$work/.time"
}
pairs=${PAIRS:-5}
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
line=$(paired_ratios "$pairs" ours theirs)
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
[[ $(cd "$work/a" && find . | sort) == $(cd "$work/b" && find . | sort) ]] ||
    { echo "the trees differ after the clean-up" >&2; exit 1; }
[[ $(find "$work/a" -name '*.dat.Trash' | wc -l) -eq 0 && $(find "$work/a" -name '*.Trash' | wc -l) -gt 0 ]] ||
    { echo "the trash beside its object was not removed, or the lone trash was" >&2; exit 1; }
print_pairs "DeleteFilesWithExtension : find -delete ($entries entries)" "$pairs" "$line"
