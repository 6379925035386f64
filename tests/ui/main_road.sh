#!/usr/bin/env bash
# The updater's main road on screen, run on the display on_display.sh gives it: the demo's game and
# signed patch, the updater with a skin of solid colours and a page that paints itself green only
# when opened with the "?enUS" query. The program's window trace (VELMORAN_UI_TRACE) says where
# each window and control is; pixels are read with import and convert, clicks made with xdotool.
# Then a misspelt option's start-up sheet, every road's titles and texts checked to name the program
# one way, and the same runs with no display, which must end alike without a window.
#   main_road.sh BUILD KEY RUN
# Prints one "ok" or "FAIL" line per check; the exit status is the number of failed checks.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:?build folder}; key=${2:-}; run=${3:?run folder}
[[ -n $key && -s $key ]] || { echo "skipped: the build has no archive key of its own"; exit 77; }
[[ -n ${DISPLAY:-} ]] || { echo "main_road: no display"; exit 1; }

drqtool=$build/tools/drqtool/drqtool
ptcformat=$root/tools/ptc/ptcformat.py
failures=0
check() { # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@" >/dev/null 2>&1; then echo "ok - $what"; else echo "FAIL - $what"; failures=$((failures + 1)); fi
}

source "$root/scripts/demo-fixture.sh"
source "$root/scripts/window-trace.sh"
# The page's query comes from the product data; the demo's product data has no title of its own, so
# the windows take the bundle's display name.
printf '<product_data>\nProductName Orrenhold\nProductLocaleCode enUS\nLogFileName Orrenhold Patch Log\n</product_data>\n' |
  crlf "$src/ProductData.xml"
cat >"$src/Patch.html" <<'EOF'
<!DOCTYPE html>
<html><head><style>html, body { margin: 0; height: 100%; }</style></head>
<body><script>
document.body.style.background = location.search == "?enUS" ? "#00ff00" : "#ff0000";
</script></body></html>
EOF

# The updater's bundle, copied so that its skin can be one of solid colours.
cp -a "$build/OrhUpdater.app" "$run/OrhUpdater.app" || exit 1
updater=$run/OrhUpdater.app/Contents/MacOS/OrhUpdater
skin=$run/skin
mkdir -p "$skin" || exit 1
skin_files=()
skin_image() { # skin_image NAME COLOUR SIZE
  convert -size "$3" "xc:$2" "$skin/$1" && skin_files+=("$1=$skin/$1")
}
skin_image main_backgnd.png blue 560x200 && skin_image main_backgnd_patchnote.png navy 560x520 &&
  skin_image progressbar.png yellow 300x12 && skin_image progressbar_empty.png teal 300x12 &&
  skin_image pref_backgnd.png gray 575x203 || exit 1
for state in normal over down disabled; do
  skin_image "btn_cancel_$state.png" red 90x30 && skin_image "btn_ok_$state.png" lime 90x30 || exit 1
done
"$drqtool" create "$run/OrhUpdater.app/Contents/Resources/SkinUpdater.drq" "${skin_files[@]}" >/dev/null || exit 1
# The bundle's icons of the message list, each of a colour nothing else in a sheet has.
convert -size 12x12 xc:'#ff0000' "PNG24:$run/OrhUpdater.app/Contents/Resources/Error.png" &&
  convert -size 12x12 xc:'#ffff00' "PNG24:$run/OrhUpdater.app/Contents/Resources/Warning.png" &&
  convert -size 12x12 xc:'#0000ff' "PNG24:$run/OrhUpdater.app/Contents/Resources/Message.png" || exit 1

tree_sums() { (cd "$1" && find . -type f -print0 | sort -z | xargs -0 sha256sum); }
# first_write GAME SINCE: waits until the install writes a file into the game (newer than SINCE).
first_write() {
  for ((i = 0; i < 1200; ++i)); do
    [[ -n $(find "$1" -type f -newer "$2" -print -quit) ]] && return
    kill -0 "$pid" 2>/dev/null || return
    sleep 0.05
  done
}
# sheet_size NAME: the error sheet's height and its count of messages (icons) into $run/NAME.sheet.
sheet_size() {
  local icons=0 hex
  for hex in '#FF0000' '#FFFF00' '#0000FF'; do icons=$((icons + $(control_count errorSheet errorList "$hex") / 144)); done
  echo "$(window_line errorSheet | awk '{ print $7 }') $icons" >"$run/$1.sheet"
}
# The colour convert reads at a point of a window, as "srgb(...)".
window_pixel() { # window_pixel XID X Y
  import -window "$1" "$run/shot.$BASHPID.png" 2>/dev/null &&
    convert "$run/shot.$BASHPID.png" -format "%[pixel:p{$2,$3}]" info: 2>/dev/null
}
colour() { convert "xc:$1" -format '%[pixel:p{0,0}]' info:; }
# control_pixel WINDOW CONTROL: the colour at the middle of the control, read from its window.
control_pixel() {
  local xid wx wy cx cy cw ch
  read -r xid wx wy cx cy cw ch <<<"$(placed "$1" "$2")"
  [[ -n $ch ]] || return 1
  window_pixel "$xid" $((cx - wx + cw / 2)) $((cy - wy + ch / 2))
}
pixel_is() { [[ $(control_pixel "$1" "$2") == "$3" ]]; }
# mostly WINDOW CONTROL HEX: at least half of the control's pixels have the colour (a button's
# image around its label).
mostly() {
  local w h
  read -r _ _ w h _ <<<"$(control_line "$1" "$2")"
  [[ -n $w ]] && (($(control_count "$1" "$2" "$3") * 2 >= w * h))
}
# labelled WINDOW CONTROL: the button's label is drawn over its image (pixels of the label's white,
# or of its grey once the button is disabled).
labelled() { (($(control_count "$1" "$2" '#FFFFFF') + $(control_count "$1" "$2" '#A0A0A0') >= 20)); }
# control_count WINDOW CONTROL HEX [ROW]: how many pixels of the control (of its row ROW alone when
# given) have the colour (as "#RRGGBB", upper case).
control_count() {
  local xid wx wy cx cy cw ch
  read -r xid wx wy cx cy cw ch <<<"$(placed "$1" "$2")"
  [[ -n $ch ]] || { echo 0; return; }
  local crop="${cw}x$ch+$((cx - wx))+$((cy - wy))"
  [[ -n ${4:-} ]] && crop="${cw}x1+$((cx - wx))+$((cy - wy + $4))"
  # A file of the caller's own: the bar's sampler counts while the checks do.
  local image=$run/count.$BASHPID.png
  import -window "$xid" "$image" 2>/dev/null &&
    convert "$image" -crop "$crop" +repage -format %c histogram:info: 2>/dev/null |
    awk -v hex="$3" '$0 ~ hex { n = $1 + 0 } END { print n + 0 }'
}
# list_shows WINDOW HEX: the window's list shows an icon of that colour (12 x 12 pixels).
list_shows() { [[ $(control_count "$1" errorList "$2") -ge 144 ]]; }
start_updater() { # start_updater NAME GAME: $pid, the trace in $trace
  trace=$run/$1.trace
  rm -f "$trace"
  (cd "$run" && VELMORAN_UI_TRACE=$trace exec "$updater" --path="$2/orh-patch.DRQ" >"$run/$1.out" 2>&1) &
  pid=$!
}
finish() { # finish: the updater's exit status in $status, killed when it has not ended by itself
  for ((i = 0; i < 1200; ++i)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid"; status=$?
}
green=$(colour '#00ff00')
for name in Readme Info; do bspatch "$src/$name.old" "$src/$name.expected" "$src/$name.bsdiff"; done

# --- Success: the window with the page, then OK ---------------------------------------------------
game=$run/game
make_game "$game" large || { echo "FAIL - the game and its patch could not be made"; exit 1; }
start_updater success "$game"
# The bar's filled width (its yellow columns on its middle row), every 200 ms while the run lasts.
(
  while kill -0 "$pid" 2>/dev/null && [[ ! -e $run/bar.stop ]]; do
    [[ $(control_line progressSheet bar | awk '{ print $5 }') == visible ]] &&
      control_count progressSheet bar '#FFFF00' 6 >>"$run/bar.columns"
    sleep 0.2
  done
) &
sampler=$!
check "the progress window is mapped" wait_for mapped progressSheet
read -r _ _ _ wx wy ww wh title <<<"$(window_line progressSheet)"
screen=$(xdpyinfo | awk '/dimensions:/ { print $2; exit }')
sw=${screen%x*} sh=${screen#*x}
check "it is centred on the screen ($wx,$wy ${ww}x$wh on $screen)" \
  test $((2 * wx + ww - sw)) -ge -4 -a $((2 * wx + ww - sw)) -le 4 -a $((2 * wy + wh - sh)) -ge -60 -a $((2 * wy + wh - sh)) -le 60
check "its title is the bundle's display name (\"$title\")" test "$title" = "Velmoran Updater"
check "its page is green: opened with the product's locale" wait_for pixel_is progressSheet webPage "$green"
echo "# the page's colour: $(control_pixel progressSheet webPage)"
check "Stop carries its label" wait_for labelled progressSheet stop
# The window is its skin: a request for another size changes nothing.
xdotool windowsize "$(window_line progressSheet | awk '{ print $1 }')" 900 760 2>/dev/null
sleep 1
read -r _ _ _ _ _ rw rh _ <<<"$(window_line progressSheet)"
check "a resize request leaves the window at its skin's size (${rw}x$rh, the skin 560x520)" test "$rw" = 560 -a "$rh" = 520
check "the OK replaces Stop" wait_for control_shown progressSheet ok
check "the OK shows its images" wait_for mostly progressSheet ok '#00FF00'
check "the OK carries its label" wait_for labelled progressSheet ok
check "Stop was disabled once the install passed the point where it can stop" \
  grep -q '^control progressSheet stop .* disabled$' "$trace"
touch "$run/bar.stop"; wait "$sampler"
filled=$(control_count progressSheet bar '#FFFF00' 6) empty=$(control_count progressSheet bar '#008080' 6)
echo "# the bar's filled widths: $(sort -n "$run/bar.columns" | uniq | tr '\n' ' ')"
check "the bar never moved back ($(wc -l <"$run/bar.columns") looks)" \
  awk 'NR > 1 && $1 < last { bad = 1 } { last = $1 } END { exit bad || NR < 2 }' "$run/bar.columns"
check "the bar took more than one width on the way" test "$(sort -u "$run/bar.columns" | wc -l)" -ge 2
# The drawn bar is its images' width, its filled and empty columns together.
check "the bar ends at its right margin ($filled of $((filled + empty)) columns filled)"   test "$filled" -eq $((filled + empty - 13))
sizes=$(awk '$1 == "window" && $3 == "progressSheet" && $4 == "mapped" { print $7 "x" $8 }' "$trace" | sort -u | tr '\n' ' ')
check "the window kept its skin's size all along (${sizes% })" test "${sizes% }" = 560x520
check "the OK is clicked" click_control progressSheet ok
finish
check "clicking OK ends the run with exit 0 (exit $status)" test "$status" -eq 0
check "Readme.txt equals bspatch's" cmp "$game/Readme.txt" "$src/Readme.expected"
check "Info.plist equals bspatch's" cmp "$game/Orrenhold.app/Contents/Info.plist" "$src/Info.expected"
rm -rf "$game"

# --- One changed byte in Readme.txt: the error sheet, exit 1, the game unchanged ------------------
# The game has a repair program, so the sheet also says to click Repair: two messages.
damage_readme() { printf 'X' | dd of="$1/Readme.txt" bs=1 seek=3 conv=notrunc 2>/dev/null; }
damaged=$run/damaged
make_game "$damaged" && damage_readme "$damaged" && : >"$damaged/Repair.exe" && tree_sums "$damaged" >"$run/damaged.sums" ||
  { echo "FAIL - the damaged game could not be made"; exit 1; }
start_updater damaged "$damaged"
check "damaged: the error sheet is mapped" wait_for mapped errorSheet
check "damaged: its list shows the Error icon" wait_for list_shows errorSheet '#FF0000'
check "damaged: and the Message icon of the repair hint" wait_for list_shows errorSheet '#0000FF'
wait_for steady errorSheet button1
sheet_size damaged
check "damaged: its OK is clicked" wait_for click_control errorSheet button1
finish
check "damaged: the run ends with exit 1 (exit $status)" test "$status" -eq 1
check "damaged: the game is unchanged" cmp "$run/damaged.sums" <(tree_sums "$damaged")

# --- Stop once the install writes into the game: the message sheet, exit 2, the game unchanged ----
# stop_run NAME HOW: HOW "click" clicks Stop, "close" asks the window manager to close the window.
stop_run() {
  local name=$1 how=$2 fresh=$run/$1 size=large
  # A close goes through the window manager, a longer way than a click: three large files keep the
  # install short of its commit point while it travels, even on a loaded machine.
  [[ $how == close ]] && size=larger
  make_game "$fresh" "$size" && tree_sums "$fresh" >"$run/$name.sums" ||
    { echo "FAIL - $name: the game could not be made"; failures=$((failures + 1)); return; }
  start_updater "$name" "$fresh"
  wait_for mapped progressSheet
  local xid
  read -r xid _ <<<"$(window_line progressSheet)"
  # Activated before the install writes, so that once it does the close is one key press away: an
  # activation waits on the window manager, which a loaded machine can make longer than the install.
  [[ $how == close ]] && xdotool windowactivate --sync "$xid"
  # The trigger of the demo's stopped run: the first file the install writes into the game.
  first_write "$fresh" "$run/$name.sums"
  local state
  state=$(control_line progressSheet stop | awk '{ print $6 }')
  check "$name: Stop is still enabled when the install writes (it is \"$state\"; disabled means the run reached the commit point first)" \
    test "$state" = enabled
  if [[ $how == click ]]; then
    check "$name: Stop is clicked" click_control progressSheet stop
  else
    check "$name: the window is asked to close" xdotool key --clearmodifiers alt+F4
  fi
  check "$name: the message sheet is mapped" wait_for mapped errorSheet
  if ! mapped errorSheet; then
    # Nothing more of this road can be seen; what the window did instead is in its trace.
    tail -n 20 "$trace" | sed 's/^/# /'
    finish
    rm -rf "$fresh"
    return
  fi
  check "$name: its list shows the Message icon" wait_for list_shows errorSheet '#0000FF'
  wait_for steady errorSheet button1
  sheet_size "$name"
  check "$name: its OK is clicked" wait_for click_control errorSheet button1
  finish
  check "$name: the run ends with exit 2 (exit $status)" test "$status" -eq 2
  check "$name: the game is unchanged" cmp "$run/$name.sums" <(tree_sums "$fresh")
  rm -rf "$fresh"
}
stop_run stopped click
stop_run closed close

# --- Ctrl+Q while the install writes: refused with one beep, the patch goes on to its OK ---------
quitting=$run/quitting
make_game "$quitting" large && touch "$run/quitting.start" || { echo "FAIL - the game could not be made"; exit 1; }
start_updater quitting "$quitting"
wait_for mapped progressSheet
first_write "$quitting" "$run/quitting.start"
read -r xid _ <<<"$(window_line progressSheet)"
check "quitting: Ctrl+Q is pressed in the window at the install's first write" \
  xdotool windowactivate --sync "$xid" key --clearmodifiers ctrl+q
check "quitting: the refused quit beeps" wait_for grep -q '^beep$' "$trace"
check "quitting: the install goes on to its OK" wait_for control_shown progressSheet ok
check "quitting: one beep ($(grep -c '^beep$' "$trace"))" test "$(grep -c '^beep$' "$trace")" -eq 1
check "quitting: no error sheet came up" bash -c '! grep -q "^window [0-9]* errorSheet mapped" "$1"' _ "$trace"
wait_for steady progressSheet ok
check "quitting: the OK is clicked" click_control progressSheet ok
finish
check "quitting: the run ends with exit 0 (exit $status)" test "$status" -eq 0
check "quitting: Readme.txt equals bspatch's" cmp "$quitting/Readme.txt" "$src/Readme.expected"
check "quitting: Info.plist equals bspatch's" cmp "$quitting/Orrenhold.app/Contents/Info.plist" "$src/Info.expected"
rm -rf "$quitting"

# --- SIGTERM on screen: a stop and then a quit, whatever the run shows -------------------------
# Whoever sends it (a logout, a kill, a launcher) waits for the process: the sheets it meets take
# the answer that leaves things as they are, nothing beeps, and the run ends with the README's
# status: 2 before the commit point, 0 once the patch is in. The wait only ends a hang.
signal_run() { # signal_run NAME WHEN EXPECTED: WHEN "copy" (the install's first write) or "final" (its OK)
  local name=$1 when=$2 expected=$3 fresh=$run/$1
  make_game "$fresh" large && tree_sums "$fresh" >"$run/$name.sums" ||
    { echo "FAIL - $name: the game could not be made"; failures=$((failures + 1)); return; }
  start_updater "$name" "$fresh"
  wait_for mapped progressSheet
  if [[ $when == copy ]]; then
    first_write "$fresh" "$run/$name.sums"
    check "$name: Stop is still enabled when the install writes (it is \"$(control_line progressSheet stop | awk '{ print $6 }')\")" \
      test "$(control_line progressSheet stop | awk '{ print $6 }')" = enabled
  else
    check "$name: the OK is offered" wait_for control_shown progressSheet ok
  fi
  local sent=$(date +%s%N) ended=
  kill -TERM "$pid"
  for ((i = 0; i < 600; ++i)); do kill -0 "$pid" 2>/dev/null || { ended=1; break; }; sleep 0.05; done
  local took=$((($(date +%s%N) - sent) / 1000000))
  check "$name: SIGTERM ends the process by itself (in $took ms)" test -n "$ended"
  finish
  check "$name: the run ends with exit $expected (exit $status)" test "$status" -eq "$expected"
  check "$name: no beep" bash -c '! grep -q "^beep$" "$1"' _ "$trace"
  check "$name: no sheet was put up after the signal" bash -c '! grep -q "^window [0-9]* errorSheet mapped" "$1"' _ "$trace"
  if [[ $expected -eq 0 ]]; then
    check "$name: Readme.txt equals bspatch's" cmp "$fresh/Readme.txt" "$src/Readme.expected"
  else
    check "$name: the game is unchanged" cmp "$run/$name.sums" <(tree_sums "$fresh")
  fi
  rm -rf "$fresh"
}
signal_run sigterm-copy copy 2
signal_run sigterm-final final 0

# --- The error sheet fits its list: its height follows its count of messages ----------------------
read -r damaged_height damaged_icons <"$run/damaged.sheet"
read -r stopped_height stopped_icons <"$run/stopped.sheet"
echo "# the sheets: damaged ${damaged_height}px with $damaged_icons messages, stopped ${stopped_height}px with $stopped_icons"
check "the error sheet's height follows its message count (more messages, a taller sheet)" \
  test "${damaged_icons:-0}" -gt "${stopped_icons:-0}" -a "${damaged_height:-0}" -gt "${stopped_height:-0}"
check "a one-message sheet is lower than the skin's background (${stopped_height}px, the image 203)" \
  test "${stopped_icons:-0}" -eq 1 -a "${stopped_height:-999}" -lt 203

# --- Driven by a launching process: unmapped until its toggle, unmapped again by the next ---------
launcher=$root/tests/app/fixtures/launcher_peer.py
driven=$run/driven
make_game "$driven" large || { echo "FAIL - the driven game could not be made"; exit 1; }
python3 "$launcher" --log-sent --on-progress 2:toggle --on-progress 50:toggle >"$run/driven.frames" </dev/null &
launcher_pid=$! port=
for ((i = 0; i < 400; ++i)); do
  [[ -e $run/driven.frames ]] && port=$(sed -n 's/^port //p' "$run/driven.frames")
  [[ -n $port ]] && break
  sleep 0.05
done
trace=$run/driven.trace
(cd "$run" && VELMORAN_UI_TRACE=$trace exec "$updater" --path="$driven/orh-patch.DRQ" --errors="$run/driven.log" \
  --hiddenProcessing=1 --hiddenPort="$port" >"$run/driven.out" 2>&1) &
pid=$!
sent() { grep -q "^sent toggle $1\$" "$run/driven.frames"; }
ever_mapped() { grep -q '^window [0-9]* progressSheet mapped' "$trace" 2>/dev/null; }
early=
for ((i = 0; i < 1200; ++i)); do
  sent 2 && break
  ever_mapped && early=1
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
check "driven: the progress window stays unmapped until the launcher's toggle" test -z "$early"
check "driven: the toggle maps it" wait_for ever_mapped
check "driven: the launcher's second toggle comes" wait_for sent 50
check "driven: the second toggle unmaps it before the run ends" \
  wait_for bash -c '[[ $(awk '"'"'$1 == "window" && $3 == "progressSheet" { s = $4 } $0 == "end" { last = s } END { print last }'"'"' "$1") == unmapped ]] && kill -0 "$2"' _ "$trace" "$pid"
finish
wait "$launcher_pid" 2>/dev/null
check "driven: the run ends with exit 0 without OK (exit $status)" test "$status" -eq 0
check "driven: no OK was offered on screen" bash -c '! grep -q "^control progressSheet ok .* visible" "$1"' _ "$trace"
check "driven: Readme.txt equals bspatch's" cmp "$driven/Readme.txt" "$src/Readme.expected"
rm -rf "$driven"

# --- A misspelt option: the start-up sheet, exit 3 ---------------------------------------------
trace=$run/misspelt.trace
(cd "$run" && VELMORAN_UI_TRACE=$trace exec "$updater" --path="$run/none/orh-patch.DRQ" --colour=red \
  >"$run/misspelt.out" 2>&1) &
pid=$!
check "misspelt: the start-up sheet is mapped" wait_for mapped errorSheet
wait_for steady errorSheet button1
check "misspelt: its OK is clicked" wait_for click_control errorSheet button1
finish
check "misspelt: the run ends with exit 3 (exit $status)" test "$status" -eq 3

# --- One name for the program: every title and text of every road's windows names it one way ----
names=$(cat "$run"/*.trace | awk '$1 == "window" || $1 == "text"' | grep -oE '[A-Z][a-z]+ Updater' | sort -u)
check "the windows name the program one way ($(paste -sd, <<<"$names"))" \
  test "$(grep -c . <<<"$names")" -eq 1

# --- No display: the same roads headless -------------------------------------------------------
headless_run() { # headless_run NAME GAME
  trace=$run/$1.trace
  (cd "$run" && env -u DISPLAY -u WAYLAND_DISPLAY VELMORAN_UI_TRACE="$trace" timeout -s KILL 300 "$updater" \
    --path="$2/orh-patch.DRQ" >"$run/$1.out" 2>&1)
  status=$?
}
plain=$run/headless
make_game "$plain" || { echo "FAIL - the headless game could not be made"; exit 1; }
headless_run headless "$plain"
check "headless: the patch exits 0 (exit $status)" test "$status" -eq 0
check "headless: Readme.txt equals bspatch's" cmp "$plain/Readme.txt" "$src/Readme.expected"
check "headless: no window was traced" test ! -s "$run/headless.trace"
plain=$run/headless-damaged
make_game "$plain" && damage_readme "$plain" && tree_sums "$plain" >"$run/headless-damaged.sums" ||
  { echo "FAIL - the headless damaged game could not be made"; exit 1; }
headless_run headless-damaged "$plain"
check "headless damaged: exit 1 (exit $status)" test "$status" -eq 1
check "headless damaged: the game is unchanged" cmp "$run/headless-damaged.sums" <(tree_sums "$plain")
check "headless damaged: no window was traced" test ! -s "$run/headless-damaged.trace"

rm -rf "$src/large.ptc"
echo "$failures failed"
exit "$failures"
