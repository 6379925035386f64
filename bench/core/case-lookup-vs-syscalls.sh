#!/usr/bin/env bash
# Creates CREATES new files in one folder through File::Open and through open(2), then asks for
# LOOKUPS names that do not exist through File::Exists and through stat(2), and prints the time
# ratios (ours / the system's). The File API matches every name that does not exist as spelled
# case-insensitively, so these are the calls that have to look further than the system does.
#   bench/core/case-lookup-vs-syscalls.sh [path to case_lookup] [creates] [lookups]
set -euo pipefail
source "$(dirname "$0")/../timing.sh"
tool=${1:-$root/build/release/bench/core/case_lookup}
[[ -x $tool ]] || { echo "build case_lookup first (bash scripts/test.sh builds it): $tool" >&2; exit 1; }
"$tool" "$work" "${2:-20000}" "${3:-1000}"
