# The demo's first patch with the progress window, sourced by scripts/demo.sh --window after the
# fixture: the game (with the large file, so that the copy lasts long enough to be seen) patched
# on the display, a screenshot of the window while the install writes its first file and one once
# OK replaces Stop, then OK clicked. Both images are checked to be the window's size and not of
# one colour.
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
check "the progress window is mapped" wait_for mapped progressSheet
# Mid-copy: as soon as the install writes into the game.
for ((i = 0; i < 1200; ++i)); do
  [[ -n $(find "$game" -type f -newer "$run/window.start" -print -quit) ]] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
shot progress
check "the OK replaces Stop" wait_for control_shown progressSheet ok
wait_for steady progressSheet ok
shot done
check "the OK is clicked" click_control progressSheet ok
for ((i = 0; i < 1200; ++i)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
kill -KILL "$pid" 2>/dev/null
wait "$pid"; status=$?
check "clicking OK ends the run with exit 0 (exit $status)" test "$status" -eq 0
check "Readme.txt equals bspatch's" cmp "$game/Readme.txt" "$src/Readme.expected"
check "Info.plist equals bspatch's" cmp "$game/Orrenhold.app/Contents/Info.plist" "$src/Info.expected"
rm -f "$src/large.ptc"
echo "the screenshots: $run/progress.png and $run/done.png"
