#!/usr/bin/env bash
# Runs a program on a virtual display of its own (xvfb-run) with a window manager (openbox),
# which focus and frame placement need; the window manager is started and stopped by its
# process id.   on_display.sh PROGRAM [ARGUMENTS...]
set -euo pipefail
if [[ -z ${VELMORAN_ON_DISPLAY:-} ]]; then
  exec env VELMORAN_ON_DISPLAY=1 xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" "$@"
fi
unset VELMORAN_ON_DISPLAY WAYLAND_DISPLAY
openbox --sm-disable >/dev/null 2>&1 &
wm=$!
stop_wm() { kill "$wm" 2>/dev/null || true; wait "$wm" 2>/dev/null || true; }
trap stop_wm EXIT
# The window manager names itself on the root window once it manages windows; bounded only to end
# a hang.
for _ in $(seq 1 600); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  kill -0 "$wm" 2>/dev/null || { echo "on_display: openbox ended before it started" >&2; exit 1; }
  sleep 0.1
done
status=0
"$@" || status=$?
exit "$status"
