#!/usr/bin/env bash
# Checks the naming rules of .clang-tidy, and nothing else, over every source file of ours that a
# configured build compiles (its compile_commands.json), several files at a time. Each finding is
# printed once, however many files include its header; any finding fails the check.
#   scripts/check-naming.sh [BUILD_DIR [ROOT]]   (BUILD_DIR defaults to ROOT/build/release,
#                                                 ROOT to this repository)
set -euo pipefail
root=$(cd "${2:-$(dirname "$0")/..}" && pwd)
build=${1:-$root/build/release}
jobs=${VELMORAN_NAMING_JOBS:-$(nproc)}
database=$build/compile_commands.json

command -v clang-tidy >/dev/null || { echo "check-naming: clang-tidy is not installed (deps/base.list)"; exit 1; }
[[ -s $database ]] || { echo "check-naming: no $database; configure that build first"; exit 1; }

# Our folders only: the LZMA coder's sources and generated files stay out, as do system headers.
folders='platform|core|archive|installer|tools|tests|bench|streaming|downloader'
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
python3 - "$database" "$root" "$folders" <<'EOF' |
import json, re, sys
database, root, folders = sys.argv[1:]
ours = re.compile(re.escape(root) + r"/(" + folders + r")/")
files = sorted({entry["file"] for entry in json.load(open(database)) if ours.match(entry["file"])})
sys.stdout.write("".join(name + "\0" for name in files))
EOF
  xargs -0 -r -P "$jobs" -n 4 clang-tidy -p "$build" --quiet \
    --header-filter="^$root/($folders)/" --extra-arg=-Wno-everything >"$log" 2>&1 || status=$?

findings=$(grep -E '^/[^:]+:[0-9]+:[0-9]+: (warning|error):' "$log" | sed "s|^$root/||" | sort -u || true)
if [[ -n $findings ]]; then
  echo "$findings"
  echo "check-naming: $(wc -l <<<"$findings") findings"
  exit 1
fi
if [[ $status -ne 0 ]]; then
  tail -n 50 "$log"
  echo "check-naming: clang-tidy failed (exit $status)"
  exit 1
fi
echo "check-naming: every name follows .clang-tidy"
