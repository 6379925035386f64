#!/usr/bin/env bash
# The naming check over a small planted tree with the project's .clang-tidy: every wrong name is
# reported at its line (a header's once, though two files include it), the right ones and the
# kept error-code names are not, and a tree without findings passes.
#   tests/tools/check-naming-test.sh SOURCE_DIR
set -uo pipefail
source_dir=${1:?usage: check-naming-test.sh SOURCE_DIR}
check=$source_dir/scripts/check-naming.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

plant() { # tree: the project's naming rules and an empty compilation database of that tree
  mkdir -p "$1/core" "$1/build"
  cp "$source_dir/.clang-tidy" "$1/"
}
database() { # tree, sources...
  local tree=$1; shift
  local entries=() file
  for file in "$@"; do
    entries+=("{\"directory\": \"$tree/build\", \"file\": \"$tree/$file\", \"command\": \"c++ -std=c++20 -I$tree -c $tree/$file\"}")
  done
  (IFS=,; echo "[${entries[*]}]") >"$tree/build/compile_commands.json"
}

failed=0 count=0
tree=$work/wrong
plant "$tree"
cat >"$tree/core/Shared.h" <<'EOF'
#pragma once
constexpr int s_sharedLimit = 4;
inline constexpr unsigned KFILE_ERROR_FILE_NOT_FOUND = 2;
EOF
cat >"$tree/core/First.cpp" <<'EOF'
#include "core/Shared.h"

class Counter
{
public:
    int Next() { return ++value; }

private:
    int value = 0;
    static int s_made;
};

int Counter::s_made = 0;

int count_calls()
{
    static int calls = 0;
    static int s_calls = 0;
    return ++calls + ++s_calls + s_sharedLimit;
}
EOF
cat >"$tree/core/Second.cpp" <<'EOF'
#include "core/Shared.h"

constexpr int k_limit = s_sharedLimit;
EOF
database "$tree" core/First.cpp core/Second.cpp
output=$(bash "$check" "$tree/build" "$tree" 2>&1)
status=$?
expected=("core/First.cpp:9:" "core/First.cpp:15:" "core/First.cpp:17:" "core/Shared.h:2:")
count=$((count + 1))
if [[ $status -eq 0 ]]; then
  echo "FAILED: a tree with wrong names passed:"; echo "$output"; failed=$((failed + 1))
fi
for where in "${expected[@]}"; do
  count=$((count + 1))
  if [[ $(grep -c "^$where" <<<"$output") -ne 1 ]]; then
    echo "FAILED: $where is not reported exactly once:"; echo "$output"; failed=$((failed + 1))
  fi
done
count=$((count + 1))
if [[ $(grep -c "^core/" <<<"$output") -ne ${#expected[@]} ]]; then
  echo "FAILED: names that follow the rules were reported:"; echo "$output"; failed=$((failed + 1))
fi

tree=$work/right
plant "$tree"
cat >"$tree/core/Right.cpp" <<'EOF'
class Counter
{
public:
    int Next() { return ++m_value; }

private:
    int m_value = 0;
};

int CountCalls()
{
    static int s_calls = 0;
    return ++s_calls;
}
EOF
database "$tree" core/Right.cpp
count=$((count + 1))
if ! output=$(bash "$check" "$tree/build" "$tree" 2>&1); then
  echo "FAILED: a tree whose names follow the rules was refused:"; echo "$output"; failed=$((failed + 1))
fi

echo "$((count - failed)) passed, $failed failed"
[[ $failed -eq 0 ]]
