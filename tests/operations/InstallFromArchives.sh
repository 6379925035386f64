#!/usr/bin/env bash
# The first install from archives, end to end and headless: a payload archive and a signed patch
# archive made by drqtool, patches made by bsdiff, sounds by sox and oggenc, a file list that copies,
# patches (a source on disk and one from the payload), decodes a sound into a new archive and copies
# another one across, all run by enginerun as the updater would run it. The outputs are checked
# against the outside tools (cmp against bsdiff's new files and oggdec's decoding, drqtool cat), and
# every failure must leave the install folder byte for byte as it was.
#   InstallFromArchives.sh ENGINERUN DRQTOOL FIXTURES
set -euo pipefail
enginerun=$1
drqtool=$2
fixtures=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TMPDIR="$work/tmp" HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" XDG_DATA_HOME="$work/home/data"
unset XDG_RUNTIME_DIR
mkdir -p "$TMPDIR" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME"

failures=0
runs=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# Inputs. Old and new versions differ by scattered edits, an insertion and a deletion.
src="$work/src"
mkdir -p "$src"
python3 - "$src" <<'PY'
import random, sys
out = sys.argv[1]
rng = random.Random(20261219)
def edited(old):
    new = bytearray(old)
    for _ in range(100):
        at = rng.randrange(len(new))
        new[at] = (new[at] + 1) & 0xFF
    new[len(new) // 3:len(new) // 3] = rng.randbytes(2000)
    del new[len(new) // 2:len(new) // 2 + 3000]
    return bytes(new)
for name, size in (("game", 300000), ("arch", 150000)):
    old = bytes(rng.choices(b"abcdefgh \n", k=size))
    open(f"{out}/{name}.old", "wb").write(old)
    open(f"{out}/{name}.new", "wb").write(edited(old))
open(f"{out}/readme.txt", "wb").write(b"Read me first.\r\n" * 40)
PY
for name in game arch; do
    bsdiff "$src/$name.old" "$src/$name.new" "$src/$name.bsdiff"
    python3 "$fixtures/bsdiff_to_ptc.py" "$src/$name.old" "$src/$name.bsdiff" "$src/$name.bin.ptc"
done
sox -n -r 22050 -c 2 -b 16 "$src/a.pcm.wav" synth 2 sine 440
oggenc -Q "$src/a.pcm.wav" -o "$src/a.ogg"
oggdec -Q "$src/a.ogg" -o "$src/a.ref.wav"
sox -n -r 11025 -c 1 -b 16 "$src/b.wav" synth 1 square 220

bundle="$work/B"
mkdir -p "$bundle"
"$drqtool" create "$bundle/payload.drq" "Data\\readme.txt=$src/readme.txt" "Data\\arch.bin=$src/arch.old" \
    "Sound\\a.ogg=$src/a.ogg" "Sound\\b.wav=$src/b.wav" >/dev/null
make_patch_archive() {
    rm -f "$1"
    "$drqtool" create "$1" "Data\\game.bin.ptc=$src/game.bin.ptc" "Data\\arch.bin.ptc=$src/arch.bin.ptc" >/dev/null
    "$drqtool" sign "$1" --private-key "$work/key.pem" >/dev/null
}
openssl genrsa -out "$work/key.pem" 1024 2>/dev/null
make_patch_archive "$bundle/patch.drq"
# The key as the file list carries it: the modulus in little-endian hexadecimal, then the exponent.
modulus=$(openssl rsa -in "$work/key.pem" -noout -modulus | sed 's/^Modulus=//')
key=$(echo "$modulus" | fold -w2 | tac | tr -d '\n')/010001

size() { stat -c %s "$1"; }
# Flips one bit of the byte at 1/$2 of the file.
flip_byte() {
    python3 -c 'import sys; p, d = sys.argv[1], int(sys.argv[2]); b = bytearray(open(p, "rb").read()); b[len(b) // d] ^= 0x20; open(p, "wb").write(b)' "$1" "$2"
}

# The file list; $1 wraps the patch of the file on disk ("nonfatal" or nothing).
file_list() {
    local open="" close=""
    if [[ -n $1 ]]; then open="<$1>"; close="</$1>"; fi
    cat <<XML
<install><target location="user">
<archive origin="installer" path="payload.drq" channel="0">
<archive origin="installer" path="patch.drq" channel="1" signature="$key">
<repack_into type="file" conflict="replace">
<repack from="Data\\readme.txt" size="$(size "$src/readme.txt")"/>
$open<repack type="patch" input0_channel5="Data\\game.bin" input1="Data\\game.bin.ptc" to="Data\\game.bin" size="$(size "$src/game.new")"/>$close
<repack type="patch" input0="Data\\arch.bin" input1="Data\\arch.bin.ptc" to="Data\\arch.bin" size="$(size "$src/arch.new")"/>
</repack_into>
<repack_into type="drq" container="Data\\sounds.drq" conflict="replace">
<repack type="ogg" input0="Sound\\a.ogg" to="a.wav" size="$(size "$src/a.ref.wav")?"/>
<repack type="drqcopy" input0="Sound\\b.wav" to="b.wav" size="$(size "$src/b.wav")"/>
</repack_into>
</archive>
</archive>
</target></install>
XML
}

tree_digest() { (cd "$1" && find . -print0 | LC_ALL=C sort -z | xargs -0 -I{} sh -c 'if [ -f "{}" ]; then sha256sum "{}"; else echo "dir {}"; fi'); }

# One run over a fresh install folder holding the old game.bin (one bit of it flipped when $2 is
# "flip"); sets $status, $game, $log and the digest $before of the folder before the run.
run() {
    local wrap=$1 damage=$2
    runs=$((runs + 1))
    game="$work/run-$runs/G"
    mkdir -p "$game/Data"
    cp "$src/game.old" "$game/Data/game.bin"
    if [[ $damage == flip ]]; then
        flip_byte "$game/Data/game.bin" 2
        cp "$game/Data/game.bin" "$game/../game.damaged"
    fi
    file_list "$wrap" >"$work/InstallerFileList.xml"
    echo "<localization></localization>" >"$work/Localization.xml"
    echo "<product_data></product_data>" >"$work/ProductData.xml"
    rm -f "$bundle/int.DRQ"
    "$drqtool" create "$bundle/int.DRQ" "Localization.xml=$work/Localization.xml" "ProductData.xml=$work/ProductData.xml" \
        "InstallCD\\InstallerFileList\\InstallerFileList.xml=$work/InstallerFileList.xml" >/dev/null
    log="$game/../messages.log"
    before=$(tree_digest "$game")
    status=0
    timeout 120 "$enginerun" --path "$bundle/x" --patchlist int.DRQ --destination "$game/" --errors "$log" \
        >"$game/../out.txt" 2>&1 || status=$?
    touch "$log"
}

leftovers() { find "$1" \( -name '*.temp' -o -name '*.Temporary' -o -name '*.Trash' \) -print; }

# The whole install.
run "" ok
[[ $status == 0 ]] || { fail "install: exit $status"; cat "$log" "$game/../out.txt" >&2; }
cmp -s "$game/Data/readme.txt" "$src/readme.txt" || fail "readme.txt differs from the payload"
cmp -s "$game/Data/game.bin" "$src/game.new" || fail "game.bin differs from bsdiff's new file"
cmp -s "$game/Data/arch.bin" "$src/arch.new" || fail "arch.bin differs from bsdiff's new file"
"$drqtool" cat "$game/Data/sounds.drq" a.wav >"$work/a.out.wav" || fail "sounds.drq has no a.wav"
cmp -s "$work/a.out.wav" "$src/a.ref.wav" || fail "a.wav differs from oggdec's decoding"
"$drqtool" cat "$game/Data/sounds.drq" b.wav >"$work/b.out.wav" || fail "sounds.drq has no b.wav"
cmp -s "$work/b.out.wav" "$src/b.wav" || fail "b.wav differs from the archived one"
[[ -z $(leftovers "$game") ]] || fail "temporary or trash names left: $(leftovers "$game")"
if grep -qi "warning" "$log"; then fail "a warning was logged"; cat "$log" >&2; fi

# A damaged source: the patch checks it, the run fails and every change is undone.
run "" flip
after=$(tree_digest "$game")
[[ $status == 1 ]] || fail "damaged source: exit $status, not 1"
grep -q "(CRC mismatch: " "$log" || { fail "damaged source: no CRC mismatch message"; cat "$log" >&2; }
[[ $before == "$after" ]] || fail "damaged source: the install folder changed"

# The same inside nonfatal: the old game.bin stays, the rest is installed.
run nonfatal flip
[[ $status == 0 ]] || { fail "nonfatal: exit $status"; cat "$log" >&2; }
cmp -s "$game/Data/game.bin" "$game/../game.damaged" || fail "nonfatal: the old game.bin was not kept"
cmp -s "$game/Data/arch.bin" "$src/arch.new" || fail "nonfatal: arch.bin was not patched"
cmp -s "$game/Data/readme.txt" "$src/readme.txt" || fail "nonfatal: readme.txt was not copied"
[[ -z $(leftovers "$game") ]] || fail "nonfatal: temporary or trash names left"

# A patch archive changed after signing is refused, and nothing changes.
make_patch_archive "$bundle/patch.drq"
flip_byte "$bundle/patch.drq" 3
run "" ok
after=$(tree_digest "$game")
[[ $status == 1 ]] || fail "damaged patch archive: exit $status, not 1"
[[ $before == "$after" ]] || fail "damaged patch archive: the install folder changed"

if ((failures > 0)); then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "InstallFromArchives: all checks passed"
