#!/usr/bin/env bash
# Prints, per library folder, how many functions bear a result that may not be dropped
# ([[nodiscard]]) and how many calls drop one on purpose ((void), each with its reason beside it,
# or a void form such as IOUnit::ReleaseQuietly). A dropped result of a marked function is a
# compile error under -Werror, so the other count, results dropped by accident, is the build
# itself: this check fails unless the release build given has compiled every file. The void forms
# counted are the calls that cannot fail (Net::CloseSocket, DownloaderDestroySession) and the
# quiet forms beside a checked one.
#   scripts/count-results.sh [BUILD_DIR [ROOT]]   (BUILD_DIR defaults to ROOT/build/release)
set -euo pipefail
root=$(cd "${2:-$(dirname "$0")/..}" && pwd)
build=${1:-$root/build/release}
cd "$root"

[[ -f $build/build.ninja ]] || { echo "count-results: no configured build in $build"; exit 1; }
grep -q '^VELMORAN_WERROR:BOOL=ON$' "$build/CMakeCache.txt" ||
  { echo "count-results: $build is not built with -Werror, so a dropped result would pass it"; exit 1; }
# Anything left to compile (or to relink) means the build did not finish: its count is unknown.
pending=$(ninja -C "$build" -n 2>/dev/null | grep '^\[' | grep -vc 'Re-checking globbed directories\|Re-running CMake' || true)
[[ $pending -eq 0 ]] || { echo "count-results: $build has $pending steps left; build it first"; exit 1; }

folders=(platform core archive streaming downloader installer tools tests bench)
printf '%-12s %10s %14s %12s\n' folder nodiscard "(void) drops" "void forms"
total_marked=0 total_void=0 total_quiet=0
void_forms='ReleaseQuietly|CloseQuietly|KFileCloseArchiveQuietly|CloseSocket|DownloaderDestroySession'
for folder in "${folders[@]}"; do
  [[ -d $folder ]] || continue
  marked=$( (grep -rhoE '\[\[nodiscard\]\]' --include='*.h' "$folder" || true) | wc -l)
  dropped=$( (grep -rhoE '\(void\)[[:space:]]*[A-Za-z_:]+\(' --include='*.cpp' --include='*.h' "$folder" || true) | wc -l)
  # Calls only: a declaration or definition ("void Name(", "void Class::Name(") is matched with
  # its return type and left out.
  quiet=$( (grep -rhoE "(\\bvoid[[:space:]]+([A-Za-z_]+::)*)?\\b($void_forms)\\(" \
    --include='*.cpp' --include='*.h' "$folder" || true) | (grep -vc '^void' || true))
  printf '%-12s %10d %14d %12d\n' "$folder" "$marked" "$dropped" "$quiet"
  total_marked=$((total_marked + marked)) total_void=$((total_void + dropped)) total_quiet=$((total_quiet + quiet))
done
printf '%-12s %10d %14d %12d\n' total "$total_marked" "$total_void" "$total_quiet"
echo "count-results: 0 results dropped by accident (the build above compiled under -Werror)"
