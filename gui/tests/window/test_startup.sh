#!/usr/bin/env bash
# The real program under Xvfb: the window, its look, detaching from a terminal, and the failure without display.
source "$WINDOW_LIB"
require_tools script readelf
start_xvfb
use_scratch_home

# From a pseudo-terminal: the first process leaves at once with 0; a detached copy opens the window with
# GUI_DETACHED=1 and its three standard streams on /dev/null, with the arguments unchanged.
# (The terminal session stays open meanwhile; test_detach.sh ends it and checks that the window stays.)
script -qfec "\"$PANEL_BIN\" 'un' 'deux mots'; echo \"first-exit=\$?\"; sleep 60" /dev/null \
    < <(sleep 60 2>/dev/null) >"$SCRATCH/pty.out" 2>&1 &
wait_until "$PATIENCE" grep -q "first-exit=" "$SCRATCH/pty.out" || true
grep -q "first-exit=0" "$SCRATCH/pty.out" || fail "first process did not exit 0: $(cat "$SCRATCH/pty.out")"
window=$(wait_window "Vexora Driver") || fail "no window after relaunch"
pid=$(xdotool getwindowpid "$window")
tr '\0' '\n' <"/proc/$pid/environ" | grep -qx "GUI_DETACHED=1" || fail "relaunched copy lacks GUI_DETACHED=1"
for fd in 0 1 2; do
    [ "$(readlink "/proc/$pid/fd/$fd")" = /dev/null ] || fail "fd $fd of the window process is not /dev/null"
done
mapfile -d '' args <"/proc/$pid/cmdline"
[ "${#args[@]}" -eq 3 ] && [ "${args[1]}" = un ] && [ "${args[2]}" = "deux mots" ] \
    || fail "arguments not forwarded unchanged: ${args[*]}"

# Title, size and limits.
geometry=$(xwininfo -id "$window")
echo "$geometry" | grep -q "Width: 840" || fail "width is not 840: $geometry"
echo "$geometry" | grep -q "Height: 640" || fail "height is not 640: $geometry"
xprop -id "$window" WM_NORMAL_HINTS | grep -q "minimum size: 660 by 500" || fail "minimum size is not 660 × 500"
xprop -id "$window" WM_NAME | grep -q '"Vexora Driver"' || fail "title"

# The look: white top bar, brand in the accent colour, the central area's fill, the footer's fill.
wait_drawn "$window"
screenshot startup_dashboard "$window"
shot="$SHOT_DIR/startup_dashboard.png"
[ "$(pixel "$shot" 420 4)" = "255,255,255" ] || fail "top bar is not white: $(pixel "$shot" 420 4)"
[ "$(pixel "$shot" 420 300)" = "248,248,252" ] || fail "central area fill: $(pixel "$shot" 420 300)"
[ "$(pixel "$shot" 420 636)" = "242,242,248" ] || fail "footer fill: $(pixel "$shot" 420 636)"
accent=$(convert "$shot" -crop 110x22+0+1 -format %c histogram:info:- | grep -c "(74,80,214)" || true)
[ "$accent" -ge 1 ] || fail "the brand is not drawn in the accent colour"

# Nothing the first frame does not need: GTK is not linked, and not loaded without a dialog.
needed=$(readelf -d "$PANEL_BIN" | grep NEEDED)
echo "$needed" | grep -Eq 'lib(gtk|gdk)' && fail "linked with GTK: $needed"
grep -q libgtk-3 "/proc/$pid/maps" && fail "GTK is loaded at start-up"

# Closing the window ends the program with status 0 (it is not our child: watch it disappear).
close_window "$window"
wait_until "$PATIENCE" eval '! kill -0 "$pid" 2>/dev/null' || fail "the window process did not end after closing"

# GUI_DETACHED set to the empty text, and standard output redirected: no relaunch, the window opens in the
# same process, which then exits 0 when the window closes.
for mode in empty-detached redirected; do
    if [ "$mode" = empty-detached ]; then
        script -qfec "GUI_DETACHED= \"$PANEL_BIN\"; echo \"exit=\$?\" >\"$SCRATCH/$mode.status\"" /dev/null \
            < <(sleep 60 2>/dev/null) >/dev/null 2>&1 &
    else
        ( "$PANEL_BIN" >"$SCRATCH/redirected.out"; echo "exit=$?" >"$SCRATCH/$mode.status" ) &
    fi
    window=$(wait_window "Vexora Driver") || fail "$mode: no window"
    sleep 0.5
    [ -f "$SCRATCH/$mode.status" ] && fail "$mode: the first process left instead of opening the window"
    pid=$(xdotool getwindowpid "$window")
    tr '\0' '\n' <"/proc/$pid/environ" | grep -qx "GUI_DETACHED=1" && fail "$mode: the window process was relaunched"
    close_window "$window"
    wait_until "$PATIENCE" test -f "$SCRATCH/$mode.status" || true
    grep -qx "exit=0" "$SCRATCH/$mode.status" || fail "$mode: exit status $(cat "$SCRATCH/$mode.status" 2>/dev/null)"
done

# No display (with and without XDG_RUNTIME_DIR, and with absurd scale settings): the one "Error: " line on
# standard error and status 1.
for variant in "" "-u XDG_RUNTIME_DIR" "GDK_SCALE=100" "GDK_SCALE=0" "GDK_SCALE=-2" "GDK_SCALE=abc"; do
    set +e
    env -u DISPLAY -u WAYLAND_DISPLAY $variant "$PANEL_BIN" >/dev/null 2>"$SCRATCH/nodisplay.err"
    status=$?
    set -e
    [ "$status" -eq 1 ] || fail "without a display ($variant) the status is $status"
    [ "$(wc -l <"$SCRATCH/nodisplay.err")" -eq 1 ] && grep -q "^Error: " "$SCRATCH/nodisplay.err" ||
        fail "without a display ($variant), standard error is not one \"Error: \" line: $(cat "$SCRATCH/nodisplay.err")"
done
# A session bus that accepts connections and never answers (the user bus socket of a bus daemon that hangs): the
# panel gives up on it after 1 s, says so in one line on standard error, and the first frame comes.
python3 -c 'import socket, sys, time
s = socket.socket(socket.AF_UNIX)
s.bind(sys.argv[1])
s.listen(64)
open(sys.argv[2], "w").close()
time.sleep(3600)' "$XDG_RUNTIME_DIR/bus" "$SCRATCH/silent-bus.ready" &
silent_bus=$!
wait_until "$PATIENCE" test -f "$SCRATCH/silent-bus.ready" || fail "the silent bus does not listen"
GUI_DETACHED=1 "$PANEL_BIN" >/dev/null 2>"$SCRATCH/silent-bus.err" &
pid=$!
window=$(wait_window "Vexora Driver") || fail "a session bus that never answers keeps the window from showing"
wait_drawn "$window"
grep -qxF "Warning: the session bus (unix:path=$XDG_RUNTIME_DIR/bus) does not answer within 1 s: the panel runs without it" \
    "$SCRATCH/silent-bus.err" || fail "no warning about the silent bus: $(cat "$SCRATCH/silent-bus.err")"
close_window "$window"
wait_until "$PATIENCE" eval '! kill -0 "$pid" 2>/dev/null' || fail "the panel did not end after closing (silent bus)"
kill "$silent_bus"
rm -f "$XDG_RUNTIME_DIR/bus"

echo "startup: ok"
