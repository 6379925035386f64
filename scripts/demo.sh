#!/usr/bin/env bash
# The first end-to-end patch, run headless: a small installed game and its signed patch archive
# are made from nothing, the updater patches the game, and every result is checked against an
# outside tool (bspatch, cmp, drqtool, xmllint, sha256sum). Then the roads that must change
# nothing: a second run on the patched game, a non-destructive run, a damaged loose file, a
# damaged patch archive, a misspelt option, and a stop while a large file is written. Last, runs
# that a launching process drives over the launcher channel (a Python peer written from the
# message table): the frames it receives, its quit request and its going away before the end,
# refused connections and nothing listening at all. Then the self-update: a lookup page on a local
# web server publishes a newer, signed installer while a patch is being written; the patch is
# rolled back, the newer installer is stored and run in the updater's place, and the next start
# runs the stored one at once; all of it again with the runtime folder on a tmpfs apart from the
# data folder, as on a desktop. Last, the updater killed at 40 moments of a run, each followed by
# another run, which must leave the old or the new game, whole.
#
#   bash scripts/demo.sh                      installs the packages, builds build/demo with an
#                                             archive key made there, runs and checks
#   bash scripts/demo.sh --run BUILD KEY RUN  runs and checks over a built tree whose archive key's
#                                             private half is KEY, in the folder RUN (CTest)
#   bash scripts/demo.sh --window [--run ...] the first patch alone, with the progress window (on
#                                             $DISPLAY, else under xvfb-run), saving screenshots of
#                                             it mid-copy and at the end in RUN (build/demo/run)
#                                             as progress.png and done.png, and pressing OK itself
#
# Prints one "ok" or "FAIL" line per check; the exit status is the number of failed checks.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

window=
[[ ${1:-} == --window ]] && { window=1; shift; }
if [[ ${1:-} == --run ]]; then
  build=${2:?build folder}; key=${3:-}; run=${4:?run folder}
  # A build without a key of its own accepts no archive this script can sign: CTest skips.
  [[ -n $key && -s $key ]] || { echo "skipped: the build has no archive key of its own"; exit 77; }
else
  bash "$root/scripts/deps.sh" || exit 1
  build=$root/build/demo
  mkdir -p "$build/keys"
  if [[ ! -s $build/keys/archive.pem ]]; then
    (umask 077 && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$build/keys/archive.pem" 2>/dev/null) || exit 1
  fi
  openssl pkey -in "$build/keys/archive.pem" -pubout -out "$build/keys/archive.pub.pem" || exit 1
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORAN_TESTS=OFF -DVELMORAN_BENCH=OFF \
    -DVELMORAN_ARCHIVE_KEY_PEM="$build/keys/archive.pub.pem" >"$build/configure.log" 2>&1 || { tail -20 "$build/configure.log"; exit 1; }
  cmake --build "$build" --target OrhUpdater drqtool >"$build/build.log" 2>&1 || { tail -30 "$build/build.log"; exit 1; }
  key=$build/keys/archive.pem; run=$build/run
fi

if [[ -n $window && -z ${DISPLAY:-} ]]; then
  # No display of the user's: a virtual one.
  exec xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" --window --run "$build" "$key" "$run"
fi
updater=$build/OrhUpdater.app/Contents/MacOS/OrhUpdater
drqtool=$build/tools/drqtool/drqtool
ptcformat=$root/tools/ptc/ptcformat.py
failures=0
check() { # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@" >/dev/null 2>&1; then echo "ok - $what"; else echo "FAIL - $what"; failures=$((failures + 1)); fi
}
contains() { grep -qF -- "$2" "$1"; }
lacks() { ! grep -qF -- "$2" "$1"; }


# The run folder and its home, the sources, the installer's tables, patch_list and make_game.
source "$root/scripts/demo-fixture.sh"
updater_run() { # updater_run GAME LOG [options...]: the exit status in $status ($bound: seconds to end a hang)
  local game=$1 log=$2; shift 2
  (cd "$run" && ${bound:+timeout -s KILL $bound} "$updater" --path="$game/orh-patch.DRQ" --errors="$log" "$@" >"$log.out" 2>&1)
  status=$?
}
tree_sums() { (cd "$1" && find . -type f -print0 | sort -z | xargs -0 sha256sum); }
if [[ -n $window ]]; then
  source "$root/scripts/demo-window.sh"
  echo "$failures failed"
  exit "$failures"
fi

# --- The patch ---------------------------------------------------------------------------------
game=$run/game
make_game "$game" || { echo "FAIL - the game and its patch could not be made"; exit 1; }
# What the player keeps in the game under leftover-like names, a folder only leftovers fill, and
# links from the game into a tree outside it that is full of leftover names.
user_files=(mods.temp/mymod.dat Screens.Temporary/shot.png Backup.Trash/save.dat .Trash/recovered.doc
  Data/.temp/cache.bin save save.20261219.Trash)
outside=$run/outside
mkdir -p "$outside/sub.temp" "$outside/empty.temp" "$game/Fresh" "$game/Data/emptied/deeper" || exit 1
for name in victim.temp sub.temp/x.temp y y.Trash z.Temporary; do printf '%s\n' "$name" >"$outside/$name"; done
for name in "${user_files[@]}"; do mkdir -p "$game/$(dirname "$name")" && printf '%s\n' "$name" >"$game/$name"; done
printf 'left\n' >"$game/Data/emptied/deeper/x.temp"
ln -s "$outside" "$game/Data/outside" && ln -s "$outside/sub.temp" "$game/Data/linked.temp" &&
  ln -s "$outside/y.Trash" "$game/Readme.txt.Trash" &&
  ln -s "$outside/z.Temporary" "$game/Data/shot.Temporary" || exit 1
outside_state() { find "$outside" -printf '%P %y %m %l\n' | sort; tree_sums "$outside"; }
outside_state >"$run/outside.before"
(cd "$game" && sha256sum "${user_files[@]}") >"$run/user.sums"
cp "$game/Data/common.DRQ" "$run/common.before" && cp "$game/Data/enUS/locale-enUS.DRQ" "$run/locale.before"
updater_run "$game" "$run/messages.log"
check "the patch exits 0 (exit $status)" test "$status" -eq 0
check_patched "$game"
"$drqtool" cat "$game/Data/patch.DRQ" 'Interface\new.txt' >"$run/new.out" 2>/dev/null
check "new.txt in Data/patch.DRQ equals the new file" cmp "$run/new.out" "$src/new.txt"
"$drqtool" list "$game/Data/patch.DRQ" --all >"$run/patch.list" 2>&1
check "old.txt has its delete marker in Data/patch.DRQ" contains "$run/patch.list" $'Interface\\old.txt\tdelete marker'
"$drqtool" list "$game/Data/enUS/backup-enUS.DRQ" >"$run/backup.list" 2>&1
check "backup-enUS.DRQ holds the new Readme.txt" contains "$run/backup.list" 'Readme.txt'
check "backup-enUS.DRQ holds the new Info.plist" contains "$run/backup.list" 'Info.plist'
check "common.DRQ is unchanged" cmp "$game/Data/common.DRQ" "$run/common.before"
check "locale-enUS.DRQ is unchanged" cmp "$game/Data/enUS/locale-enUS.DRQ" "$run/locale.before"
check "Obsolete.txt is gone" test ! -e "$game/Obsolete.txt"
check "Legacy/Old.txt is gone, Legacy/Kept.txt stays" test ! -e "$game/Legacy/Old.txt" -a -f "$game/Legacy/Kept.txt"
check "stale.kdb is gone" test ! -e "$game/Cache/KDB/stale.kdb"
check "left.Temporary is gone" test ! -e "$game/Data/left.Temporary"
check "Cache/KDB/enUS is there" test -d "$game/Cache/KDB/enUS"
check "Patch.html is there" cmp "$game/Patch.html" "$src/Patch.html"
leftover_names() {
  (cd "$game" && find . \( -iname '*.temp' -o -iname '*.temporary' -o -iname '*.trash' \) -printf '%P\n' | sort)
}
check "no temporary or trash name is left but the player's" cmp <(leftover_names) \
  <(printf '%s\n' .Trash Backup.Trash Data/.temp Screens.Temporary mods.temp save.20261219.Trash | sort)
check "the player's files are kept byte for byte" \
  bash -c 'cd "$1" && sha256sum --quiet -c "$2"' _ "$game" "$run/user.sums"
check "a fresh empty folder is kept" test -d "$game/Fresh"
check "a folder that only leftovers filled is gone" test ! -e "$game/Data/emptied"
check "the links into the outside tree are kept or removed as links" \
  test -L "$game/Data/outside" -a ! -L "$game/Data/linked.temp" -a ! -L "$game/Readme.txt.Trash" \
  -a ! -L "$game/Data/shot.Temporary"
check "the outside tree is unchanged" cmp "$run/outside.before" <(outside_state)
check "the private temporary folder is gone" test -z "$(find "$XDG_RUNTIME_DIR" "$TMPDIR" -mindepth 1 -maxdepth 1 -type d)"
html=$(find "$XDG_DATA_HOME/Velmoran Entertainment/Logs/Orrenhold" -name '*.html' 2>/dev/null | head -1)
xmllint --html --xpath 'string((//h2)[1])' "${html:-/dev/null}" >"$run/title.txt" 2>/dev/null
check "the HTML log's entry is titled with both versions" contains "$run/title.txt" 'Orrenhold (2.0.0.6080 - 2.0.1.6180)'
check "the HTML log passes xmllint --html" xmllint --html --noout "${html:-/dev/null}"
check "messages.log holds one block" test "$(grep -c '====  Message Log' "$run/messages.log")" -eq 1
check "messages.log has no WARNING or ERROR" lacks "$run/messages.log" 'WARNING:'
check "messages.log has no ERROR" lacks "$run/messages.log" 'ERROR:'

# --- A second run on the patched game changes nothing ------------------------------------------
tree_sums "$game" >"$run/patched.sums"
updater_run "$game" "$run/rerun.log"
check "a second run exits 3 (exit $status)" test "$status" -eq 3
check "it says the game is newer" contains "$run/rerun.log" 'exactly, but you have the newer version 2.0.1.6180.'
check "the patched game is unchanged" cmp "$run/patched.sums" <(tree_sums "$game")

# --- A run killed past its commit point -------------------------------------------------------
# The updater is killed as soon as its update record carries the commit mark (a fresh game each
# attempt, until a kill lands there); the next start finishes the update and, finding the game at
# the patch's version, says the patch was applied.
records="$XDG_DATA_HOME/Velmoran/Update Records"
kill_at_record() { # kill_at_record TEXT COMMAND...: SIGKILL once a record holds TEXT; 0 when it did
  python3 -c 'import os, signal, subprocess, sys
folder, want = sys.argv[1], sys.argv[2]
process = subprocess.Popen(sys.argv[3:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
while process.poll() is None:
    try:
        names = [name for name in os.listdir(folder) if not name.startswith(".")]
    except OSError:
        names = []
    for name in names:
        try:
            text = open(os.path.join(folder, name)).read()
        except OSError:
            continue
        if want in text:
            os.kill(process.pid, signal.SIGKILL)
            process.wait()
            sys.exit(0)
sys.exit(1)' "$records" "$@"
}
# Killed runs leave their private temporary folders: theirs are kept apart from the other runs'.
killed_temp=$run/xdg/killed
mkdir -p "$killed_temp/runtime" "$killed_temp/tmp" && chmod 700 "$killed_temp/runtime"
# What an uninterrupted run makes of a fresh game, to compare with.
reference=$run/reference
make_game "$reference" && updater_run "$reference" "$run/reference.log" && tree_sums "$reference" >"$run/reference.sums"
rm -rf "$reference"
committed=$run/committed landed=
for ((attempt = 0; attempt < 10; ++attempt)); do
  rm -rf "$committed" && make_game "$committed" || break
  rm -rf "$records"/*.record
  (cd "$run" && XDG_RUNTIME_DIR=$killed_temp/runtime TMPDIR=$killed_temp/tmp kill_at_record $'stage\tcommitted\n' \
    "$updater" --path="$committed/orh-patch.DRQ" --errors="$run/committed.log") && { landed=1; break; }
done
check "a kill lands after the commit mark (in $attempt earlier attempts it did not)" test -n "$landed"
updater_run "$committed" "$run/finished.log"
check "the next start exits 0 (exit $status)" test "$status" -eq 0
check "it finishes the interrupted update" contains "$run/finished.log" 'MESSAGE: Finishing an interrupted update.'
check "it says the patch was applied" contains "$run/finished.log" 'The patch was applied.'
check "it leaves the patched game" cmp "$run/reference.sums" <(tree_sums "$committed")
check "no temporary or trash name is left after it" test -z "$(find "$committed" \( -iname '*.temp' -o -iname '*.trash' \))"
check "and no update record" test -z "$(ls -A "$records" 2>/dev/null)"
rm -rf "$committed"

# --- Runs that must leave a fresh game exactly as it was -------------------------------------------
unchanged_run() { # unchanged_run NAME EXIT TEXT [large] -- options...
  local name=$1 expected=$2 text=$3 large=$4; shift 5
  local fresh=$run/$name
  make_game "$fresh" "$large" || { echo "FAIL - $name: the game could not be made"; failures=$((failures + 1)); return; }
  [[ -n ${prepare:-} ]] && $prepare "$fresh"
  tree_sums "$fresh" >"$run/$name.sums"
  if [[ -n ${stop_while_writing:-} ]]; then
    (cd "$run" && exec "$updater" --path="$fresh/orh-patch.DRQ" --errors="$run/$name.log" "$@" >"$run/$name.log.out" 2>&1) &
    local pid=$!
    # Stopped once the install writes its first file into the game (the bound only ends a hang).
    for ((i = 0; i < 1200; ++i)); do
      [[ -n $(find "$fresh" -type f -newer "$run/$name.sums" -print -quit) ]] && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    kill -TERM "$pid" 2>/dev/null; wait "$pid"; status=$?
  else
    updater_run "$fresh" "$run/$name.log" "$@"
  fi
  check "$name exits $expected (exit $status)" test "$status" -eq "$expected"
  [[ -n $text ]] && check "$name says \"$text\"" contains "$run/$name.log" "$text"
  check "$name leaves the game unchanged" cmp "$run/$name.sums" <(tree_sums "$fresh")
}
unchanged_run nondestructive 2 ' CANCEL:' '' -- --nondestructive=1
damage_readme() { printf 'X' | dd of="$1/Readme.txt" bs=1 seek=5 conv=notrunc 2>/dev/null; }
prepare=damage_readme unchanged_run crc 1 '(CRC mismatch' '' --
check "crc: the mismatch is an ERROR line" grep -q 'ERROR:.*(CRC mismatch' "$run/crc.log"
damage_notes() { # one flipped byte inside Patch.html's stored bytes
  local archive=$1/orh-patch.DRQ offset
  offset=$(python3 -c 'import sys; d=open(sys.argv[1],"rb").read(); print(d.find(b"what is new"))' "$archive")
  printf 'W' | dd of="$archive" bs=1 seek="$offset" conv=notrunc 2>/dev/null
}
prepare=damage_notes unchanged_run corrupt 3 'is corrupt or not authentic' '' --
cut_archive() { truncate -s 100 "$1/orh-patch.DRQ"; } # the header stays, the tables are gone
prepare=cut_archive unchanged_run truncated 3 "The patch file \"$run/truncated/orh-patch.DRQ\" is damaged." '' --
unchanged_run misspelt 3 'nondestructiv' '' -- --nondestructiv=1
unchanged_run elsewhere 3 'is not the game folder' '' -- --destination="$run/other"
stop_while_writing=1 unchanged_run stopped 2 '' large --
# A FIFO where the updater reads, with nobody at its other end, is refused as not a file.
fifo_at() { rm -f "$1/$2" && mkfifo "$1/$2"; }
fifo_plist() { fifo_at "$1" Orrenhold.app/Contents/Info.plist; }
fifo_readme() { fifo_at "$1" Readme.txt; }
bound=60 prepare=fifo_plist unchanged_run fifo-plist 3 'Orrenhold.app could not be read.' '' --
bound=60 prepare=fifo_readme unchanged_run fifo-readme 1 'Readme.txt cannot be changed.' '' --
check "fifo-plist: the FIFO is left as it was" test -p "$run/fifo-plist/Orrenhold.app/Contents/Info.plist"
check "fifo-readme: the FIFO is left as it was" test -p "$run/fifo-readme/Readme.txt"

# A player may cap the address space a program takes (ulimit -v): under 512 MiB the large variant
# runs to its end. The heap's per-thread arenas once took that space and the C library ended the
# process when a thread started; three runs, since that showed in some runs only. A sanitizer's
# shadow memory takes terabytes of address space: those builds skip it (the bundle's executable is
# static; the updater it becomes carries the sanitizer's runtime).
if ldd "$(dirname "$updater")/OrhUpdaterBody" | grep -q 'lib[at]san'; then
  echo "ok - capped: skipped in a sanitizer build"
elif make_game "$run/capped" large; then
  for round in 1 2 3; do
    rm -rf "$run/capped-game" && cp -a "$run/capped" "$run/capped-game"
    (cd "$run" && ulimit -v $((512 * 1024)) &&
      exec "$updater" --path="$run/capped-game/orh-patch.DRQ" --errors="$run/capped.log" >"$run/capped.log.out" 2>&1)
    status=$?
    check "capped at 512 MiB, run $round: the large patch exits 0 (exit $status)" test "$status" -eq 0
  done
  rm -rf "$run/capped" "$run/capped-game"
else
  echo "FAIL - capped: the game could not be made"; failures=$((failures + 1))
fi

# A player's file whose name differs from a patched one only in case is the player's: the patch
# replaces the game's Readme.txt and leaves README.TXT as it was, with no trash name behind.
twin=$run/twin
if make_game "$twin"; then
  printf 'my own notes\n' >"$twin/README.TXT"
  updater_run "$twin" "$run/twin.log"
  check "twin: the patch beside a player's case twin exits 0 (exit $status)" test "$status" -eq 0
  check "twin: Readme.txt is patched" cmp "$twin/Readme.txt" "$src/Readme.expected"
  check "twin: the player's README.TXT is kept byte for byte" test "$(cat "$twin/README.TXT")" = "my own notes"
  check "twin: no trash or temporary name is left" test -z "$(find "$twin" \( -iname '*.temp' -o -iname '*.trash' \))"
  updater_run "$twin" "$run/twin-again.log"
  check "twin: the next run finds the game patched (exit $status)" test "$status" -eq 3
  check "twin: and the twin still kept" test "$(cat "$twin/README.TXT")" = "my own notes"
else
  echo "FAIL - twin: the game could not be made"; failures=$((failures + 1))
fi

# A game folder whose path has the 768 bytes the updater takes at most patches like any other,
# messages and all; in one a byte longer nothing starts, and the one line says why.
deep=$run/deep
while (( ${#deep} < 768 - 2 )); do
  deep=$deep/$(printf '%*s' $(( 768 - 3 - ${#deep} > 200 ? 200 : 768 - 3 - ${#deep} )) '' | tr ' ' d)
done
deep=$deep/g
if (( ${#deep} == 768 )) && make_game "$deep" && make_game "${deep}x"; then
  updater_run "$deep" "$run/deep.log"
  check "deep: a game folder of 768 bytes patches (exit $status)" test "$status" -eq 0
  check "deep: Readme.txt is patched" cmp "$deep/Readme.txt" "$src/Readme.expected"
  check "deep: no ERROR" lacks "$run/deep.log" 'ERROR:'
  check "deep: and no WARNING" lacks "$run/deep.log" 'WARNING:'
  updater_run "${deep}x" "$run/deeper.log"
  check "deep: one of 769 bytes is refused at the start (exit $status)" test "$status" -eq 3
  check "deep: with the limit and the length" contains "$run/deeper.log" \
    "The game folder's path is 769 bytes long; the updater works in a folder whose path is at most 768 bytes long."
  check "deep: and left as it was" cmp "${deep}x/Readme.txt" "$src/Readme.old"
  rm -rf "$run/deep"
else
  echo "FAIL - deep: the games could not be made"; failures=$((failures + 1))
fi

# A failed first run of a user (no log folder yet): its message log holds its error, and no
# warning that the install log could not be written.
first=$run/first-failed firsthome=$run/xdg/first
mkdir -p "$firsthome"/{config,data,runtime,tmp,home} && chmod 700 "$firsthome/runtime"
if make_game "$first" && damage_readme "$first"; then
  XDG_CONFIG_HOME=$firsthome/config XDG_DATA_HOME=$firsthome/data XDG_RUNTIME_DIR=$firsthome/runtime \
    TMPDIR=$firsthome/tmp HOME=$firsthome/home updater_run "$first" "$run/first-failed.log"
  check "first-failed: a user's first run that fails exits 1 (exit $status)" test "$status" -eq 1
  check "first-failed: its message log holds its error" contains "$run/first-failed.log" '(CRC mismatch'
  check "first-failed: and no warning about the install log" lacks "$run/first-failed.log" 'could not be created'
  check "first-failed: no WARNING at all" lacks "$run/first-failed.log" 'WARNING:'
else
  echo "FAIL - first-failed: the game could not be made"; failures=$((failures + 1))
fi

# A folder of the game that is a link leading out of it: the delete list's file below a linked
# folder and the clean-up's new folder below a linked Cache/KDB are refused, naming the link, and
# neither the game nor the folder outside changes.
link_out() { # link_out GAME FOLDER: the folder moved out of the game, a link left at its name
  local outside=$run/outside-${1##*/}
  mkdir -p "$outside" && mv "$1/$2" "$outside/" && ln -s "$outside/${2##*/}" "$1/$2" &&
    tree_sums "$outside" >"$outside.sums"
}
link_legacy() { link_out "$1" Legacy; }
link_kdb() { link_out "$1" Cache/KDB; }
for linked in legacy:Legacy kdb:Cache/KDB; do
  name=linked-${linked%%:*}
  prepare=link_${linked%%:*} unchanged_run "$name" 1 'leads through the link' '' --
  check "$name: the message names the link" contains "$run/$name.log" "the link \"$run/$name/${linked#*:}\""
  check "$name: the folder outside is unchanged" cmp "$run/outside-$name.sums" <(tree_sums "$run/outside-$name")
done

# --- Runs a launching process drives ----------------------------------------------------------
# The launcher is a Python peer written from the channel's message table; it logs every frame it
# receives and answers as its options say.
launcher=$root/tests/app/fixtures/launcher_peer.py
start_launcher() { # start_launcher LOG [options...]: $launcher_pid, $launcher_port
  local log=$1; shift
  python3 "$launcher" "$@" >"$log" </dev/null &
  launcher_pid=$! launcher_port=
  for ((i = 0; i < 400; ++i)); do
    # The peer's shell makes the log as it starts: it may not be there yet.
    [[ -e $log ]] && launcher_port=$(sed -n 's/^port //p' "$log")
    [[ -n $launcher_port ]] && break
    sleep 0.05
  done
}
hidden_run() { # hidden_run NAME GAME PORT [options...]: $status, $updater_pid, $milliseconds
  local name=$1 game=$2 port=$3; shift 3
  local start
  start=$(date +%s%3N)
  (cd "$run" && exec "$updater" --path="$game/orh-patch.DRQ" --errors="$run/$name.log" --hiddenProcessing=1 \
    --hiddenPort="$port" "$@" >"$run/$name.log.out" 2>&1) &
  updater_pid=$!
  wait "$updater_pid"; status=$?
  milliseconds=$(($(date +%s%3N) - start))
  [[ -n ${launcher_pid:-} ]] && { wait "$launcher_pid" 2>/dev/null; launcher_pid=; }
}
launcher_frames_ok() { python3 "$launcher" --check "$1" "$2"; }

hidden=$run/hidden
make_game "$hidden" || { echo "FAIL - hidden: the game could not be made"; failures=$((failures + 1)); }
start_launcher "$run/hidden.frames"
hidden_run hidden "$hidden" "$launcher_port"
check "a launcher's run exits 0 (exit $status)" test "$status" -eq 0
check "the launcher received the table's frames in order" launcher_frames_ok "$run/hidden.frames" "$updater_pid"
check "the launcher's run patched the game" cmp "$hidden/Readme.txt" "$src/Readme.expected"

launcher_unchanged() { # launcher_unchanged NAME EXIT [large] -- launcher options...
  local name=$1 expected=$2 large=$3; shift 4
  local fresh=$run/$name
  make_game "$fresh" "$large" || { echo "FAIL - $name: the game could not be made"; failures=$((failures + 1)); return; }
  tree_sums "$fresh" >"$run/$name.sums"
  start_launcher "$run/$name.frames" "$@"
  hidden_run "$name" "$fresh" "$launcher_port"
  check "$name exits $expected (exit $status)" test "$status" -eq "$expected"
  check "$name leaves the game unchanged" cmp "$run/$name.sums" <(tree_sums "$fresh")
  [[ -z $large ]] || rm -rf "$fresh"
}
launcher_unchanged launcher-quit 2 large -- --on-progress 1:quit
# A launcher that closes its end is noticed by the receive thread after about three seconds of
# empty receives: the run must outlast that by far on a fast, idle machine, so it writes three
# large files.
launcher_unchanged launcher-gone 2 larger -- --on-progress 1:close
launcher_unchanged handshake-closed 3 '' -- --handshake close
launcher_unchanged hello-refused 3 '' -- --hello refuse
toggled=$run/launcher-toggle
make_game "$toggled" && start_launcher "$run/launcher-toggle.frames" --on-progress 1:toggle &&
  hidden_run launcher-toggle "$toggled" "$launcher_port"
check "a show-or-hide request changes nothing: exit 0 (exit $status)" test "$status" -eq 0
nobody=$run/nobody
make_game "$nobody" && tree_sums "$nobody" >"$run/nobody.sums"
unused=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
hidden_run nobody "$nobody" "$unused"
check "with nothing listening the run exits 3 (exit $status)" test "$status" -eq 3
check "after trying for 5 seconds ($milliseconds ms)" test "$milliseconds" -ge 4500
check "with nothing listening the game is unchanged" cmp "$run/nobody.sums" <(tree_sums "$nobody")

# --- Self-update -------------------------------------------------------------------------------
# A game whose product data names a lookup page on a web server started here (Python's, on
# 127.0.0.1): the page points at a signed archive holding a newer installer. The archive is held
# back until the install has begun writing, so the hand-over has to cancel an install under way.
in_order() { # in_order FILE TEXT...: each text appears after the one before it
  python3 -c 'import sys
text, at = open(sys.argv[1]).read(), 0
for part in sys.argv[2:]:
    at = text.find(part, at)
    if at < 0: sys.exit(1)
    at += len(part)' "$@"
}
site=$run/site launched=$run/launched.txt
wait_for_launch() { # the launched program records its arguments as it starts (the bound ends a hang)
  for ((i = 0; i < 600; ++i)); do [[ -e $launched ]] && return; sleep 0.05; done
}
# The replacement names the updater's own product, as the running updater's bundle does.
mkdir -p "$site" "$src/replacement" &&
  plist 9.0.0.2 | sed 's|<dict>|&\n\t<key>CFBundleIdentifier</key>\n\t<string>com.velmoran.OrhUpdater</string>|' \
    >"$src/replacement/Info.plist" &&
  printf '#!/bin/sh\nprintf "%%s\\n" "$@" >"%s.part" && mv "%s.part" "%s"\n' "$launched" "$launched" "$launched" \
    >"$src/replacement/Installer" &&
  printf '%s\n' 'extract Installer.app\Contents\Info.plist' 'extract Installer.app\Contents\MacOS\Installer' |
    crlf "$src/replacement/prepatch.lst" &&
  "$drqtool" create "$site/replacement.DRQ" "Installer.app\\Contents\\Info.plist=$src/replacement/Info.plist" \
    "Installer.app\\Contents\\MacOS\\Installer=$src/replacement/Installer" "prepatch.lst=$src/replacement/prepatch.lst" &&
  "$drqtool" sign "$site/replacement.DRQ" --private-key "$key" --text ARCHIVE >/dev/null || exit 1
rm -f "$run/server.in" && mkfifo "$run/server.in" || exit 1
python3 "$root/tests/app/fixtures/replacement_server.py" "$site" "$run/requests.log" <"$run/server.in" >"$run/server.port" &
server_pid=$!
exec {server_in}>"$run/server.in" # the server serves until this closes
for ((i = 0; i < 400; ++i)); do [[ -s $run/server.port ]] && break; sleep 0.05; done
web="http://127.0.0.1:$(head -1 "$run/server.port")"
printf '%s\r\nnot this line\r\n' "$web/replacement.DRQ" >"$site/lookup"
self=$run/self-update
own=$(python3 -c 'import plistlib, sys; print(plistlib.load(open(sys.argv[1], "rb"))["VelmoranFileVersion"])' \
  "$build/OrhUpdater.app/Contents/Info.plist") || exit 1
lookup="$web/lookup?code=Orh&build=${own##*.}&os=OSX"
make_game "$self" large Orh "$web/lookup?code=%s&build=%d&os=%s" || { echo "FAIL - self-update: the game could not be made"; exit 1; }
self_update() { # self_update NAME DATA RUNTIME: the self-update and the next start, with these folders
  local name=$1 data=$2 runtime=$3 pid
  local replacements=$data/Velmoran/InstallerReplacements stored=$data/Velmoran/InstallerReplacements/Orh/9.0.0.2
  local sums=$run/$name.sums
  tree_sums "$self" >"$sums"
  # A replacement stored earlier that is only as new as the updater itself is passed over.
  mkdir -p "$replacements/Orh/$own/Installer.app/Contents" "$runtime" && chmod 700 "$runtime" &&
    plist "$own" >"$replacements/Orh/$own/Installer.app/Contents/Info.plist" || return 1
  rm -f "$launched" && : >"$run/requests.log"
  # Left by a run killed while it downloaded: the start that hands over removes it first, since
  # the install it stops never reaches the clean-up at its end.
  # Dated before the sums, so the wait below still waits for this run's own writes.
  printf 'left by a kill\n' >"$self/Data/killed-download.temp" && touch -d @0 "$self/Data/killed-download.temp"
  touch "$site/replacement.DRQ.hold"
  (cd "$run" && XDG_DATA_HOME=$data XDG_RUNTIME_DIR=$runtime exec "$updater" --path="$self/orh-patch.DRQ" \
    --errors="$run/$name.log" >"$run/$name.log.out" 2>&1) &
  pid=$!
  # The bound only ends a hang.
  for ((i = 0; i < 1200; ++i)); do
    [[ -n $(find "$self" -type f -newer "$sums" -print -quit) ]] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  rm -f "$site/replacement.DRQ.hold"
  wait "$pid"; status=$?
  check "$name: a published replacement ends the run with exit 2 (exit $status)" test "$status" -eq 2
  check "$name: the install under way is rolled back: the game is unchanged but for its leftovers" \
    cmp <(grep -v -e '\.temp$' -e '\.Temporary$' "$sums") <(tree_sums "$self")
  check "$name: the leftover of a killed run is gone" test ! -e "$self/Data/killed-download.temp"
  wait_for_launch
  check "$name: the replacement runs with the updater's own arguments" \
    cmp "$launched" <(printf '%s\n' "--path=$self/orh-patch.DRQ" "--errors=$run/$name.log")
  check "$name: the replacement is stored under its version" cmp "$stored/Installer.app/Contents/Info.plist" "$src/replacement/Info.plist"
  check "$name: its program may be run (mode 755)" test "$(stat -c %a "$stored/Installer.app/Contents/MacOS/Installer")" = 755
  check "$name: nothing else is left beside it" test "$(ls -A "$replacements/Orh" | tr '\n' ' ')" = "$own 9.0.0.2 "
  check "$name: the downloaded archive is gone" test ! -e "$stored/replacement-installer.DRQ"
  check "$name: no download folder is left" \
    test -z "$(find "$runtime" "$TMPDIR" "$replacements" \( -name 'Installer_*' -o -name 'Download_*' \) -print -quit)"
  check "$name: the server saw the lookup, then the archive" \
    in_order "$run/requests.log" "${lookup#"$web"}"$'\n' /replacement.DRQ$'\n'
  check "$name: InstallerReplacement.log tells each step in order" in_order "$replacements/InstallerReplacement.log" \
    "Newest replacement installer ($own) is not newer than this installer ($own).  Ignoring." \
    "Looking for replacement installer information at '$lookup'." \
    "Downloading from '$web/replacement.DRQ' to '$replacements/Orh/Download_" "File download succeeded." \
    "Prepatch file parsing succeeded." "Removed darqa archive '" "Replacement installer's version is '9.0.0.2'." \
    "Replacement installer folder is '$replacements/Orh'." "Moving replacement installer to '$stored'." \
    "Move succeeded." "Success!" "Launching replacement installer version '9.0.0.2' at '$stored/Installer.app'."
  rm -f "$launched"
  # What a run killed while it handed over leaves: a temporary name in the game. The start that
  # hands over at once removes it first, with the game's other leftovers, as the end of an
  # install would.
  printf 'left by a kill\n' >"$self/Data/handover.temp"
  local requests; requests=$(wc -l <"$run/requests.log")
  (cd "$run" && XDG_DATA_HOME=$data XDG_RUNTIME_DIR=$runtime exec "$updater" --path="$self/orh-patch.DRQ" \
    --errors="$run/$name-2.log" >"$run/$name-2.log.out" 2>&1)
  status=$?
  check "$name: the next start hands over at once: exit 2 (exit $status)" test "$status" -eq 2
  wait_for_launch
  check "$name: the stored replacement runs" cmp "$launched" <(printf '%s\n' "--path=$self/orh-patch.DRQ" "--errors=$run/$name-2.log")
  check "$name: without asking the server" test "$(wc -l <"$run/requests.log")" -eq "$requests"
  check "$name: the leftovers are gone, and the game is otherwise unchanged" \
    cmp <(grep -v -e '\.temp$' -e '\.Temporary$' "$sums") <(tree_sums "$self")
  check "$name: both runs removed their private temporary folders" \
    test -z "$(find "$runtime" "$TMPDIR" -mindepth 1 -maxdepth 1 -type d)"
}
self_update self-update "$run/xdg/self-data" "$XDG_RUNTIME_DIR"
# Again as on a desktop: the runtime folder, where the download used to be unpacked, on a tmpfs,
# the data folder on disk.
shm_runtime=$(mktemp -d /dev/shm/velmoran-demo-XXXXXX) || exit 1
if [[ $(stat -f -c %T "$shm_runtime") == tmpfs && $(stat -c %d "$shm_runtime") != $(stat -c %d "$run") ]]; then
  self_update self-update-tmpfs "$run/xdg/self-data-tmpfs" "$shm_runtime"
else
  echo "FAIL - self-update-tmpfs: /dev/shm is no tmpfs apart from $run"; failures=$((failures + 1))
fi
rm -rf "$shm_runtime"
exec {server_in}>&-
wait "$server_pid"

# A key without its text would have been shown raw (and named on standard output).
check "no run showed a message key without its text" test -z "$(grep -l 'Missing symbol' "$run"/*.out 2>/dev/null)"

# --- Kills at any moment ----------------------------------------------------------------------
# SIGKILL at 40 moments spread over a run of the large variant, each on a fresh copy of the game;
# the run after it finishes or undoes what the killed one left, so the game is whole, old or new,
# and no temporary or trash name is left.
kills=$run/kills
mkdir -p "$kills"
# The patch archive is only read: each copy links it instead of copying its quarter gigabyte, and
# the sums leave it out.
fresh_copy() {
  rm -rf "$kills/game" && mkdir "$kills/game" &&
    find "$kills/pristine" -mindepth 1 -maxdepth 1 ! -name orh-patch.DRQ -exec cp -a {} "$kills/game/" \; &&
    ln "$kills/pristine/orh-patch.DRQ" "$kills/game/orh-patch.DRQ"
}
game_sums() { (cd "$1" && find . -type f ! -path ./orh-patch.DRQ -print0 | sort -z | xargs -0 sha256sum); }
make_game "$kills/pristine" large || { echo "FAIL - kills: the game could not be made"; failures=$((failures + 1)); }
game_sums "$kills/pristine" >"$kills/old.sums"
kill_run() { # kill_run LOG [seconds]: runs the updater on $kills/game, killed after that long
  (cd "$run" && XDG_RUNTIME_DIR=$killed_temp/runtime TMPDIR=$killed_temp/tmp exec "$updater" --path="$kills/game/orh-patch.DRQ" \
    --errors="$1" >"$1.out" 2>&1) &
  local pid=$!
  [[ -n ${2:-} ]] && { sleep "$2"; kill -KILL "$pid" 2>/dev/null; }
  wait "$pid" 2>/dev/null; status=$?
}
fresh_copy
start=$(date +%s%N)
kill_run "$kills/whole.log"
whole=$((($(date +%s%N) - start) / 1000000))
check "kills: the uninterrupted run exits 0 (exit $status)" test "$status" -eq 0
game_sums "$kills/game" >"$kills/new.sums"
leftovers() { find "$1" \( -iname '*.temp' -o -iname '*.trash' -o -iname '*.Temporary' \) -print -quit; }
bad=0 finished=0 undone=0
for ((i = 1; i <= 40; ++i)); do
  fresh_copy
  rm -f "$kills/killed.log"
  kill_run "$kills/killed.log" "$(awk -v t="$whole" -v i="$i" 'BEGIN { printf "%.3f", t * i / 41 / 1000 }')"
  rm -f "$kills/again.log"
  kill_run "$kills/again.log"
  grep -qF 'Finishing an interrupted update.' "$kills/again.log" && finished=$((finished + 1))
  grep -qF 'Undoing an interrupted update.' "$kills/again.log" && undone=$((undone + 1))
  game_sums "$kills/game" >"$kills/after.sums"
  # A kill after the killed run had finished the update (its record gone, only its ending left,
  # so the kill may still show in its status) leaves a patched game, which the next run refuses
  # (3) as newer.
  refused_patched=
  [[ $status -eq 3 ]] && cmp -s "$kills/after.sums" "$kills/new.sums" &&
    grep -qF 'but you have the newer version' "$kills/again.log" && refused_patched=1
  if { [[ $status -ne 0 && -z $refused_patched ]]; } ||
    ! { cmp -s "$kills/after.sums" "$kills/new.sums" || cmp -s "$kills/after.sums" "$kills/old.sums"; } ||
    [[ -n $(leftovers "$kills/game") ]]; then
    bad=$((bad + 1))
    # What the next run said is all that is left of this case once the folder goes.
    echo "# kill $i of 40: the next run exited $status; its last lines:"
    tail -n 5 "$kills/again.log" "$kills/again.log.out" 2>/dev/null | sed 's/^/#   /'
  fi
done
check "kills: after each of 40 kills the next run leaves the old or the new game, whole ($bad not; $finished finished an interrupted update, $undone undid one)" \
  test "$bad" -eq 0
check "kills: no update record is left" test -z "$(ls -A "$XDG_DATA_HOME/Velmoran/Update Records" 2>/dev/null)"
rm -rf "$kills"

# The large variant's quarter of a gigabyte, twice over, is not worth keeping.
rm -rf "$run/stopped" "$self" "$src/large.ptc"
echo "$failures failed"
exit "$failures"
