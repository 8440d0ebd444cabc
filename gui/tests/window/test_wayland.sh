#!/usr/bin/env bash
# The panel as a native Wayland client of weston: it stays up, speaks to the compositor (its window titled
# "Vexora Driver") and prints no error. Weston runs on its X11 back-end inside a private Xvfb, with DISPLAY
# then taken away from the panel so that X11 is not an option. A compositor without a seat (weston's
# headless back-end) is refused with the one "Error: " line, never a crash.
source "$WINDOW_LIB"
start_xvfb
use_scratch_home

# Weston with a seat: its X11 back-end (keyboard and pointer come from the X server).
weston --backend=x11-backend.so --use-pixman --socket=wayland-panel --width=1000 --height=760 --idle-time=0 \
    --no-config >"$SCRATCH/weston.log" 2>&1 &
weston_pid=$!
wait_until "$PATIENCE" test -S "$XDG_RUNTIME_DIR/wayland-panel" || fail "weston did not start: $(cat "$SCRATCH/weston.log")"

# WAYLAND_DEBUG traces every request the panel sends; anything else on standard error is an error.
DISPLAY= WAYLAND_DISPLAY=wayland-panel WAYLAND_DEBUG=client "$PANEL_BIN" >"$SCRATCH/panel.out" 2>"$SCRATCH/panel.err" &
panel_pid=$!
titled() { grep -q 'xdg_toplevel[@#][0-9]*\.set_title("Vexora Driver")' "$SCRATCH/panel.err"; }
wait_until "$PATIENCE" titled || fail "no Wayland window titled \"Vexora Driver\": $(grep -v '^\[' "$SCRATCH/panel.err" | head)"
# Frames are committed to the compositor: at least two surface commits after the title.
committed() { [ "$(grep -c 'wl_surface[@#][0-9]*\.commit()' "$SCRATCH/panel.err")" -ge 2 ]; }
wait_until "$PATIENCE" committed || fail "the panel never committed a frame"
kill -0 "$panel_pid" 2>/dev/null || fail "the panel ended under weston"
errors=$(grep -v '^\[ *[0-9.]*\]' "$SCRATCH/panel.err" || true)
[ -z "$errors" ] || fail "the panel wrote errors: $errors"
grep -q 'wl_registry[@#][0-9]*\.bind([0-9]*, "xdg_wm_base"' "$SCRATCH/panel.err" || fail "not an xdg-shell client"
kill "$panel_pid"
wait "$panel_pid" 2>/dev/null || true

# The compositor going away, once the panel has drawn: one "Error: " line and status 1, no crash.
DISPLAY= WAYLAND_DISPLAY=wayland-panel WAYLAND_DEBUG=client "$PANEL_BIN" >"$SCRATCH/panel2.out" 2>"$SCRATCH/panel2.err" &
panel_pid=$!
drawn2() { [ "$(grep -c 'wl_surface[@#][0-9]*\.commit()' "$SCRATCH/panel2.err")" -ge 2 ]; }
wait_until "$PATIENCE" drawn2 || fail "the second panel never committed a frame"
kill "$weston_pid"
wait "$weston_pid" 2>/dev/null || true
set +e
wait "$panel_pid"
status=$?
set -e
messages=$(grep -v '^\[ *[0-9.]*\]' "$SCRATCH/panel2.err" || true)
[ "$status" -eq 1 ] || fail "compositor gone: exit status $status: $messages"
[ "$(echo "$messages" | grep -c .)" -eq 1 ] && echo "$messages" | grep -q '^Error: ' ||
    fail "compositor gone: not one \"Error: \" line: $messages"

# A compositor without a seat: weston's headless back-end.
weston --backend=headless-backend.so --socket=wayland-headless --idle-time=0 --no-config \
    >"$SCRATCH/weston-headless.log" 2>&1 &
wait_until "$PATIENCE" test -S "$XDG_RUNTIME_DIR/wayland-headless" || fail "headless weston did not start"
set +e
DISPLAY= WAYLAND_DISPLAY=wayland-headless timeout 120 "$PANEL_BIN" >"$SCRATCH/headless.out" 2>"$SCRATCH/headless.err"
status=$?
set -e
[ "$status" -eq 1 ] || fail "seatless compositor: exit status $status, $(cat "$SCRATCH/headless.err")"
[ "$(wc -l <"$SCRATCH/headless.err")" -eq 1 ] && grep -q '^Error: ' "$SCRATCH/headless.err" ||
    fail "seatless compositor: standard error is not one \"Error: \" line: $(cat "$SCRATCH/headless.err")"
echo "PASS"
