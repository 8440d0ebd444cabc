#!/usr/bin/env bash
# The panel from the keyboard, with real key presses: pages switch with Ctrl+Tab, Ctrl+PageDown, Ctrl+Shift+Tab
# and Alt+1..3, Escape leaves a text field keeping what was typed, so that a save stores it, and Ctrl+Q with an
# unsaved edit asks first.
source "$WINDOW_LIB"
start_xvfb
use_scratch_home

config="$HOME/.config/norvik-driver"
"$PANEL_BIN" >"$SCRATCH/panel.out" 2>&1 &
window=$(wait_window "Vexora Driver") || fail "no window"
wait_drawn "$window"
park # the pointer over the window: its keys go there

on_dashboard() { ! on_settings && ! on_service; }
# Presses the keys until the page shows: a key can go unseen by a window that is still starting.
press_until() {
    local keys=$1 name=$2 end=$((SECONDS + PATIENCE))
    shift 2
    while [ "$SECONDS" -lt "$end" ]; do
        xdotool key --clearmodifiers "$keys"
        wait_until 3 "$@" && return 0
    done
    fail "$keys did not show the $name page"
}
press_until ctrl+Tab settings on_settings
press_until ctrl+Next service on_service
press_until ctrl+shift+Tab settings on_settings
press_until alt+1 dashboard on_dashboard
press_until alt+3 service on_service
press_until alt+2 settings on_settings

# The port field: select its text, type a new port, then Escape: the text stays, and 💾 saves it.
click 520 220
sleep 0.3
xdotool key --clearmodifiers ctrl+a
xdotool type --delay 30 "38999"
xdotool key --clearmodifiers Escape
click 98 467 # "💾  Enregistrer"
wait_until "$PATIENCE" test -f "$config/config.json" || fail "nothing saved"
grep -q '"driver_port": 38999' "$config/config.json" || fail "Escape lost the typed port: $(cat "$config/config.json")"
# An unsaved edit, then Ctrl+Q: the panel asks first (the window dims behind the question) and stays; Escape
# answers "Annuler".
click 520 220
sleep 0.3
xdotool key --clearmodifiers ctrl+a
xdotool type --delay 30 "38998"
top_white() { shoot top && is_pixel 420 4 "255,255,255"; }
top_dimmed() { shoot top && ! is_pixel 420 4 "255,255,255"; }
press_until ctrl+q question top_dimmed
kill -0 "$(xdotool getwindowpid "$window")" 2>/dev/null || fail "the panel closed with unsaved edits"
press_until Escape form top_white
grep -q '"driver_port": 38999' "$config/config.json" || fail "the question saved without being asked to"
echo "keyboard: ok"
