#!/usr/bin/env bash
# The updater over the demo's large game (a quarter-gigabyte file carried whole by its patch,
# four small bsdiff patches, a new file, a delete) with one more pair: a 100 MiB file and its
# bsdiff patch. Against it, the loop a shell would run for the same duty: bspatch for every pair,
# cp for the files carried whole, then `pigz -1` (the updater compresses what it writes into an
# archive) and `md5sum` (it records every output's MD5) over the outputs. Pairs alternate which
# side goes first; every output of both sides is checked with cmp against bspatch's result or the
# new file. Prints the time ratio updater/loop (median and spread), both peaks, and bspatch's own
# peak on the largest pair.
#   bench/patcher/update-vs-tools.sh [build folder] [MiB of the large pair]    default 100
#   PAIRS=5 by default; the build must have an archive key of its own (keys/archive.pem)
set -euo pipefail
source "$(dirname "$0")/../timing.sh"
build=${1:-$root/build/release}
big_mib=${2:-100}
pairs=${PAIRS:-5}
source "$root/bench/patcher/patch_game.sh"
for tool in bsdiff bspatch pigz md5sum oggenc; do
    command -v "$tool" >/dev/null || { echo "install the tool $tool" >&2; exit 1; }
done

patch_game_home
src=$work/src
mkdir -p "$src"
# The installer's tables, the patch command, the empty lists and the old bundle's plist.
patch_game_tables "$src"

# The demo's files, and the large pair: random old bytes; the new file changes one byte in every
# 4 KiB and gains a line near the start. Its bsdiff patch is written from that description (bsdiff
# itself needs gigabytes and minutes for 100 MiB); bspatch's result is the truth either way.
python3 - "$src" "$big_mib" "$root/tools/ptc" <<'EOF'
import random, sys
src, mib = sys.argv[1], int(sys.argv[2])
sys.path.insert(0, sys.argv[3])
import ptcformat
rng = random.Random(6080)
# Small pairs of the demo's kinds: binary with scattered changes, text, the bundle's plist.
for name, size in (("a", 200 * 1024), ("strings", 900), ("Readme", 460)):
    old = bytearray(rng.randbytes(size) if name == "a" else b"Orrenhold 2.0.0 " * (size // 16))
    new = bytearray(old)
    for i in range(0, len(new), 512):
        new[i] ^= 0x5A
    new[10:10] = b"inserted in the new version\n"
    open(f"{src}/{name}.old", "wb").write(old)
    open(f"{src}/{name}.new", "wb").write(new)
open(f"{src}/new.txt", "w").write("A file new in 2.0.1.\n" * 20)
big = rng.randbytes(mib << 20)
inserted = b"inserted in the new version\n"
at = 4096 * 3 + 100
diff = bytearray(len(big))
diff[::4096] = b"\x5a" * len(range(0, len(big), 4096))
triples = [(at, len(inserted), 0), (len(big) - at, 0, 0)]
open(f"{src}/big.old", "wb").write(big)
open(f"{src}/big.bsdiff", "wb").write(ptcformat.write_bsdiff(triples, bytes(diff), inserted, len(big) + len(inserted)))
EOF
patch_game_plist 2.0.1.6180 >"$src/Info.new"
pairs_names=(a strings Readme Info big)
for name in "${pairs_names[@]}"; do
    [[ $name == big ]] || bsdiff "$src/$name.old" "$src/$name.new" "$src/$name.bsdiff"
    python3 "$root/tools/ptc/ptcformat.py" from-bsdiff "$src/$name.old" "$src/$name.bsdiff" "$src/$name.ptc"
    bspatch "$src/$name.old" "$src/$name.expected" "$src/$name.bsdiff"
done
head -c $((256 * 1024 * 1024)) /dev/zero | tr '\0' 'L' >"$src/large.new"
python3 "$root/tools/ptc/ptcformat.py" stored "$src/large.new" "$src/large.ptc"
python3 "$root/tools/ptc/ptcformat.py" stored "$src/new.txt" "$src/new.ptc"

printf '%s\n' 'Interface\a.txt;a.ptc;base' 'Interface\new.txt;new.ptc;base' 'D:Interface\old.txt;base' \
    'Interface\strings.txt;strings.ptc;enUS' 'Readme.txt;Readme.ptc;enUS' \
    'Orrenhold.app\Contents\Info.plist;Info.ptc;enUS' 'Interface\large.txt;large.ptc;base' \
    'Interface\big.txt;big.ptc;base' | crlf "$src/patch.lst"
printf '%s\n' 'Readme.txt;enUS' 'Orrenhold.app\Contents\Info.plist;enUS' | crlf "$src/hdfiles.lst"

pristine=$work/pristine
mkdir -p "$pristine/Orrenhold.app/Contents/MacOS" "$pristine/Data/enUS"
cp "$src/Info.old" "$pristine/Orrenhold.app/Contents/Info.plist"
cp "$src/Readme.old" "$pristine/Readme.txt"
printf 'old\n' >"$src/old.txt"
"$drqtool" create "$pristine/Data/common.DRQ" "Interface\\a.txt=$src/a.old" "Interface\\old.txt=$src/old.txt" \
    "Interface\\big.txt=$src/big.old" >/dev/null
"$drqtool" create "$pristine/Data/enUS/locale-enUS.DRQ" "Interface\\strings.txt=$src/strings.old" >/dev/null
printf 'speech\n' >"$src/speech.txt"
"$drqtool" create "$pristine/Data/enUS/speech-enUS.DRQ" "Sound\\speech.txt=$src/speech.txt" >/dev/null
unpack='InstallCD\Global\Unpack\'
files=("${unpack}Localization.xml=$src/Localization.xml" "${unpack}ProductDefs.xml=$src/ProductDefs.xml"
    "${unpack}ProductData.xml=$src/ProductData.xml" "${unpack}Sounds\\Click.ogg=$src/Click.ogg")
for name in BaseHeader EntryStartToTitle EntryTitleToContent EntryContentToEnd BaseFooter; do
    files+=("${unpack}InstallLogTemplate\\$name.html=$src/$name.html")
done
for name in patch.cmd patch.lst revert.lst hdfiles.lst delete.lst Patch.html; do files+=("$name=$src/$name"); done
for name in "${pairs_names[@]}" new large; do files+=("$name.ptc=$src/$name.ptc"); done
"$drqtool" create "$pristine/orh-patch.DRQ" --method none "${files[@]}" >/dev/null
"$drqtool" sign "$pristine/orh-patch.DRQ" --private-key "$key" --text ARCHIVE >/dev/null

differs() { echo "differs: $*" >&2; touch "$work/differs"; }
same() { cmp -s "$1" "$2" || differs "$1"; }
ours() {
    rm -rf "$work/game" && cp -a "$pristine" "$work/game" && cat "$work/game/orh-patch.DRQ" "$work/game/Data/common.DRQ" >/dev/null
    (cd "$work" && /usr/bin/time -f "%e %M" -o "$work/.time" "$updater" --path="$work/game/orh-patch.DRQ" \
        --errors="$work/messages.log" >"$work/updater.out" 2>&1) || { differs "the updater's exit status"; cat "$work/messages.log" >&2; }
    cat "$work/.time"
    local name
    for name in a big large; do
        "$drqtool" cat "$work/game/Data/patch.DRQ" "Interface\\$name.txt" >"$work/out"
        if [[ $name == large ]]; then same "$work/out" "$src/large.new"; else same "$work/out" "$src/$name.expected"; fi
    done
    "$drqtool" cat "$work/game/Data/enUS/patch-enUS.DRQ" 'Interface\strings.txt' >"$work/out"
    same "$work/out" "$src/strings.expected"
    same "$work/game/Readme.txt" "$src/Readme.expected"
    same "$work/game/Orrenhold.app/Contents/Info.plist" "$src/Info.expected"
    rm -f "$work/out"
}
theirs() {
    rm -rf "$work/loop" && mkdir -p "$work/loop" && cat "$src"/*.old "$src"/*.bsdiff "$src/large.new" >/dev/null
    /usr/bin/time -f "%e %M" -o "$work/.time" bash -c '
        set -e
        src=$1 out=$2
        for name in a strings Readme Info big; do bspatch "$src/$name.old" "$out/$name" "$src/$name.bsdiff"; done
        cp "$src/large.new" "$out/large" && cp "$src/new.txt" "$out/new"
        for name in a strings Readme Info big large new; do pigz -1 -k "$out/$name"; done
        md5sum "$out"/a "$out"/strings "$out"/Readme "$out"/Info "$out"/big "$out"/large "$out"/new >"$out.md5"
    ' loop "$src" "$work/loop" || differs "the loop's exit status"
    cat "$work/.time"
    local name
    for name in "${pairs_names[@]}"; do same "$work/loop/$name" "$src/$name.expected"; done
    same "$work/loop/large" "$src/large.new"
    rm -rf "$work/loop"
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
line=$(paired_ratios "$pairs" ours theirs)
[[ ! -e $work/differs ]] || { echo "an output differs from bspatch's or the new file" >&2; exit 1; }
print_pairs "updater : bspatch/cp + pigz -1 + md5sum, large game + $big_mib MiB pair" "$pairs" "$line"
read -r _ bspatch_peak < <(wall_and_peak bspatch "$src/big.old" "$work/big.check" "$src/big.bsdiff")
echo "bspatch alone on the $big_mib MiB pair: peak $(awk -v k="$bspatch_peak" 'BEGIN{print k/1024}') MiB"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
