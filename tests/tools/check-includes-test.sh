#!/usr/bin/env bash
# The include check against small planted trees, one include each, and against this tree.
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

if ! output=$(bash "$check" "$source_dir" 2>&1); then
  echo "FAILED: the check refuses this tree:"; echo "$output"; failed=$((failed + 1))
fi
count=$((count + 1))

echo "$((count - failed)) passed, $failed failed"
[[ $failed -eq 0 ]]
