# Reading the updater's window trace (VELMORAN_UI_TRACE), sourced by the scripts that drive its
# windows from outside: where each window and control is and in what state, and clicks at the
# traced places with xdotool. They read $trace, the trace file, and $pid, the updater's process.

# The last whole snapshot of the trace.
snapshot() { [[ -e $trace ]] && tac "$trace" | awk '$0 == "end" { if (seen) exit; seen = 1; next } seen' | tac; }
# window_line NAME: "XID NAME mapped|unmapped X Y W H TITLE" of the window, when traced.
window_line() { snapshot | awk -v name="$1" '$1 == "window" && $3 == name { $1 = ""; sub(/^ /, ""); print; exit }'; }
# control_line WINDOW CONTROL: "X Y W H visible|hidden STATE" of the control.
control_line() {
  snapshot | awk -v w="$1" -v c="$2" '$1 == "control" && $2 == w && $3 == c { print $4, $5, $6, $7, $8, $9; exit }'
}
# placed WINDOW CONTROL: "XID WX WY CX CY CW CH", the window's place and its control's, from one
# snapshot (two reads could straddle a move of the window and put the control elsewhere).
placed() {
  snapshot | awk -v w="$1" -v c="$2" '
    $1 == "window" && $3 == w && xid == "" { xid = $2; wx = $5; wy = $6 }
    $1 == "control" && $2 == w && $3 == c && cx == "" { cx = $4; cy = $5; cw = $6; ch = $7 }
    END { if (xid != "" && cx != "") print xid, wx, wy, cx, cy, cw, ch }'
}
wait_for() { # wait_for COMMAND...: until it succeeds, bounded only to end a hang
  # By the clock, not by tries: a command that itself takes a second (steady) would stretch a count
  # of tries past the test's own bound.
  local until=$((SECONDS + 60))
  while ((SECONDS < until)); do "$@" && return 0; kill -0 "$pid" 2>/dev/null || { "$@"; return; }; sleep 0.05; done
  return 1
}
mapped() { [[ $(window_line "$1" | awk '{ print $3 }') == mapped ]]; }
control_shown() { [[ $(control_line "$1" "$2" | awk '{ print $5 }') == visible ]]; }
# steady WINDOW CONTROL: the window's and the control's places stay the same for a second (a
# sheet's list lays its lines out after the window maps, and the window grows with it).
steady() {
  local before
  before=$(window_line "$1"; control_line "$1" "$2")
  sleep 1
  [[ -n $before && $before == "$(window_line "$1"; control_line "$1" "$2")" ]]
}
click_control() { # click_control WINDOW CONTROL
  local cx cy cw ch
  read -r cx cy cw ch _ <<<"$(control_line "$1" "$2")"
  [[ -n $cx ]] && xdotool mousemove --sync $((cx + cw / 2)) $((cy + ch / 2)) click 1
}
