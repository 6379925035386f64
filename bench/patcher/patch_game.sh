# Sourced by the patcher's comparison scripts after bench/timing.sh: the pieces every patched
# game of theirs shares. Needs root and work (timing.sh); finds build (the build folder, its first
# argument's) and key (the private half of the build's archive key) with build_folder.sh.
#   patch_game_home               the updater's home folders, below $work
#   patch_game_plist VERSION      the bundle's Info.plist of that version
#   patch_game_tables SRC         the installer's tables, the patch command and the empty lists
#                                 (patch.lst and hdfiles.lst are the caller's) into SRC
#   patch_game_old GAME SRC       the old game's bundle and archives (the caller adds its files)
#   patch_game_archive GAME SRC LIST [METHOD]
#                                 GAME/orh-patch.DRQ, signed: the tables and lists of SRC, then
#                                 every NAME=PATH line of LIST (any number), stored by drqtool's
#                                 METHOD (default none)
#   patch_game_run GAME [COMMAND...]
#                                 runs the updater on GAME (under COMMAND when given, such as
#                                 unshare); prints "wall-seconds peak-KiB" as wall_and_peak does
#                                 and fails as the updater does, with its messages

source "$root/bench/patcher/build_folder.sh"
patcher_build_folder "$build" OrhUpdater.app/Contents/MacOS/OrhUpdater tools/drqtool/drqtool
updater=$build/OrhUpdater.app/Contents/MacOS/OrhUpdater
drqtool=$build/tools/drqtool/drqtool
command -v oggenc >/dev/null || { echo "install the tool oggenc" >&2; exit 1; }

patch_game_home() {
    export XDG_CONFIG_HOME=$work/xdg/config XDG_DATA_HOME=$work/xdg/data XDG_RUNTIME_DIR=$work/xdg/runtime
    export TMPDIR=$work/xdg/tmp HOME=$work/xdg/home
    mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" "$TMPDIR" "$HOME" && chmod 700 "$XDG_RUNTIME_DIR"
}

patch_game_plist() { # VERSION
    printf '<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0">\n<dict>\n'
    printf '\t<key>CFBundleName</key>\n\t<string>Orrenhold</string>\n'
    printf '\t<key>VelmoranFileVersion</key>\n\t<string>%s</string>\n</dict>\n</plist>\n' "$1"
}

crlf() { sed 's/$/\r/' >"$1"; } # crlf FILE: standard input with CR LF line ends into FILE

patch_game_tables() {
    local src=$1 name
    crlf "$src/Localization.xml" <"$root/tests/patcher/fixtures/demo-localization.xml"
    printf '<product_defs>\nProductName Orrenhold\n</product_defs>\n' | crlf "$src/ProductDefs.xml"
    printf '<product_data>\nProductName Orrenhold\nLogFileName Orrenhold Patch Log\n</product_data>\n' | crlf "$src/ProductData.xml"
    for name in BaseHeader EntryStartToTitle EntryTitleToContent EntryContentToEnd BaseFooter; do
        printf '<!-- %s -->\n' "$name" >"$src/$name.html"
    done
    printf 'TargetVersion 2.0.1.6180\nPatchVersion 2.0.1\nProductVersionEqualTo "$(InstallPath)\\Orrenhold.app" 2.0.0.6080 0xffffffff.0xffffffff.0xffffffff.0xffffffff\n' |
        crlf "$src/patch.cmd"
    printf '' >"$src/revert.lst"
    printf '' >"$src/delete.lst"
    printf '<html><body><p>Orrenhold 2.0.1</p></body></html>\n' >"$src/Patch.html"
    patch_game_plist 2.0.0.6080 >"$src/Info.old"
    printf 'old\n' >"$src/old.txt"
    printf 'speech\n' >"$src/speech.txt"
    python3 - "$src/click.wav" <<'EOF'
import sys, wave
with wave.open(sys.argv[1], "wb") as w:
    w.setnchannels(1); w.setsampwidth(2); w.setframerate(22050)
    w.writeframes(bytes(12000))
EOF
    oggenc -Q "$src/click.wav" -o "$src/Click.ogg"
}

patch_game_old() {
    local game=$1 src=$2
    mkdir -p "$game/Orrenhold.app/Contents/MacOS" "$game/Data/enUS"
    cp "$src/Info.old" "$game/Orrenhold.app/Contents/Info.plist"
    "$drqtool" create "$game/Data/common.DRQ" "Interface\\old.txt=$src/old.txt" >/dev/null
    # The locale archive is what makes the game's locale known.
    "$drqtool" create "$game/Data/enUS/locale-enUS.DRQ" "Interface\\strings.txt=$src/speech.txt" >/dev/null
    "$drqtool" create "$game/Data/enUS/speech-enUS.DRQ" "Sound\\speech.txt=$src/speech.txt" >/dev/null
}

patch_game_archive() {
    local game=$1 src=$2 list=$3 unpack='InstallCD\Global\Unpack\' name
    local files=("${unpack}Localization.xml=$src/Localization.xml" "${unpack}ProductDefs.xml=$src/ProductDefs.xml"
        "${unpack}ProductData.xml=$src/ProductData.xml" "${unpack}Sounds\\Click.ogg=$src/Click.ogg")
    for name in BaseHeader EntryStartToTitle EntryTitleToContent EntryContentToEnd BaseFooter; do
        files+=("${unpack}InstallLogTemplate\\$name.html=$src/$name.html")
    done
    for name in patch.cmd patch.lst revert.lst hdfiles.lst delete.lst Patch.html; do files+=("$name=$src/$name"); done
    local lines
    lines=$(wc -l <"$list")
    # Room for every name: the table's size is a power of two above twice the count.
    local size=4096
    while ((size < 2 * (lines + ${#files[@]}))); do size=$((size * 2)); done
    "$drqtool" create "$game/orh-patch.DRQ" --method none --hash-size "$size" "${files[@]}" >/dev/null
    xargs -d '\n' -n 5000 "$drqtool" add "$game/orh-patch.DRQ" --method "${4:-none}" <"$list" >/dev/null
    "$drqtool" sign "$game/orh-patch.DRQ" --private-key "$key" --text ARCHIVE >/dev/null
}

patch_game_run() {
    local game=$1
    shift
    [[ -x $work/.wall_and_peak ]] || wall_and_peak true >/dev/null
    (cd "$work" && "$@" "$work/.wall_and_peak" "$updater" --path="$game/orh-patch.DRQ" --errors="$work/messages.log") || {
        echo "the updater failed on $game:" >&2
        cat "$work/messages.log" >&2
        return 1
    }
}
