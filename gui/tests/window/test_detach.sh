#!/usr/bin/env bash
# Started as a terminal's own command, the panel frees the terminal and its window outlives it: when the
# terminal's session ends, the hang-up goes to that session's processes, and the window process is not one.
source "$WINDOW_LIB"
require_tools script
start_xvfb
use_scratch_home

# `script` runs the panel as the whole session of a pseudo-terminal and ends with it.
set +e
script -qec "\"$PANEL_BIN\"" /dev/null </dev/null >"$SCRATCH/script.out" 2>&1
status=$?
set -e
ended=${EPOCHREALTIME/./}
[ "$status" -eq 0 ] || fail "script returned $status: $(cat "$SCRATCH/script.out")"

window=$(wait_window "Vexora Driver") || fail "no window after the terminal's session ended"
pid=$(xdotool getwindowpid "$window")
[ "$(ps -o sid= -p "$pid" | tr -d ' ')" = "$pid" ] || fail "the window process does not lead a session of its own"

# Still there 3 s after the session ended: the window is looked at throughout.
shown() { kill -0 "$pid" 2>/dev/null && xwininfo -id "$window" 2>/dev/null | grep -q "Map State: IsViewable"; }
until [ $((${EPOCHREALTIME/./} - ended)) -ge 3000000 ]; do
    shown || fail "the window went away"
    sleep 0.2
done
shown || fail "the window went away"

close_window "$window"
wait_until "$PATIENCE" eval '! kill -0 "$pid" 2>/dev/null' || fail "the window process did not end after closing"
echo "detach: ok"
