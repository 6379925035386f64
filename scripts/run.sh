#!/usr/bin/env bash
# Installs what the build needs, builds the optimised configuration and runs drqtool, the
# archive tool, with the given arguments.
#   scripts/run.sh list Game.drq      scripts/run.sh cat Game.drq "Data\Readme.txt"
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELMORAN_BUILD_DIR:-$root/build}/release

"$root/scripts/deps.sh"
mkdir -p "$build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j "$(nproc)" --target drqtool >"$build.build.log" 2>&1 ||
  { tail -n 200 "$build.build.log"; exit 1; }
exec "$build/tools/drqtool/drqtool" "$@"
