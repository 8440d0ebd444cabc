#!/usr/bin/env bash
# An outage nobody misses, and one panel per session, under the real parts: Xvfb, a private session bus
# (dbus-run-session), the dunst notification server, dbus-monitor recording the calls, and the stand-in driver
# started outside the panel (as by hand or by the service) and killed behind its back.
# - the driver is killed: one critical notification with the two actions, and the window asks for attention;
# - it stays down over several probes: no second notification; it answers again: "Driver de nouveau en cours"
#   replaces the first (same id);
# - "Redémarrer" on a new outage's notification starts the driver from the panel; the same signal sent by any
#   other program on the bus does nothing;
# - the panel's own driver killed (the third end in five minutes): exactly one notification, that the driver
#   loops, with the signal, and no false "back";
# - a second launch exits 0 and brings the first window back and to the front; so does "Ouvrir le panneau".
# The actions are pressed through dunst itself: its context menu, with a "dmenu" that picks the wanted action.
set -euo pipefail
for variable in WINDOW_LIB PANEL_BIN STANDIN_DRIVER CLOSE_WINDOW SHOT_DIR; do
    [ -n "${!variable:-}" ] || { echo "FAIL: $variable is not set (run through ctest)" >&2; exit 1; }
done
if [ -z "${VEXORA_IN_SESSION:-}" ]; then
    if ! command -v dbus-run-session >/dev/null; then
        echo "SKIP: not installed: dbus-run-session (Debian package dbus-daemon)" >&2
        exit 77
    fi
    VEXORA_IN_SESSION=1 exec dbus-run-session -- bash "$0" "$@"
fi
source "$WINDOW_LIB"
start_xvfb
session_bus=$DBUS_SESSION_BUS_ADDRESS
use_scratch_home
export DBUS_SESSION_BUS_ADDRESS=$session_bus
require_tools dunst dunstctl dbus-monitor dbus-send xlogo
count_calls() { calls_of | wc -l; }
# Whether the command's output (a number) is at least N; polled by wait_until, which runs it afresh each time.
at_least() { [ "$("$1")" -ge "$2" ]; }
# The id the server gave the Nth notification, "-" while its answer is not recorded.
id_of() { calls_of | sed -n "${1}p" | cut -d'|' -f5; }
answered() { [ "$(id_of "$1")" != "-" ] && [ -n "$(id_of "$1")" ]; }

config="$HOME/.config/norvik-driver"
use_driver_copy "$SCRATCH/bin/vexora-driver-outage-$$"
port=$(free_port)
write_config driver_binary="$driver" device_vid= device_pid= driver_port="$port" mcf_mock=true

start_notification_server

# The driver, started outside the panel; its requests are logged, one line each.
run_driver() { (cd "$config" && exec env "$@" "$driver" >>"$SCRATCH/driver-out.log" 2>&1) & }
health_requests() { grep -c 'GET /health' "$SCRATCH/driver-out.log" 2>/dev/null || true; }
run_driver
wait_until 60 answers "$port" || fail "the stand-in driver did not start"

"$PANEL_BIN" >"$SCRATCH/panel.log" 2>&1 &
panel_pid=$!
window=$(wait_window "Vexora Driver") || fail "no window: $(cat "$SCRATCH/panel.log")"
wait_drawn "$window"
# Seen running: two probes answered (the first one's result is on screen by the time the second is asked).
wait_until 60 at_least health_requests 2 || fail "the panel does not probe the driver"
[ "$(count_calls)" = 0 ] || fail "a notification while all is well: $(calls_of)"
# Another window has the focus (a window with the focus is not flashed: it has the user's attention already).
xlogo -geometry 900x700+0+0 >/dev/null 2>&1 &
logo=$(wait_window xlogo) || fail "xlogo did not open"
xdotool windowfocus --sync "$logo"

echo "1. the driver is killed behind the panel's back"
for pid in $(driver_pids); do kill -9 "$pid"; done
wait_until 60 at_least count_calls 1 || fail "no notification for the outage"
IFS='|' read -r summary replaces urgency actions first_id < <(calls_of | sed -n 1p)
[ "$summary" = "Driver Vexora arrêté" ] || fail "summary: $summary"
[ "$replaces" = 0 ] && [ "$urgency" = 2 ] || fail "replaces $replaces, urgency $urgency"
[ "$actions" = "restart,Redémarrer,open,Ouvrir le panneau" ] || fail "actions: $actions"
# Started outside the panel, the driver is the process listening on its port: its end is seen at once.
grep -q "Le driver s'est arrêté : le processus [0-9]* s'est terminé" "$SCRATCH/monitor.log" ||
    fail "no reason in the body"
wait_until 30 answered 1 || fail "dunst never answered Notify"
first_id=$(calls_of | sed -n 1p | cut -d'|' -f5)
wait_until 30 sh -c "xprop -id $window WM_HINTS | grep -qi urgen" ||
    fail "the window does not ask for attention: $(xprop -id "$window" WM_HINTS)"

echo "2. still down over more probes: no second notification"
# A driver answering /health with 500 counts as not running, and logs each probe it gets.
: >"$SCRATCH/driver-out.log"
run_driver STANDIN_HEALTH_STATUS=500
wait_until 60 at_least health_requests 2 || fail "the panel stopped probing"
for pid in $(driver_pids); do kill -9 "$pid"; done
[ "$(count_calls)" = 1 ] || fail "more than one notification for one outage: $(calls_of)"

echo "3. it answers again: the notification is replaced"
run_driver
wait_until 60 at_least count_calls 2 || fail "no notification when the driver came back"
IFS='|' read -r summary replaces urgency actions _ < <(calls_of | sed -n 2p)
[ "$summary" = "Driver de nouveau en cours" ] && [ "$replaces" = "$first_id" ] && [ "$urgency" = 1 ] &&
    [ -z "$actions" ] || fail "the back notice: $(calls_of | sed -n 2p)"
[ "$(dunstctl count displayed)" -le 1 ] || fail "dunst shows $(dunstctl count displayed) notifications"

echo "4. a new outage, and Redémarrer on its notification"
for pid in $(driver_pids); do kill -9 "$pid"; done
wait_until 60 at_least count_calls 3 || fail "no notification for the second outage"
wait_until 30 answered 3 || fail "dunst never answered Notify"
id=$(calls_of | sed -n 3p | cut -d'|' -f5)
# The same signal from another program on the bus is not the notification server's: nothing starts.
dbus-send --session --type=signal /org/freedesktop/Notifications org.freedesktop.Notifications.ActionInvoked \
    "uint32:$id" "string:restart"
dbus-send --session --print-reply --dest=org.vexora.Panel /org/vexora/Panel org.freedesktop.DBus.Peer.Ping \
    >/dev/null 2>&1 || true # a round trip: the panel has handled the signal by the time this returns
! answers "$port" || fail "a signal from another program started the driver"
press_action Redémarrer
wait_until 60 answers "$port" || fail "Redémarrer did not start the driver: $(cat "$SCRATCH/panel.log")"
parent=$(awk '/^PPid:/ {print $2}' "/proc/$(driver_pids | head -1)/status")
[ "$parent" = "$panel_pid" ] || fail "the driver was not started by the panel (parent $parent)"
wait_until 60 at_least count_calls 4 || fail "no notification when the restarted driver answered"
[ "$(calls_of | sed -n 4p | cut -d'|' -f1)" = "Driver de nouveau en cours" ] || fail "after the restart: $(calls_of)"

echo "5. a second launch brings the first window back, above another window, and exits 0"
xdotool windowraise "$logo"
# Whether the first window is stacked above the second (xwininfo lists the root's children top first; dunst's
# own windows may be above both).
above() {
    xwininfo -root -children | awk -v a="$(printf '0x%x' "$1")" -v b="$(printf '0x%x' "$2")" \
        '$1 == a {ia = NR} $1 == b {ib = NR} END {exit !(ia && ib && ia < ib)}'
}
wait_until 30 above "$logo" "$window" || fail "xlogo is not above the panel"
xdotool windowunmap "$window"
wait_until 30 sh -c "! xdotool search --onlyvisible --name '^Vexora Driver\$' | grep -q ." || fail "still visible"
start=$SECONDS
"$PANEL_BIN" >"$SCRATCH/second.log" 2>&1 || fail "the second launch exited $?: $(cat "$SCRATCH/second.log")"
echo "second launch: exit 0 after $((SECONDS - start)) s; stderr: '$(cat "$SCRATCH/second.log")'"
[ "$(cat "$SCRATCH/second.log")" = "Vexora Panel est déjà ouvert dans cette session : sa fenêtre est mise au premier plan." ] ||
    fail "the second launch printed: $(cat "$SCRATCH/second.log")"
wait_until 60 sh -c "xdotool search --onlyvisible --name '^Vexora Driver\$' | grep -q ." ||
    fail "the first window did not come back"
wait_until 30 above "$window" "$logo" || fail "the first window is not above xlogo: $(xwininfo -root -children)"
[ "$(xdotool search --name '^Vexora Driver$' | wc -l)" = 1 ] || fail "two panel windows"

echo "6. the panel's own driver killed: one notification with its signal; Ouvrir le panneau brings the window back"
for pid in $(driver_pids); do kill -9 "$pid"; done
wait_until 60 at_least count_calls 5 || fail "no notification for the third outage"
wait_until 30 answered 5 || fail "dunst never answered Notify"
# The third end within five minutes: the notice says the driver loops, with the last end's reason.
case "$(calls_of | sed -n 5p | cut -d'|' -f1)" in
"Le driver redémarre en boucle (3 arrêts en "*) ;;
*) fail "the crash's notice: $(calls_of)" ;;
esac
grep -q "Le driver s'est arrêté : tué par le signal 9" "$SCRATCH/monitor.log" || fail "the signal is not said"
# Two more probes (a driver answering 500 counts as down, and logs each probe): still the one notification.
: >"$SCRATCH/driver-out.log"
run_driver STANDIN_HEALTH_STATUS=500
wait_until 60 at_least health_requests 2 || fail "the panel stopped probing"
[ "$(count_calls)" = 5 ] || fail "more than one notification for the crash: $(calls_of)"
for pid in $(driver_pids); do kill -9 "$pid"; done
xdotool windowunmap "$window"
wait_until 30 sh -c "! xdotool search --onlyvisible --name '^Vexora Driver\$' | grep -q ." || fail "still visible"
press_action "Ouvrir le panneau"
wait_until 60 sh -c "xdotool search --onlyvisible --name '^Vexora Driver\$' | grep -q ." ||
    fail "Ouvrir le panneau did not bring the window back"

close_window "$window"
wait "$panel_pid" || fail "the panel exited $?"
echo "outage: ok"
