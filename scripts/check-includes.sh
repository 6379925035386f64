#!/usr/bin/env bash
# Fails on an include that points the wrong way through the library layers of DEVELOPERS.md
# ("Layers"): a header of a library that is not below the including file's own (one above it, or
# one beside it, as installer_operations and installer_patcher are), or another library's
# private header (one whose name ends in Internal.h). A library's own tests and benchmarks may
# include its private headers; tools/ may include every public header and no private one.
#   scripts/check-includes.sh [ROOT]      (ROOT defaults to this repository)
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"

# Source folders and test folders, each with the library it belongs to.
folders=(platform/ui/gtk platform/ui platform core archive installer/services installer/engine installer/operations installer/patcher
         installer/app installer/ui streaming downloader tools)
present=()
for folder in "${folders[@]}" tests bench; do [[ -d $folder ]] && present+=("$folder"); done
files=$(find "${present[@]}" -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.c' \) | sort -u)
[[ -n $files ]] || { echo "check-includes: no sources under $root"; exit 1; }

# shellcheck disable=SC2086
grep -Hn -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' $files | awk '
BEGIN {
    # Each library and the libraries right below it (DEVELOPERS.md "Layers"); it may include
    # those and everything below them. installer_operations and installer_patcher both stand on
    # installer_engine and under installer_app, beside each other. tools/ stands above them all.
    below["platform"] = ""
    below["platform_ui"] = "platform"
    below["core"] = "platform_ui"
    below["archive"] = "core"
    below["streaming"] = "archive"
    below["downloader"] = "streaming"
    below["installer_services"] = "downloader"
    below["installer_engine"] = "installer_services"
    below["installer_operations"] = "installer_engine"
    below["installer_patcher"] = "installer_engine"
    below["installer_app"] = "installer_operations installer_patcher"
    below["platform_ui_gtk"] = "platform_ui"
    below["installer_ui"] = "installer_app platform_ui_gtk"
    below["tools"] = "installer_ui"
    for (library in below) reaches[library, library] = 1
    for (library in below) mark(library, library)
    # Where a folder of sources, tests or benchmarks belongs.
    owner["platform/ui/gtk"] = "platform_ui_gtk"; owner["platform/ui"] = "platform_ui"; owner["platform"] = "platform"; owner["core"] = "core"
    owner["archive"] = "archive"; owner["tools"] = "tools"
    owner["streaming"] = "streaming"; owner["downloader"] = "downloader"
    owner["installer/services"] = "installer_services"
    owner["installer/engine"] = "installer_engine"; owner["installer/operations"] = "installer_operations"
    owner["installer/patcher"] = "installer_patcher"; owner["installer/app"] = "installer_app"
    owner["installer/ui"] = "installer_ui"
    owner["tests/support"] = "core"; owner["tests/platform"] = "platform"; owner["tests/core"] = "core"
    owner["tests/archive"] = "archive"; owner["tests/services"] = "installer_services"
    owner["tests/engine"] = "installer_engine"
    owner["tests/operations"] = "installer_operations"; owner["tests/patcher"] = "installer_patcher"
    owner["tests/streaming"] = "streaming"; owner["tests/downloader"] = "downloader"
    owner["bench/streaming"] = "streaming"; owner["bench/downloader"] = "downloader"
    owner["tests/app"] = "installer_app"; owner["tests/ui"] = "installer_ui"; owner["tests/tools"] = "tools"
    owner["bench/core"] = "core"; owner["bench/archive"] = "archive"; owner["bench/app"] = "installer_app"
    owner["bench/operations"] = "installer_operations"; owner["bench/engine"] = "installer_engine"
    owner["bench/patcher"] = "installer_patcher"
    # Libraries whose private headers a test or benchmark folder may include besides its own:
    # the tests of platform/ live in tests/core, those of platform/ui in tests/ui.
    alsoPrivate["tests/core"] = "platform"; alsoPrivate["tests/ui"] = "platform_ui"
    # A library beside its own whose public headers a test or benchmark folder may include: the
    # tests of the patcher run what it plans through the real file operations, as the program does.
    alsoPublic["tests/patcher"] = "installer_operations"; alsoPublic["bench/patcher"] = "installer_operations"
    failures = 0
}
# Records that `top` reaches everything below `library`.
function mark(top, library,    parts, k, i) {
    k = split(below[library], parts, " ")
    for (i = 1; i <= k; ++i) {
        if ((top, parts[i]) in reaches) continue
        reaches[top, parts[i]] = 1
        mark(top, parts[i])
    }
}
function ownerOf(path,    parts, k) {
    # The longer folder prefix wins: platform/ui/X.h is platform_ui, platform/X.h platform.
    k = split(path, parts, "/")
    if (k >= 4 && ((parts[1] "/" parts[2] "/" parts[3]) in owner)) return owner[parts[1] "/" parts[2] "/" parts[3]]
    if (k >= 3 && ((parts[1] "/" parts[2]) in owner)) return owner[parts[1] "/" parts[2]]
    if (k >= 2 && (parts[1] in owner)) return owner[parts[1]]
    return ""
}
function fail(where, message) { print where ": " message; ++failures }
{
    colon = index($0, ":"); file = substr($0, 1, colon - 1); rest = substr($0, colon + 1)
    colon = index(rest, ":"); line = substr(rest, 1, colon - 1)
    if (!match(rest, /"[^"]+"/)) next
    included = substr(rest, RSTART + 1, RLENGTH - 2)
    where = file ":" line
    from = ownerOf(file)
    split(file, fileParts, "/")
    isTest = fileParts[1] == "tests" || fileParts[1] == "bench"
    testFolder = fileParts[1] "/" fileParts[2]
    if (from == "") { fail(where, "in a folder of no library in the layer order; add it to scripts/check-includes.sh"); next }
    split(included, includedParts, "/")
    if (includedParts[1] == "tests") {
        if (!isTest) fail(where, "a library or tool includes test code \"" included "\"")
        next
    }
    to = ownerOf(included)
    if (to == "") next  # a sibling header of a tool, or a system header written with quotes
    if (!((from, to) in reaches) && !(isTest && alsoPublic[testFolder] == to)) {
        if ((to, from) in reaches) fail(where, "includes \"" included "\" of " to ", a layer above " from)
        else fail(where, "includes \"" included "\" of " to ", a library beside " from " (neither is below the other)")
    }
    if (included ~ /Internal\.h$/ && to != from) {
        allowed = isTest && alsoPrivate[testFolder] == to
        if (!allowed) fail(where, "includes \"" included "\", a private header of " to)
    }
}
END {
    if (failures) { print failures " wrong-way include(s)"; exit 1 }
}'
echo "check-includes: every include follows the layers"
