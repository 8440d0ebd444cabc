#!/usr/bin/env bash
# Coming to the front under a real window manager that prevents focus stealing (metacity), with a private session
# bus (which also carries the accessibility bus, to find the controls), the dunst notification server and
# dbus-monitor recording the calls. Another window (xlogo) has the focus, given by a click, before each step:
# - a second launch, with and without the session bus, brings the panel to the front with the focus and says so on
#   standard error; from a terminal the line is seen there;
# - "Ouvrir le panneau" on an outage's notification does the same;
# - 📂 opens the file dialog with the keyboard focus;
# - the panel closes the notification it still shows when it exits;
# - a launch's start-up notice (DESKTOP_STARTUP_ID, as a launcher sets it for StartupNotify=true) is ended once the
#   window shows ("remove" on _NET_STARTUP_INFO), and the window names it in _NET_STARTUP_ID.
set -euo pipefail
for variable in WINDOW_LIB PANEL_BIN STANDIN_DRIVER CLOSE_WINDOW STARTUP_MESSAGES SHOT_DIR; do
    [ -n "${!variable:-}" ] || { echo "FAIL: $variable is not set (run through ctest)" >&2; exit 1; }
done
source "$WINDOW_LIB"
require_tools metacity dunst dunstctl dbus-monitor dbus-send xlogo script
start_xvfb 2000x1200x24 # room for xlogo beside the centred panel: a click on it must land on it
use_scratch_home
use_controls
session_bus=$DBUS_SESSION_BUS_ADDRESS
SHOT_PREFIX=front_

metacity --sm-disable --compositor=none >"$SCRATCH/metacity.log" 2>&1 &
wm_running() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
wait_until 60 wm_running || fail "metacity did not start: $(cat "$SCRATCH/metacity.log")"

start_notification_server

config="$HOME/.config/norvik-driver"
use_driver_copy "$SCRATCH/bin/vexora-driver-front-$$"
port=$(free_port)
write_config driver_binary="$driver" device_vid= device_pid= driver_port="$port" mcf_mock=true
run_driver() { (cd "$config" && exec "$driver" >>"$SCRATCH/driver-out.log" 2>&1) & }
run_driver
wait_until 60 answers "$port" || fail "the stand-in driver did not start"

# What a launcher showing start-up feedback receives.
"$STARTUP_MESSAGES" >"$SCRATCH/startup.log" 2>&1 &
wait_until 30 grep -qx ready "$SCRATCH/startup.log" || fail "startup-messages did not start"
startup_ended() {
    grep -qx "remove: ID=$1" "$SCRATCH/startup.log" && xprop -id "$window" _NET_STARTUP_ID | grep -qF "= \"$1\""
}

DESKTOP_STARTUP_ID="vexora-first-$$" "$PANEL_BIN" >"$SCRATCH/panel.log" 2>&1 &
panel_pid=$!
window=$(wait_window "Vexora Driver") || fail "no window: $(cat "$SCRATCH/panel.log")"
wait_drawn "$window"
wait_until 30 startup_ended "vexora-first-$$" ||
    fail "the launch's start-up notice was not ended: $(cat "$SCRATCH/startup.log"); $(xprop -id "$window" _NET_STARTUP_ID)"

# Xt programs take no keyboard focus unless their input hint says so.
xlogo -geometry 500x500+0+0 -xrm '*input: true' >/dev/null 2>&1 &
logo=$(wait_window xlogo) || fail "xlogo did not open"
active_is() { [ "$(xdotool getactivewindow 2>/dev/null)" = "$1" ]; }
# The user clicks xlogo: it has the focus, with a user time later than anything the panel did.
focus_logo() {
    xdotool mousemove --window "$logo" 250 250 click 1
    wait_until 30 active_is "$logo" || fail "xlogo did not get the focus (active: $(xdotool getactivewindow))"
}
# The panel must have the focus now, not only be marked as wanting attention.
expect_panel_focused() {
    wait_until 60 active_is "$window" ||
        fail "$1: the panel does not have the focus (active $(xdotool getactivewindow), WM_HINTS $(xprop -id "$window" WM_HINTS))"
}

echo "1. a second launch, with the session bus and without it"
for bus in "$session_bus" disabled:; do
    focus_logo
    DESKTOP_STARTUP_ID="vexora-second-$$-${bus%%:*}" DBUS_SESSION_BUS_ADDRESS=$bus "$PANEL_BIN" >"$SCRATCH/second.log" 2>&1 ||
        fail "the second launch exited $?: $(cat "$SCRATCH/second.log")"
    grep -qx "Vexora Panel est déjà ouvert dans cette session : sa fenêtre est mise au premier plan." \
        "$SCRATCH/second.log" || fail "the second launch printed: $(cat "$SCRATCH/second.log")"
    expect_panel_focused "second launch (bus $bus)"
    wait_until 30 startup_ended "vexora-second-$$-${bus%%:*}" ||
        fail "the second launch's start-up notice was not ended: $(cat "$SCRATCH/startup.log")"
done
screenshot front_second_launch

echo "2. from a terminal, the line is seen there"
focus_logo
script -qec "\"$PANEL_BIN\"" /dev/null </dev/null >"$SCRATCH/terminal.out" 2>&1 || fail "script returned $?"
grep -q "déjà ouvert dans cette session" "$SCRATCH/terminal.out" ||
    fail "the terminal shows: $(cat "$SCRATCH/terminal.out")"
expect_panel_focused "launch from a terminal"
[ "$(xdotool search --name '^Vexora Driver$' | wc -l)" = 1 ] || fail "two panel windows"

echo "3. Ouvrir le panneau on an outage's notification"
focus_logo
for pid in $(driver_pids); do kill -9 "$pid"; done
outage_noticed() { calls_of | grep -q "^Driver Vexora arrêté|.*|[0-9][0-9]*$"; }
wait_until 60 outage_noticed || fail "no notification for the outage: $(calls_of)"
focus_logo
press_action "Ouvrir le panneau"
expect_panel_focused "Ouvrir le panneau"

echo "4. 📂 opens a dialog that has the keyboard focus"
open_page "Paramètres"
focus_logo
xdotool windowactivate --sync "$window" 2>/dev/null || true
click_control button "Parcourir…"
dialog=""
dialog_shown() { dialog=$(find_dialog || true); [ -n "$dialog" ]; }
wait_until "$PATIENCE" dialog_shown || fail "the file dialog did not open"
wait_until 60 active_is "$dialog" || fail "the dialog does not have the focus (active $(xdotool getactivewindow))"
screenshot front_dialog
cancel_file_dialog

echo "5. the notification still shown is closed when the panel exits"
id=$(calls_of | grep "^Driver Vexora arrêté|" | tail -1 | cut -d'|' -f5)
close_window "$window"
wait "$panel_pid" || fail "the panel exited $?"
closed() { grep -A1 "member=CloseNotification" "$SCRATCH/monitor.log" | grep -q "uint32 $id\$"; }
wait_until 30 closed || fail "no CloseNotification for notice $id: $(grep -A1 CloseNotification "$SCRATCH/monitor.log")"
echo "front: ok"
