#!/usr/bin/env bash
# Times the patch file-list generation over a synthetic third-generation game (22 archives of
# 200000 files, an earlier patch archive of 100000 files carried over, a patch of 50000 entries)
# against drqtool list of the same archives, which opens every name once; prints the ratio ours /
# theirs and the generation's peak memory, at full and at half size, so that growth shows as
# linear or not. Each side keeps its best of ROUNDS runs (default 3) by CPU time.
#   bench/patcher/generate-vs-list.sh [build folder]     (default build/release)
# The build must have an archive key of its own (scripts/test.sh makes one in each build folder):
# the patch is signed with its private half, keys/archive.pem.
set -euo pipefail
source "$(dirname "$0")/../timing.sh"
build=${1:-$root/build/release}
source "$root/bench/patcher/build_folder.sh"
patcher_build_folder "$build" bench/patcher/generate_file_list tools/drqtool/drqtool
tool=$build/bench/patcher/generate_file_list
drqtool=$build/tools/drqtool/drqtool
rounds=${ROUNDS:-3}

list_all() { # game: drqtool list of every archive of the game and of the patch
    find "$1" -name '*.DRQ' -print0 | sort -z | while IFS= read -r -d '' archive; do
        "$drqtool" list "$archive" >/dev/null
    done
}
export -f list_all
export drqtool

printf '%-6s %10s %10s %8s %12s\n' scale "ours cpu" "list cpu" ratio "peak MiB"
for scale in 1 0.5; do
    game=$work/game-$scale
    mkdir -p "$game" "$work/run-$scale"
    "$tool" make "$game" "$scale"
    "$drqtool" sign "$game/orh-patch.DRQ" --private-key "$key" --text ARCHIVE
    export XDG_RUNTIME_DIR=$work/run-$scale
    "$tool" run "$game" | grep -q lines || { echo "the generation failed at scale $scale" >&2; exit 1; }
    read -r _ ours < <(best_wall_and_cpu "$rounds" "$tool" run "$game")
    read -r _ theirs < <(best_wall_and_cpu "$rounds" bash -c 'list_all "$0"' "$game")
    /usr/bin/time -f "%M" -o "$work/rss" "$tool" run "$game" >/dev/null
    awk -v s="$scale" -v o="$ours" -v t="$theirs" -v k="$(cat "$work/rss")" \
        'BEGIN { printf "%-6s %10.3f %10.3f %8.2f %12.1f\n", s, o, t, o / t, k / 1024 }'
    rm -rf "$game"
done
