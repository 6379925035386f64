# The demo's first patch with the progress window, sourced by scripts/demo.sh --window after the
# fixture: the game (with the large file, so that the copy lasts long enough to be seen) patched
# on the display, a screenshot of the window while the install writes its first file and one once
# OK replaces Stop, then OK clicked. Both images are checked to be the window's size and not of
# one colour, the button in each to carry its label (white lettering over its image) and Stop and
# OK to look different, the page to be painted (its white, not the toolkit's grey), and the bar to
# reach its end cap at the end, and no text it showed to hold a key the localization lacks.
source "$root/scripts/window-trace.sh"
game=$run/game
make_game "$game" large || { echo "FAIL - the game and its patch could not be made"; exit 1; }
for name in Readme Info; do bspatch "$src/$name.old" "$src/$name.expected" "$src/$name.bsdiff"; done
trace=$run/window.trace
touch "$run/window.start"
(cd "$run" && VELMORAN_UI_TRACE=$trace exec "$updater" --path="$game/orh-patch.DRQ" >"$run/window.out" 2>&1) &
pid=$!
# shot NAME: the progress window into $run/NAME.png; checks it is the traced window's size and
# holds more than one colour.
shot() {
  local xid size
  read -r xid _ _ _ _ width height _ <<<"$(window_line progressSheet)"
  check "$1.png is taken" import -window "${xid:-none}" "$run/$1.png"
  size=$(identify -format '%wx%h' "$run/$1.png" 2>/dev/null)
  check "$1.png is the window's size (${size:-none}, the window ${width:-?}x${height:-?})" test "$size" = "${width}x$height"
  check "$1.png is not blank" test "$(convert "$run/$1.png" -format '%k' info: 2>/dev/null || echo 0)" -gt 1
}
# crop_of CONTROL: the control's rectangle in the window, as convert's -crop geometry.
crop_of() {
  local wx wy cx cy cw ch
  read -r _ wx wy cx cy cw ch <<<"$(placed progressSheet "$1")"
  [[ -n $ch ]] && echo "${cw}x$ch+$((cx - wx))+$((cy - wy))"
}
# count_in IMAGE CROP HEX: how many pixels of the crop have the colour.
count_in() {
  convert "$1" -crop "$2" +repage -format %c histogram:info: 2>/dev/null | awk -v hex="$3" '$0 ~ hex { n = $1 + 0 } END { print n + 0 }'
}
# labelled IMAGE CONTROL: the button's white label lettering is in the image.
labelled() { local crop; crop=$(crop_of "$2") && (($(count_in "$1" "$crop" '#FFFFFF') >= 20)); }
# painted IMAGE: at least half the page's area is the page's own white (the toolkit's window grey
# is #F6F5F4).
painted() {
  local crop w h
  crop=$(crop_of webPage) || return 1
  w=${crop%%x*} h=${crop#*x} h=${h%%+*}
  (($(count_in "$1" "$crop" '#FFFFFF') * 2 >= w * h))
}
check "the progress window is mapped" wait_for mapped progressSheet
# Mid-copy: as soon as the install writes into the game.
for ((i = 0; i < 1200; ++i)); do
  [[ -n $(find "$game" -type f -newer "$run/window.start" -print -quit) ]] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
shot progress
check "progress.png: Stop carries its label" labelled "$run/progress.png" stop
check "progress.png: the page is painted" painted "$run/progress.png"
convert "$run/progress.png" -crop "$(crop_of stop)" +repage "$run/stop.png" 2>/dev/null
check "the OK replaces Stop" wait_for control_shown progressSheet ok
wait_for steady progressSheet ok
shot done
check "done.png: OK carries its label" labelled "$run/done.png" ok
check "done.png: the page is painted" painted "$run/done.png"
convert "$run/done.png" -crop "$(crop_of ok)" +repage "$run/ok.png" 2>/dev/null
differing=$(compare -metric AE "$run/stop.png" "$run/ok.png" null: 2>&1 | awk '{ print int($1) }')
check "Stop and OK look different (${differing:-?} pixels differ)" test "${differing:-0}" -gt 500
# The bar's middle row just before its right end cap: the fill's gold, not the trough's brown.
bar_crop=$(crop_of bar)
read -r bw bh bx by <<<"$(echo "$bar_crop" | tr 'x+' '  ')"
end_red=$(convert "$run/done.png" -format "%[fx:int(255*p{$((bx + bw - 14)),$((by + bh / 2))}.r)]" info: 2>/dev/null)
check "done.png: the bar reaches its end cap (red ${end_red:-?} at its last column)" test "${end_red:-0}" -ge 150
check "the OK is clicked" click_control progressSheet ok
for ((i = 0; i < 1200; ++i)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
kill -KILL "$pid" 2>/dev/null
wait "$pid"; status=$?
check "clicking OK ends the run with exit 0 (exit $status)" test "$status" -eq 0
# Every text the windows showed, in every snapshot of the run: none holds a key the localization
# lacked, which the updater shows as "<Name>".
raw=$(awk '$1 == "text" || $1 == "window"' "$trace" | grep -oE '<[A-Za-z][A-Za-z0-9_%.]*>' | sort -u | tr '\n' ' ')
check "the window's progress line is traced" grep -qE '^text progressSheet message [^ ]' "$trace"
check "no text the window showed holds a raw key (${raw:-none})" test -z "$raw"
check "Readme.txt equals bspatch's" cmp "$game/Readme.txt" "$src/Readme.expected"
check "Info.plist equals bspatch's" cmp "$game/Orrenhold.app/Contents/Info.plist" "$src/Info.expected"
rm -f "$src/large.ptc"
echo "the screenshots: $run/progress.png and $run/done.png"
