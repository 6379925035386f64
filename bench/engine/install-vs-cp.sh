#!/usr/bin/env bash
# Installs N small files (1-4 KiB, 100 to a folder) from a payload archive into an empty game
# folder through tools/enginerun (one raw repack each, conflict "replace"), and copies the same
# files with cp -r and with rsync -a (which also writes each file under a temporary name and
# renames it), in pairs (each into a fresh folder); checks every tree against the source with
# diff -r, and prints the time ratios ours/cp and ours/rsync (median and spread), the peak
# memories (and from one N to the next, the peak memory each more file costs: the memory per file
# above the base), and the stat-family calls (newfstatat, statx, fstat, lstat, stat) and all
# system calls per installed file counted by strace -c -f over one more run of each. Where the
# build has bench/engine/install_floor (the steps asked of a new file and nothing else), it is
# timed against cp -r and rsync -a, and enginerun against it, in pairs as well: a ratio to cp or
# rsync below the floor's cannot be reached. The floor is timed a second time reading each file's
# bytes from the benchmark's own payload archive through the archive library (its checksums and
# inflate, which an install cannot leave out), against cp -r, rsync -a and enginerun.
#   bench/engine/install-vs-cp.sh [build folder] [N ...]     default N: 1000 10000 50000
#   PAIRS=5 by default
set -euo pipefail
source "$(dirname "$0")/../timing.sh"
build=$(cd "${1:-$root/build/release}" && pwd)
shift || true
counts=("$@")
[[ ${#counts[@]} -gt 0 ]] || counts=(1000 10000 50000)
pairs=${PAIRS:-5}
enginerun=$build/tools/enginerun/enginerun
drqtool=$build/tools/drqtool/drqtool
floor=$build/bench/engine/install_floor # optional
for program in "$enginerun" "$drqtool"; do
    [[ -x $program ]] || { echo "build it first (bash scripts/test.sh builds it): $program" >&2; exit 1; }
done
command -v strace >/dev/null || { echo "install the package strace" >&2; exit 1; }
command -v rsync >/dev/null || { echo "install the package rsync" >&2; exit 1; }

stat_calls() { # strace -c summary file: the calls of the stat family
    awk '$NF ~ /^(newfstatat|statx|fstat|lstat|stat|fstatat64)$/ { n += $4 } END { print n + 0 }' "$1"
}

all_calls() { # strace -c summary file: every call
    awk '$NF == "total" { print $4 }' "$1"
}
most_made() { # strace -c summary file, files: the six calls made most, per file
    awk -v n="$2" '$1 ~ /^[0-9.]+$/ && $NF != "total" { print $4, $NF }' "$1" | sort -rn | head -6 |
        awk -v n="$2" '{ printf "%s%s %.1f", (NR > 1 ? ", " : ""), $2, $1 / n }'
}

for n in "${counts[@]}"; do
    run=$work/n$n
    mkdir -p "$run/B" "$run/home" "$run/data" "$run/tmp"
    python3 - "$run" "$n" <<'PY'
import os, sys
run, n = sys.argv[1], int(sys.argv[2])
words = [b"archive ", b"sector ", b"patch ", b"Orrenhold ", b"table ", b"file\n", b"key "]
entries = []
for i in range(n):
    folder, name = "d%03d" % (i // 100), "f%05d.dat" % i
    os.makedirs(os.path.join(run, "src", folder), exist_ok=True)
    size = 1024 + (i * 7919) % 3072
    data = b"".join(words[(i + k) % 7] for k in range(size // 6 + 1))[:size]
    with open(os.path.join(run, "src", folder, name), "wb") as f:
        f.write(data)
    entries.append((folder + "\\" + name, folder + "/" + name, size))
with open(os.path.join(run, "names"), "w") as f:
    for archived, path, _ in entries:
        f.write("%s=%s\n" % (archived, path))
with open(os.path.join(run, "list.xml"), "w") as f:
    f.write('<install><target location="user"><archive origin="installer" path="payload.drq" channel="0">\n')
    for archived, _, size in entries:
        f.write('<repack_into type="file" conflict="replace"><repack type="raw" input0="%s" to="%s" size="%d"/></repack_into>\n'
                % (archived, archived, size))
    f.write("</archive></target></install>\n")
PY
    hash=1024
    while ((hash < n * 2)); do hash=$((hash * 2)); done
    (cd "$run/src" && "$drqtool" create "$run/B/payload.drq" --hash-size "$hash" >/dev/null &&
        xargs -a "$run/names" -d '\n' -n 2000 "$drqtool" add "$run/B/payload.drq" --hash-size "$hash" >/dev/null)
    echo '<localization></localization>' >"$run/loc.xml"
    echo '<product_data></product_data>' >"$run/pd.xml"
    "$drqtool" create "$run/B/int.DRQ" "Localization.xml=$run/loc.xml" "ProductData.xml=$run/pd.xml" \
        "InstallCD\\InstallerFileList\\InstallerFileList.xml=$run/list.xml" >/dev/null
    cat "$run/B/payload.drq" >/dev/null

    checked() { # tree: compares it with the source, then removes it
        diff -r "$1" "$run/src" >&2 || touch "$work/differs"
        rm -rf "$1"
    }
    ours() {
        mkdir "$run/G"
        wall_and_peak env HOME="$run/home" XDG_DATA_HOME="$run/data" \
            TMPDIR="$run/tmp" "$enginerun" --path "$run/B/x" --patchlist int.DRQ --errors "$run/m.log" \
            --destination "$run/G/" 2>"$run/stderr" || { cat "$run/stderr" >&2; touch "$work/differs"; }
        checked "$run/G"
    }
    theirs() { wall_and_peak cp -r "$run/src" "$run/C"; checked "$run/C"; }
    rsynced() { wall_and_peak rsync -a "$run/src/" "$run/R"; checked "$run/R"; }
    floored() { mkdir "$run/F"; wall_and_peak "$floor" "$run/src" "$run/F"; checked "$run/F"; }
    archived() {
        mkdir "$run/F"
        wall_and_peak "$floor" "$run/src" "$run/F" --archive "$run/B/payload.drq"
        checked "$run/F"
    }
    echo "N = $n, load before: $(cut -d' ' -f1-3 /proc/loadavg)"
    line=$(paired_ratios "$pairs" ours theirs)
    rsync_line=$(paired_ratios "$pairs" ours rsynced)
    [[ ! -e $work/differs ]] || { echo "an installed or copied tree differs from the source" >&2; exit 1; }
    print_pairs "enginerun install : cp -r, $n files" "$pairs" "$line"
    print_pairs "enginerun install : rsync -a, $n files" "$pairs" "$rsync_line"
    if [[ -x $floor ]]; then
        print_pairs "install_floor (the steps asked of a new file, nothing else) : cp -r, $n files" "$pairs" \
            "$(paired_ratios "$pairs" floored theirs)"
        print_pairs "install_floor : rsync -a, $n files" "$pairs" "$(paired_ratios "$pairs" floored rsynced)"
        print_pairs "enginerun install : install_floor, $n files" "$pairs" "$(paired_ratios "$pairs" ours floored)"
        print_pairs "install_floor --archive (its bytes read from the payload archive) : cp -r, $n files" \
            "$pairs" "$(paired_ratios "$pairs" archived theirs)"
        print_pairs "install_floor --archive : rsync -a, $n files" "$pairs" "$(paired_ratios "$pairs" archived rsynced)"
        print_pairs "enginerun install : install_floor --archive, $n files" "$pairs" \
            "$(paired_ratios "$pairs" ours archived)"
    fi
    read -r _ _ _ _ _ peak _ <<<"$line"
    if [[ -n ${last_n:-} ]]; then
        awk -v a="$last_peak" -v b="$peak" -v m="$last_n" -v n="$n" 'BEGIN {
            printf "peak memory per file above the base (from N = %d to %d): %.2f KiB\n", m, n, (b - a) / (n - m) }'
    fi
    last_n=$n last_peak=$peak

    [[ -z ${KEEP:-} ]] || cp -a "$run" "$KEEP"
    mkdir "$run/G"
    strace -c -f -o "$run/ours.strace" env HOME="$run/home" XDG_DATA_HOME="$run/data" TMPDIR="$run/tmp" \
        "$enginerun" --path "$run/B/x" --patchlist int.DRQ --errors "$run/m.log" --destination "$run/G/" >/dev/null 2>&1
    checked "$run/G"
    strace -c -f -o "$run/cp.strace" cp -r "$run/src" "$run/C"
    checked "$run/C"
    strace -c -f -o "$run/rsync.strace" rsync -a "$run/src/" "$run/R"
    checked "$run/R"
    awk -v o="$(stat_calls "$run/ours.strace")" -v t="$(stat_calls "$run/cp.strace")" \
        -v r="$(stat_calls "$run/rsync.strace")" -v n="$n" 'BEGIN {
        printf "stat-family calls per file: enginerun %.1f, cp -r %.1f, rsync -a %.1f\n", o / n, t / n, r / n }'
    awk -v o="$(all_calls "$run/ours.strace")" -v t="$(all_calls "$run/cp.strace")" \
        -v r="$(all_calls "$run/rsync.strace")" -v n="$n" 'BEGIN {
        printf "system calls per file: enginerun %.1f, cp -r %.1f, rsync -a %.1f\n", o / n, t / n, r / n }'
    echo "enginerun, the calls made most, per file: $(most_made "$run/ours.strace" "$n")"
    failing=$(awk '$NF ~ /^rename/ && NF == 6 { n += $5 } END { print n + 0 }' "$run/ours.strace")
    echo "failing renames: ${failing:-0}; load after: $(cut -d' ' -f1-3 /proc/loadavg)"
    rm -rf "$run"
done
