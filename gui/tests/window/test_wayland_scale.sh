#!/usr/bin/env bash
# The window at the desktop's scale, applied once: under weston at scale 2 its top bar is as many pixels tall as
# under X11 with GDK_SCALE=2, and at scale 1 half of that; the compositor is given the window's own minimum size
# (its least content plus the title bar of its decorations, in logical units).
source "$WINDOW_LIB"
require_tools weston
start_xvfb 2400x1800x24
use_scratch_home

# X11 at GDK_SCALE=2: the reference.
GDK_SCALE=2 "$PANEL_BIN" >"$SCRATCH/x11.out" 2>&1 &
x11_pid=$!
window=$(wait_window "Vexora Driver") || fail "no X11 window"
viewable() { xwininfo -id "$window" | grep -q "Map State: IsViewable"; }
wait_until "$PATIENCE" viewable || fail "the X11 window is not shown"
x11_drawn() { shoot x11-scale2 && [ "$(top_bar_white "$shot" 2>/dev/null)" -gt 0 ]; }
wait_until "$PATIENCE" x11_drawn || fail "the X11 window never showed its top bar"
x11_height=$(top_bar_white "$shot")
kill "$x11_pid"
wait "$x11_pid" 2>/dev/null || true

# Weston on its X11 back-end, at scale 1 and 2; the panel as its Wayland client, with DISPLAY taken away.
for scale in 1 2; do
    socket="wayland-scale$scale"
    weston --backend=x11-backend.so --use-pixman --socket="$socket" --width=1100 --height=800 --scale="$scale" \
        --idle-time=0 --no-config >"$SCRATCH/weston$scale.log" 2>&1 &
    weston_pid=$!
    wait_until "$PATIENCE" test -S "$XDG_RUNTIME_DIR/$socket" || fail "weston did not start: $(cat "$SCRATCH/weston$scale.log")"
    # (xdotool does not find weston's output window by its name; xwininfo lists it.)
    output_window() { xwininfo -root -tree | awk '/"Weston Compositor/ { print $1; exit }' | grep .; }
    wait_until "$PATIENCE" output_window >/dev/null || fail "no weston output window"
    output=$(output_window)
    DISPLAY= WAYLAND_DISPLAY="$socket" WAYLAND_DEBUG=client "$PANEL_BIN" >"$SCRATCH/panel$scale.out" \
        2>"$SCRATCH/panel$scale.err" &
    panel_pid=$!
    window=$output
    drawn() { shoot "weston-scale$scale" && [ "$(top_bar_white "$shot" 2>/dev/null)" -gt 0 ]; }
    wait_until "$PATIENCE" drawn || fail "scale $scale: the panel's top bar never showed under weston"
    height=$(top_bar_white "$shot")
    expected=$((x11_height * scale / 2))
    [ $((height - expected)) -le 1 ] && [ $((expected - height)) -le 1 ] ||
        fail "scale $scale: the top bar's white is $height pixels tall, not $expected (X11 at GDK_SCALE=2: $x11_height)"
    echo "scale $scale: top bar white $height px (X11, GDK_SCALE=2: $x11_height px)"
    # The least size: 660 × 500 points of content and the 24-unit title bar, in logical units.
    min=$(sed -n 's/.*xdg_toplevel[@#][0-9]*\.set_min_size(\([0-9]*\), \([0-9]*\))$/\1x\2/p' \
        "$SCRATCH/panel$scale.err" | tail -1)
    [ "$min" = "660x524" ] || fail "scale $scale: the compositor was given the minimum size $min, not 660x524"
    errors=$(grep -v '^\[ *[0-9.]*\]' "$SCRATCH/panel$scale.err" || true)
    [ -z "$errors" ] || fail "scale $scale: the panel wrote errors: $errors"
    kill "$panel_pid"
    wait "$panel_pid" 2>/dev/null || true
    kill "$weston_pid"
    wait "$weston_pid" 2>/dev/null || true
done
echo "wayland scale: ok"
