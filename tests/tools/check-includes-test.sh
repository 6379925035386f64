#!/usr/bin/env bash
# The include check against small planted trees (one include each; then include circles inside a
# folder), and against this tree.
#   tests/tools/check-includes-test.sh SOURCE_DIR
set -uo pipefail
source_dir=${1:?usage: check-includes-test.sh SOURCE_DIR}
check=$source_dir/scripts/check-includes.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# expected result, including file, included header
cases=(
  "pass core/String.cpp core/String.h"
  "pass core/Path.cpp platform/Bundle.h"
  "pass archive/Archive.cpp core/PosixFileLayer.h"
  "pass archive/Archive.cpp archive/ArchiveInternal.h"
  "pass tests/archive/ArchiveReadTest.cpp archive/ArchiveInternal.h"
  "pass bench/archive/ArchiveWrite.cpp archive/CompressionInternal.h"
  "pass tests/core/ResourceForkTest.cpp platform/ResourceForkInternal.h"
  "pass tests/archive/ArchiveReadTest.cpp tests/support/TestFiles.h"
  "pass tools/drqtool/DrqTool.cpp archive/KFile.h"
  "pass installer/ui/Window.cpp platform/ui/Backend.h"
  "fail core/Path.cpp archive/KFile.h"
  "fail platform/Bundle.cpp core/String.h"
  "fail platform/Bundle.cpp platform/ui/Backend.h"
  "fail installer/engine/Engine.cpp installer/operations/Operation.h"
  "fail archive/Archive.cpp core/PosixFileLayerInternal.h"
  "fail installer/engine/Engine.cpp archive/ArchiveInternal.h"
  "fail tests/core/FileTest.cpp archive/KFile.h"
  "fail tests/archive/ArchiveReadTest.cpp core/PosixFileLayerInternal.h"
  "fail tools/other/Tool.cpp archive/ArchiveInternal.h"
  "fail core/File.cpp tests/support/TestFiles.h"
  "fail tests/newfolder/NewTest.cpp core/File.h"
  "pass streaming/Layer.cpp archive/KFile.h"
  "pass downloader/Bencode.cpp streaming/Layer.h"
  "pass installer/services/KRegCompat.cpp downloader/Bencode.h"
  "pass tests/downloader/BencodeTest.cpp downloader/BencodeInternal.h"
  "fail downloader/Bencode.cpp installer/services/KRegCompat.h"
  "fail streaming/Layer.cpp downloader/Bencode.h"
  "fail core/File.cpp downloader/Bencode.h"
  "fail installer/engine/Engine.cpp downloader/BencodeInternal.h"
  "pass streaming/Layer.cpp core/File.h"
  "pass installer/services/StreamingControl.cpp streaming/StreamingLayer.h"
  "pass tests/streaming/LayerTest.cpp streaming/StreamingInternal.h"
  "fail core/File.cpp streaming/StreamingLayer.h"
  "fail streaming/Layer.cpp installer/services/SymbolTable.h"
  "fail installer/services/StreamingControl.cpp streaming/StreamingInternal.h"
  "pass installer/engine/Engine.cpp installer/services/SymbolTable.h"
  "pass installer/app/App.cpp installer/patcher/Planner.h"
  "pass installer/app/App.cpp installer/operations/Operation.h"
  "pass tests/services/SymbolTableTest.cpp installer/services/SymbolTableInternal.h"
  "pass tests/patcher/PlannerTest.cpp installer/operations/Operation.h"
  "fail installer/services/Startup.cpp installer/engine/InstallerEngine.h"
  "fail installer/operations/Operation.cpp installer/patcher/Planner.h"
  "fail installer/patcher/Planner.cpp installer/operations/Operation.h"
  "fail installer/operations/Operation.cpp installer/engine/OperationListInternal.h"
  "fail installer/engine/Engine.cpp installer/services/SymbolTableInternal.h"
  "fail tests/engine/EngineTest.cpp installer/services/SymbolTableInternal.h"
  "fail tests/operations/OperationTest.cpp installer/patcher/Planner.h"
  "fail installer/patcher/Planner.cpp installer/engine/InstallerEngine.h"
  "pass installer/patcher/Planner.cpp installer/services/SymbolTable.h"
  "pass tests/patcher/PlannerTest.cpp installer/engine/InstallerEngine.h"
  "fail streaming/DownloadScheduler.h streaming/PartStorageInternal.h"
  "fail installer/engine/FileListParser.h installer/engine/DatasetParserInternal.h"
  "pass streaming/DownloadSchedulerInternal.h streaming/PartStorageInternal.h"
  "pass streaming/DownloadScheduler.cpp streaming/PartStorageInternal.h"
  "pass tests/streaming/SchedulerFixtures.h streaming/PartStorageInternal.h"
)
failed=0 count=0
for entry in "${cases[@]}"; do
  read -r expected file header <<<"$entry"
  tree=$work/tree$count
  count=$((count + 1))
  mkdir -p "$tree/$(dirname "$file")" "$tree/$(dirname "$header")"
  printf '#pragma once\n' >"$tree/$header"
  printf '#include "%s"\n\nint f();\n' "$header" >"$tree/$file"
  output=$(bash "$check" "$tree" 2>&1)
  status=$?
  if [[ $expected == pass && $status -ne 0 ]] || [[ $expected == fail && $status -eq 0 ]]; then
    echo "FAILED: $file including $header should $expected; the check said (exit $status):"; echo "$output"
    failed=$((failed + 1))
  elif [[ $expected == fail && $output != *"$file:1:"* ]]; then
    echo "FAILED: $file including $header was refused without naming the line:"; echo "$output"
    failed=$((failed + 1))
  fi
done

# An indented include with spaces after the hash is still an include.
tree=$work/spaced
mkdir -p "$tree/core" "$tree/archive"
printf '#pragma once\n' >"$tree/archive/KFile.h"
printf '#if 1\n  #  include "archive/KFile.h"\n#endif\n' >"$tree/core/Path.cpp"
if bash "$check" "$tree" >/dev/null 2>&1; then echo "FAILED: an indented wrong-way include passed"; failed=$((failed + 1)); fi
count=$((count + 1))

# Include circles inside a folder. Each tree: expected result, what the output must hold, then
# "file:included,included" for each planted file; a "list:" entry is the tree's list of circles
# not yet broken (lines separated by '|').
circle_cases=(
  "fail|core: an include circle of 2 rooms: Lock Thread|core/Lock.cpp:core/Thread.h|core/Thread.cpp:core/Lock.h"
  "fail|core: an include circle of 2 rooms: Lock Thread|core/Lock.h:core/Thread.h|core/Thread.h:core/Lock.h"
  "fail|core: an include circle of 3 rooms: File Lock Thread|core/Lock.cpp:core/Thread.h|core/Thread.h:core/FileInternal.h|core/File.cpp:core/Lock.h,core/FileInternal.h"
  "pass||core/File.cpp:core/FileInternal.h,core/File.h|core/FileInternal.h:core/File.h|core/File.h:core/Thread.h"
  "pass||core/File.cpp:core/Thread.h|core/Thread.cpp:core/Lock.h|core/Lock.cpp:core/Error.h"
  "pass||core/Lock.cpp:core/Thread.h|core/Thread.cpp:core/Lock.h|list:core Lock Thread"
  "fail|core: an include circle of 3 rooms: File Lock Thread|core/Lock.cpp:core/Thread.h|core/Thread.cpp:core/File.h|core/File.cpp:core/Lock.h|list:core Lock Thread"
  "fail|archive: an include circle of 2 rooms: Lock Thread|archive/Lock.cpp:archive/Thread.h|archive/Thread.cpp:archive/Lock.h|list:core Lock Thread"
  "pass|note: the listed circle \"core File Lock Thread\" is now Lock Thread|core/Lock.cpp:core/Thread.h|core/Thread.cpp:core/Lock.h|list:core File Lock Thread"
  "pass|note: the listed circle \"core Lock Thread\" is broken|core/Lock.cpp:core/Thread.h|list:# a comment|list:core Lock Thread"
  "fail|tools/drqtool: an include circle of 2 rooms: Reader Writer|tools/drqtool/Reader.cpp:Writer.h|tools/drqtool/Writer.cpp:Reader.h"
)
for entry in "${circle_cases[@]}"; do
  IFS='|' read -r -a parts <<<"$entry"
  expected=${parts[0]} wanted=${parts[1]}
  tree=$work/tree$count
  count=$((count + 1))
  for planted in "${parts[@]:2}"; do
    file=${planted%%:*} included=${planted#*:}
    if [[ $file == list ]]; then
      mkdir -p "$tree/scripts" && printf '%s\n' "$included" >>"$tree/scripts/include-circles.list"
      continue
    fi
    mkdir -p "$tree/$(dirname "$file")"
    : >>"$tree/$file"
    IFS=',' read -r -a headers <<<"$included"
    for header in "${headers[@]}"; do
      [[ $header == */* ]] || header=$(dirname "$file")/$header
      mkdir -p "$tree/$(dirname "$header")" && touch "$tree/$header"
    done
    for header in "${headers[@]}"; do printf '#include "%s"\n' "$header" >>"$tree/$file"; done
  done
  output=$(bash "$check" "$tree" 2>&1)
  status=$?
  if [[ $expected == pass && $status -ne 0 ]] || [[ $expected == fail && $status -eq 0 ]] ||
     [[ -n $wanted && $output != *"$wanted"* ]]; then
    echo "FAILED: the tree ${parts[*]:2} should $expected${wanted:+ with \"$wanted\"}; the check said (exit $status):"
    echo "$output"
    failed=$((failed + 1))
  fi
done

if ! output=$(bash "$check" "$source_dir" 2>&1); then
  echo "FAILED: the check refuses this tree:"; echo "$output"; failed=$((failed + 1))
fi
count=$((count + 1))

echo "$((count - failed)) passed, $failed failed"
[[ $failed -eq 0 ]]
