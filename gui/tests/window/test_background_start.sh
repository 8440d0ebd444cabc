#!/usr/bin/env bash
# The session's autostart entry runs the panel with --background: under a real window manager (metacity) the window
# opens, shown and not minimised, while the window the user is in keeps the keyboard focus. Started without it, the
# panel takes the focus as any new window does (so the check can fail).
source "$WINDOW_LIB"
require_tools metacity xlogo
start_xvfb
use_scratch_home
# metacity's settings come from GSettings: the memory back-end, no dconf in the scratch session.
GSETTINGS_BACKEND=memory metacity --sm-disable --no-composite >"$SCRATCH/metacity.log" 2>&1 &
wm_running() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; }
wait_until "$PATIENCE" wm_running || fail "metacity did not start: $(cat "$SCRATCH/metacity.log")"

active_window() { xprop -root _NET_ACTIVE_WINDOW 2>/dev/null | awk '{print $NF}'; }
same_window() { [ "$(($1))" -eq "$(($2))" ] 2>/dev/null; }
is_active() { same_window "$(active_window)" "$1"; }

# The window the shop works in: focused by a click, as a user does.
xlogo -name caisse -geometry 300x200+0+0 &
other=$(wait_window caisse) || fail "no xlogo window"
xdotool windowactivate --sync "$other" 2>/dev/null || click_at "$other" 100 100
wait_until "$PATIENCE" is_active "$other" || fail "the xlogo window never got the focus"

for mode in background normal; do
    args=()
    [ "$mode" = background ] && args=(--background)
    GUI_DETACHED=1 "$PANEL_BIN" "${args[@]}" >"$SCRATCH/panel-$mode.out" 2>&1 &
    panel_pid=$!
    window=$(wait_window "Vexora Driver") || fail "$mode: no window"
    wait_drawn "$window"
    xwininfo -id "$window" | grep -q "Map State: IsViewable" || fail "$mode: the window is not shown"
    xprop -id "$window" _NET_WM_STATE | grep -q HIDDEN && fail "$mode: the window opened minimised"
    if [ "$mode" = background ]; then
        # Given a moment in which a focus would have moved: a few frames drawn, the window manager idle.
        wait_drawn "$window"
        same_window "$(active_window)" "$other" \
            || fail "background: the panel took the focus (active window $(active_window), xlogo $other)"
        screenshot background_start
    else
        screenshot background_start_normal
        wait_until "$PATIENCE" is_active "$window" \
            || fail "normal: a panel started without --background did not get the focus (so the check above proves nothing)"
    fi
    close_window "$window"
    panel_gone() { [ -z "$(ps -o stat= -p "$panel_pid" | grep -v Z)" ]; } # a zombie has closed
    wait_until "$PATIENCE" panel_gone || fail "$mode: the panel did not close"
    # Focus back on the shop's window for the next round.
    xdotool windowactivate --sync "$other" 2>/dev/null || true
done
echo "PASS"
