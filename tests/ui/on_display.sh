#!/usr/bin/env bash
# Runs a program on a virtual display of its own (Xvfb) with a window manager (openbox), which
# focus and frame placement need; both are started and stopped by their process ids.
#   on_display.sh PROGRAM [ARGUMENTS...]
# ON_DISPLAY_SCREEN sets the screen's size and depth (1280x1024x24 unless set).
# Xvfb chooses a free display number itself (-displayfd), under its own lock, so displays started
# at once by parallel test runs never meet; a display shared by two runs would refuse the second
# window manager. Only holders of the display's random cookie may connect.
set -euo pipefail
unset WAYLAND_DISPLAY
work=$(mktemp -d "${TMPDIR:-/tmp}/on_display.XXXXXX")
xvfb= wm=
stop() {
  [[ -n $wm ]] && { kill "$wm" 2>/dev/null || true; wait "$wm" 2>/dev/null || true; }
  [[ -n $xvfb ]] && { kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; }
  rm -rf "$work"
}
trap stop EXIT
# One try at a display with its window manager: 0 once openbox manages windows, 1 (with what
# went wrong on standard error) when either ended first.
start_display() {
  cookie=$(mcookie)
  : >"$work/server.auth"; : >"$work/client.auth"; : >"$work/display"
  # The server takes every cookie of its file whatever display the entry names.
  xauth -q -f "$work/server.auth" add :0 . "$cookie"
  Xvfb -displayfd 3 -auth "$work/server.auth" -nolisten tcp -screen 0 "${ON_DISPLAY_SCREEN:-1280x1024x24}" \
    3>"$work/display" >"$work/xvfb.log" 2>&1 &
  xvfb=$!
  # Bounded only to end a hang.
  for _ in $(seq 1 600); do
    [[ -s $work/display ]] && break
    kill -0 "$xvfb" 2>/dev/null || { echo "on_display: Xvfb ended before it started:" >&2; cat "$work/xvfb.log" >&2; return 1; }
    sleep 0.1
  done
  [[ -s $work/display ]] || { echo "on_display: Xvfb gave no display number" >&2; return 1; }
  export DISPLAY=:$(tr -dc 0-9 <"$work/display")
  export XAUTHORITY=$work/client.auth
  xauth -q -f "$XAUTHORITY" add "$DISPLAY" . "$cookie"
  openbox --sm-disable >"$work/openbox.log" 2>&1 &
  wm=$!
  # The window manager names itself on the root window once it manages windows.
  for _ in $(seq 1 600); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && return 0
    kill -0 "$wm" 2>/dev/null || {
      echo "on_display: openbox ended before it started on $DISPLAY:" >&2
      cat "$work/openbox.log" "$work/xvfb.log" >&2
      return 1
    }
    sleep 0.1
  done
  echo "on_display: openbox never took the display" >&2
  return 1
}
# A loaded machine has seen the window manager fail to reach a display that had just started;
# a fresh display is tried before giving up.
started=
for _ in 1 2 3; do
  start_display && { started=1; break; }
  [[ -n $wm ]] && { kill "$wm" 2>/dev/null || true; wait "$wm" 2>/dev/null || true; wm=; }
  [[ -n $xvfb ]] && { kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; xvfb=; }
done
[[ -n $started ]] || exit 1
status=0
"$@" || status=$?
exit "$status"
