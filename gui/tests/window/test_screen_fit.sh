#!/usr/bin/env bash
# The window fits the screen it opens on: at scale 2 and 3 on a screen smaller than the size the window asks
# for, it opens inside the screen, centred, never larger, and its minimum size is no larger than the screen.
source "$WINDOW_LIB"
start_xvfb 1920x1400x24
use_scratch_home

screen_w=1920 screen_h=1400
for scale in 2 3; do
    GDK_SCALE=$scale "$PANEL_BIN" >"$SCRATCH/panel$scale.out" 2>&1 &
    pid=$!
    window=$(wait_window "Vexora Driver") || fail "scale $scale: no window"
    wait_drawn_at() { xwininfo -id "$window" | grep -q "Map State: IsViewable"; }
    wait_until "$PATIENCE" wait_drawn_at || fail "scale $scale: the window is not shown"
    info=$(xwininfo -id "$window")
    x=$(awk '/Absolute upper-left X/{print $4}' <<<"$info")
    y=$(awk '/Absolute upper-left Y/{print $4}' <<<"$info")
    w=$(awk '/Width:/{print $2}' <<<"$info")
    h=$(awk '/Height:/{print $2}' <<<"$info")
    want_w=$((840 * scale)) want_h=$((640 * scale))
    [ "$want_w" -gt "$screen_w" ] && want_w=$screen_w
    [ "$want_h" -gt "$screen_h" ] && want_h=$screen_h
    [ "$w" = "$want_w" ] && [ "$h" = "$want_h" ] || fail "scale $scale: the window is ${w}x$h, not ${want_w}x$want_h"
    [ "$x" -ge 0 ] && [ "$y" -ge 0 ] && [ $((x + w)) -le "$screen_w" ] && [ $((y + h)) -le "$screen_h" ] ||
        fail "scale $scale: the window at $x,$y (${w}x$h) leaves the ${screen_w}x$screen_h screen"
    [ $((x - (screen_w - w - x))) -le 1 ] && [ $(((screen_w - w - x) - x)) -le 1 ] &&
        [ $((y - (screen_h - h - y))) -le 1 ] && [ $(((screen_h - h - y) - y)) -le 1 ] ||
        fail "scale $scale: the window at $x,$y (${w}x$h) is not centred"
    read -r min_w min_h < <(xprop -id "$window" WM_NORMAL_HINTS | awk '/minimum size/{print $5, $7}')
    [ -n "$min_w" ] || fail "scale $scale: no minimum size set"
    [ "$min_w" -le "$screen_w" ] && [ "$min_h" -le "$screen_h" ] ||
        fail "scale $scale: the minimum size ${min_w}x$min_h is larger than the screen"
    close_window "$window"
    wait "$pid" || fail "scale $scale: the panel did not exit 0"
done
echo "screen fit: ok"
