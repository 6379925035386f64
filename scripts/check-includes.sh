#!/usr/bin/env bash
# Fails on an include that points the wrong way through the library layers of DEVELOPERS.md
# ("Layers"): a header of a library that is not below the including file's own (one above it, or
# one beside it, as installer_operations and installer_patcher are), or another library's
# private header (one whose name ends in Internal.h); and on a public header of a library that
# includes a private one, even its own library's (whoever includes the public header would reach
# the private one through it). A library's own tests and benchmarks may include its private
# headers; tools/ may include every public header and no private one.
# Inside a folder it also fails on an include circle: rooms (a unit's X.h, X.cpp and XInternal.h
# are one room) that reach themselves again through their folder's includes. The circles not yet
# broken are listed in scripts/include-circles.list; a circle that is not within a listed one fails.
#   scripts/check-includes.sh [ROOT]      (ROOT defaults to this repository)
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"

# The one list the check stands on. A folder of sources: its library and the libraries right
# below it, which are the libraries of ours its CMake DEPS name ("-" for none); it may include
# those and everything below them. A folder of tests or benchmarks: the library whose tests it
# holds. installer_operations and installer_patcher stand beside each other under installer_app;
# tools/ stands above them all. A new library or test folder gets its line here.
layers='
platform              platform              -
platform/ui           platform_ui           platform
platform/ui/gtk       platform_ui_gtk       platform_ui
core                  core                  platform_ui
archive               archive               core
streaming             streaming             archive
downloader            downloader            streaming
installer/services    installer_services    downloader
installer/engine      installer_engine      installer_services
installer/operations  installer_operations  installer_engine
installer/patcher     installer_patcher     installer_services
installer/app         installer_app         installer_operations installer_patcher
installer/ui          installer_ui          installer_app platform_ui_gtk
tools                 tools                 installer_ui
tests/support         core
tests/platform        platform
tests/core            core
tests/archive         archive
tests/streaming       streaming
tests/downloader      downloader
tests/services        installer_services
tests/engine          installer_engine
tests/operations      installer_operations
tests/patcher         installer_patcher
tests/app             installer_app
tests/ui              installer_ui
tests/tools           tools
bench/core            core
bench/archive         archive
bench/streaming       streaming
bench/downloader      downloader
bench/engine          installer_engine
bench/operations      installer_operations
bench/patcher         installer_patcher
bench/app             installer_app
'
present=()
while read -r folder _; do
  [[ -n $folder && $folder != tests/* && $folder != bench/* && -d $folder ]] && present+=("$folder")
done <<<"$layers"
for folder in tests bench; do [[ -d $folder ]] && present+=("$folder"); done
files=$( ((${#present[@]})) && find "${present[@]}" -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.c' \) | sort -u)
[[ -n $files ]] || { echo "check-includes: no sources under $root"; exit 1; }

# shellcheck disable=SC2086
known=$root/scripts/include-circles.list
[[ -f $known ]] || known=/dev/null
# shellcheck disable=SC2086
grep -Hn -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' $files | awk -v layers="$layers" -v known="$known" '
BEGIN {
    rows = split(layers, row, "\n")
    for (r = 1; r <= rows; ++r) {
        k = split(row[r], cell, " ")
        if (k < 2) continue
        owner[cell[1]] = cell[2]
        if (cell[1] ~ /^(tests|bench)\//) continue
        list = ""
        for (c = 3; c <= k; ++c) if (cell[c] != "-") list = list (list == "" ? "" : " ") cell[c]
        below[cell[2]] = list
    }
    for (library in below) reaches[library, library] = 1
    for (library in below) mark(library, library)
    # Libraries whose private headers a test or benchmark folder may include besides its own:
    # the tests of platform/ live in tests/core, those of platform/ui in tests/ui.
    alsoPrivate["tests/core"] = "platform"; alsoPrivate["tests/ui"] = "platform_ui"
    # A library beside its own whose public headers (and those of the libraries below it) a test
    # or benchmark folder may include: the tests of the patcher run what it plans through the real
    # file operations, as the program does.
    alsoPublic["tests/patcher"] = "installer_operations"; alsoPublic["bench/patcher"] = "installer_operations"
    failures = 0
    circles = 0
    # Circles known and not yet broken: "folder room room ...", one a line.
    listedCount = 0
    while ((getline entry < known) > 0) {
        if (entry ~ /^[[:space:]]*(#|$)/) continue
        k = split(entry, cell, " ")
        ++listedCount
        listedFolder[listedCount] = cell[1]; listedSize[listedCount] = k - 1; listedText[listedCount] = entry
        for (c = 2; c <= k; ++c) listedRoom[listedCount, cell[c]] = 1
    }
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
# The room of a source file: its name without the extension and a trailing "Internal".
function room(path,    name) {
    name = path; sub(/.*\//, "", name); sub(/\.(h|cpp|c)$/, "", name); sub(/Internal$/, "", name)
    return name
}
function folderOf(path,    folder) {
    if (path !~ /\//) return ""
    folder = path; sub(/\/[^\/]*$/, "", folder)
    return folder
}
function addRoom(folder, name) {
    if ((folder, name) in isRoom) return
    isRoom[folder, name] = 1
    rooms[folder] = rooms[folder] (rooms[folder] == "" ? "" : " ") name
}
# Records that `start` reaches every room `name` reaches inside the folder.
function walk(folder, start, name,    parts, k, i) {
    k = split(out[folder, name], parts, " ")
    for (i = 1; i <= k; ++i) {
        if ((folder, start, parts[i]) in reach) continue
        reach[folder, start, parts[i]] = 1
        walk(folder, start, parts[i])
    }
}
function sortWords(text,    words, k, i, j, t, joined) {
    k = split(text, words, " ")
    for (i = 2; i <= k; ++i) {
        t = words[i]
        for (j = i - 1; j >= 1 && words[j] > t; --j) words[j + 1] = words[j]
        words[j + 1] = t
    }
    joined = ""
    for (i = 1; i <= k; ++i) joined = joined (i > 1 ? " " : "") words[i]
    return joined
}
{
    colon = index($0, ":"); file = substr($0, 1, colon - 1); rest = substr($0, colon + 1)
    colon = index(rest, ":"); line = substr(rest, 1, colon - 1)
    if (!match(rest, /"[^"]+"/)) next
    included = substr(rest, RSTART + 1, RLENGTH - 2)
    where = file ":" line
    fileFolder = folderOf(file)
    if (included !~ /\// || folderOf(included) == fileFolder) {
        a = room(file); b = room(included)
        addRoom(fileFolder, a); addRoom(fileFolder, b)
        if (a != b && !((fileFolder, a, b) in edge)) {
            edge[fileFolder, a, b] = 1
            out[fileFolder, a] = out[fileFolder, a] (out[fileFolder, a] == "" ? "" : " ") b
        }
    }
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
    if (!((from, to) in reaches) && !(isTest && ((alsoPublic[testFolder], to) in reaches))) {
        if ((to, from) in reaches) fail(where, "includes \"" included "\" of " to ", a layer above " from)
        else fail(where, "includes \"" included "\" of " to ", a library beside " from " (neither is below the other)")
    }
    if (included ~ /Internal\.h$/ && to != from) {
        allowed = isTest && alsoPrivate[testFolder] == to
        if (!allowed) fail(where, "includes \"" included "\", a private header of " to)
    }
    if (!isTest && from != "tools" && file ~ /\.h$/ && file !~ /Internal\.h$/ && included ~ /Internal\.h$/)
        fail(where, "a public header includes \"" included "\", a private header: whoever includes it would reach the private one")
}
END {
    wrongWay = failures
    for (folder in rooms) {
        k = split(rooms[folder], names, " ")
        for (i = 1; i <= k; ++i) walk(folder, names[i], names[i])
        for (i = 1; i <= k; ++i) {
            if ((folder, names[i]) in placed) continue
            members = names[i]; size = 1
            for (j = 1; j <= k; ++j) {
                if (j == i || !((folder, names[i], names[j]) in reach) || !((folder, names[j], names[i]) in reach)) continue
                members = members " " names[j]; ++size; placed[folder, names[j]] = 1
            }
            if (size < 2) continue
            members = sortWords(members)
            split(members, member, " ")
            within = 0
            for (l = 1; l <= listedCount && !within; ++l) {
                if (listedFolder[l] != folder) continue
                within = l
                for (m = 1; m <= size; ++m) if (!((l, member[m]) in listedRoom)) within = 0
            }
            if (within) {
                if (size == listedSize[within]) exact[within] = 1
                else smaller[within] = smaller[within] (smaller[within] == "" ? "" : "; ") members
                continue
            }
            inside = ""
            for (m = 1; m <= size; ++m) {
                targets = ""
                n = split(out[folder, member[m]], target, " ")
                for (t = 1; t <= n; ++t) if ((folder, target[t], member[m]) in reach) targets = targets " " target[t]
                inside = inside (m > 1 ? "; " : "") member[m] " ->" targets
            }
            fail(folder, "an include circle of " size " rooms: " members " (" inside ")")
            ++circles
        }
    }
    for (l = 1; l <= listedCount; ++l) {
        if (exact[l]) continue
        print "note: the listed circle \"" listedText[l] "\" is " (l in smaller ? "now " smaller[l] : "broken") \
              ": shorten scripts/include-circles.list"
    }
    if (failures) { print wrongWay " wrong-way include(s), " circles " include circle(s)"; exit 1 }
}'
echo "check-includes: every include follows the layers, and no folder has a circle but the listed ones"
