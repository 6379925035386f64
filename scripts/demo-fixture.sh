# The demo's fixture, sourced by scripts/demo.sh and the on-screen main-road test: the old and
# new files of a small game, their patches, the installer's tables, and make_game, which lays out
# an installed game with its signed patch archive. Sourcing it makes the sources in $src (and
# exits on a failure); it needs root (the checkout), run (a folder it empties and makes the run's
# home, with src inside), drqtool, ptcformat and key (the private half of the build's archive key).
# check_patched also needs the sourcing script's check.

rm -rf "$run" && mkdir -p "$run/src" || exit 1
run=$(cd "$run" && pwd)
src=$run/src
export XDG_CONFIG_HOME=$run/xdg/config XDG_DATA_HOME=$run/xdg/data XDG_RUNTIME_DIR=$run/xdg/runtime
export TMPDIR=$run/xdg/tmp HOME=$run/xdg/home
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" "$TMPDIR" "$HOME" && chmod 700 "$XDG_RUNTIME_DIR"

plist() { # plist VERSION
  printf '<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0">\n<dict>\n'
  printf '\t<key>CFBundleName</key>\n\t<string>Orrenhold</string>\n'
  printf '\t<key>VelmoranFileVersion</key>\n\t<string>%s</string>\n</dict>\n</plist>\n' "$1"
}

# The old and new files, bsdiff's patches of them and their PTC containers.
python3 - "$src" <<'EOF' || exit 1
import random, sys, wave
src = sys.argv[1]
rng = random.Random(6080)
old = bytes(rng.getrandbits(8) for _ in range(200 * 1024))
new = bytearray(old)
for i in range(0, len(new), 4096):
    new[i] ^= 0x5A
new[100:100] = b"inserted in the new version\n"
open(f"{src}/a.old", "wb").write(old)
open(f"{src}/a.new", "wb").write(bytes(new))
open(f"{src}/strings.old", "w").write("Hello=Hello\nBye=Goodbye\n" * 40)
open(f"{src}/strings.new", "w").write("Hello=Welcome\nBye=Goodbye\n" * 40 + "Patched=yes\n")
open(f"{src}/Readme.old", "w").write("Orrenhold 2.0.0\n" + "Read me.\n" * 50)
open(f"{src}/Readme.new", "w").write("Orrenhold 2.0.1\n" + "Read me first.\n" * 50)
open(f"{src}/new.txt", "w").write("A file new in 2.0.1.\n" * 20)
with wave.open(f"{src}/click.wav", "wb") as w:
    w.setnchannels(1); w.setsampwidth(2); w.setframerate(22050)
    w.writeframes(b"".join(int(8000 * ((i // 25) % 2 * 2 - 1)).to_bytes(2, "little", signed=True) for i in range(6000)))
EOF
plist 2.0.0.6080 >"$src/Info.old" && plist 2.0.1.6180 >"$src/Info.new" || exit 1
for name in a strings Readme Info; do
  bsdiff "$src/$name.old" "$src/$name.new" "$src/$name.bsdiff" &&
    python3 "$ptcformat" from-bsdiff "$src/$name.old" "$src/$name.bsdiff" "$src/$name.ptc" || exit 1
done
python3 "$ptcformat" stored "$src/new.txt" "$src/new.ptc" || exit 1
oggenc -Q "$src/click.wav" -o "$src/Click.ogg" || exit 1
head -c $((256 * 1024 * 1024)) /dev/zero | tr '\0' 'L' >"$src/large.new" 2>/dev/null
python3 "$ptcformat" stored "$src/large.new" "$src/large.ptc" && rm -f "$src/large.new" || exit 1

# The installer's own data and the patch's lists, CR LF as a patch carries them.
unpack='InstallCD\Global\Unpack\'
crlf() { sed 's/$/\r/' >"$1"; }
# Every text the updater may show, so a run prints what a player would read (the fixture's
# keys are checked against the program's by tests/patcher/localization_keys.py).
crlf "$src/Localization.xml" <"$root/tests/patcher/fixtures/demo-localization.xml"
printf '<product_defs>\nProductName Orrenhold\n</product_defs>\n' | crlf "$src/ProductDefs.xml"
printf '<product_data>\nProductName Orrenhold\nLogFileName Orrenhold Patch Log\n</product_data>\n' | crlf "$src/ProductData.xml"
printf '<html><head><title>Orrenhold</title></head><body>\n' >"$src/BaseHeader.html"
printf '<div class="entry"><h2>' >"$src/EntryStartToTitle.html"
printf '</h2><div class="content">\n' >"$src/EntryTitleToContent.html"
printf '</div></div>\n' >"$src/EntryContentToEnd.html"
printf '</body></html>\n' >"$src/BaseFooter.html"
cat <<'EOF' | crlf "$src/patch.cmd"
TargetVersion 2.0.1.6180
PatchVersion 2.0.1
ProductVersionEqualTo "$(InstallPath)\Orrenhold.app" 2.0.0.6080 0xffffffff.0xffffffff.0xffffffff.0xffffffff
EOF
patch_list() { # patch_list LARGE (large: one large file; larger: three, written from one container)
  printf '%s\n' 'Interface\a.txt;a.ptc;base' 'Interface\new.txt;new.ptc;base' 'D:Interface\old.txt;base' \
    'Interface\strings.txt;strings.ptc;enUS' 'Readme.txt;Readme.ptc;enUS' \
    'Orrenhold.app\Contents\Info.plist;Info.ptc;enUS'
  [[ -n $1 ]] && printf '%s\n' 'Interface\large.txt;large.ptc;base'
  [[ $1 == larger ]] && printf '%s\n' 'Interface\large2.txt;large.ptc;base' 'Interface\large3.txt;large.ptc;base'
  return 0
}
printf '%s\n' 'Readme.txt;enUS' 'Orrenhold.app\Contents\Info.plist;enUS' | crlf "$src/hdfiles.lst"
printf '' >"$src/revert.lst"
printf '%s\n' 'Obsolete.txt' 'Legacy\Old.txt' | crlf "$src/delete.lst"
printf '<html><body><p>Orrenhold 2.0.1: what is new.</p></body></html>\n' >"$src/Patch.html"

make_game() { # make_game FOLDER [large] [CODE URL-TEMPLATE]: a product code moves the tables
  local game=$1 large=${2:-} code=${3:-} form=${4:-} name # under "InstallCD\CODE" as well
  local defs=$src/ProductDefs.xml data=$src/ProductData.xml
  mkdir -p "$game/Orrenhold.app/Contents/MacOS" "$game/Data/enUS" "$game/Cache/KDB" "$game/Legacy" &&
    cp "$src/Info.old" "$game/Orrenhold.app/Contents/Info.plist" &&
    printf 'old\n' >"$src/old.txt" && printf 'speech\n' >"$src/speech.txt" &&
    "$drqtool" create "$game/Data/common.DRQ" "Interface\\a.txt=$src/a.old" "Interface\\old.txt=$src/old.txt" &&
    "$drqtool" create "$game/Data/enUS/locale-enUS.DRQ" "Interface\\strings.txt=$src/strings.old" &&
    "$drqtool" create "$game/Data/enUS/speech-enUS.DRQ" "Sound\\speech.txt=$src/speech.txt" &&
    cp "$src/Readme.old" "$game/Readme.txt" && printf 'obsolete\n' >"$game/Obsolete.txt" &&
    printf 'old\n' >"$game/Legacy/Old.txt" && printf 'kept\n' >"$game/Legacy/Kept.txt" &&
    printf 'stale\n' >"$game/Cache/KDB/stale.kdb" && printf 'left\n' >"$game/Data/left.Temporary" || return 1
  patch_list "$large" | crlf "$src/patch.lst"
  if [[ -n $code ]]; then
    defs=$src/ProductDefs-$code.xml data=$src/ProductData-$code.xml
    printf '<product_defs>\nProductName Orrenhold\nProductCode %s\n</product_defs>\n' "$code" | crlf "$defs"
    printf '<product_data>\nProductName Orrenhold\nLogFileName Orrenhold Patch Log\nReplacementInstallerURL %s\n</product_data>\n' \
      "$(printf '%s' "$form" | sed 's/&/\&amp;/g')" | crlf "$data"
  fi
  local files=() folder
  for folder in "$unpack" ${code:+"InstallCD\\$code\\Global\\Unpack\\"}; do
    files+=("${folder}Localization.xml=$src/Localization.xml" "${folder}ProductDefs.xml=$defs" "${folder}ProductData.xml=$data")
    for name in BaseHeader EntryStartToTitle EntryTitleToContent EntryContentToEnd BaseFooter; do
      files+=("${folder}InstallLogTemplate\\$name.html=$src/$name.html")
    done
    files+=("${folder}Sounds\\Click.ogg=$src/Click.ogg")
  done
  for name in patch.cmd patch.lst revert.lst hdfiles.lst delete.lst Patch.html; do files+=("$name=$src/$name"); done
  for name in a strings Readme Info new; do files+=("$name.ptc=$src/$name.ptc"); done
  [[ -n $large ]] && files+=("large.ptc=$src/large.ptc")
  # Stored, not compressed: the damaged-archive run flips a byte of a known file's contents.
  "$drqtool" create "$game/orh-patch.DRQ" --method none "${files[@]}" &&
    "$drqtool" sign "$game/orh-patch.DRQ" --private-key "$key" --text ARCHIVE
}

check_patched() { # check_patched GAME: the patched files against bspatch's, which stay in $src/NAME.expected
  local game=$1 name
  for name in a strings Readme Info; do bspatch "$src/$name.old" "$src/$name.expected" "$src/$name.bsdiff"; done
  "$drqtool" cat "$game/Data/patch.DRQ" 'Interface\a.txt' >"$run/a.out" 2>/dev/null
  check "a.txt in Data/patch.DRQ equals bspatch's" cmp "$run/a.out" "$src/a.expected"
  "$drqtool" cat "$game/Data/enUS/patch-enUS.DRQ" 'Interface\strings.txt' >"$run/strings.out" 2>/dev/null
  check "strings.txt in Data/enUS/patch-enUS.DRQ equals bspatch's" cmp "$run/strings.out" "$src/strings.expected"
  check "Readme.txt equals bspatch's" cmp "$game/Readme.txt" "$src/Readme.expected"
  check "Info.plist equals bspatch's" cmp "$game/Orrenhold.app/Contents/Info.plist" "$src/Info.expected"
}
