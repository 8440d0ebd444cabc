#!/usr/bin/env bash
# The service page in the real program under Xvfb: not installed, installed and stopped after clicking install,
# running after clicking start. No systemd user instance runs here, so a stand-in systemctl first on PATH plays
# the service manager: it records each command line and keeps the service's state in a file.
source "$WINDOW_LIB"
start_xvfb
use_scratch_home

use_standin_systemctl

# A configuration naming the driver; its port is one nobody listens on, so the top bar stays on "Arrêté".
config="$HOME/.config/norvik-driver"
mkdir -p "$config"
cat >"$config/config.json" <<EOF
{
  "driver_binary": "$STANDIN_DRIVER",
  "device_port": "",
  "device_vid": "03EB",
  "device_pid": "6119",
  "device_baud": 115200,
  "driver_host": "127.0.0.1",
  "driver_port": 1,
  "mcf_mock": false,
  "driver_mode": "local",
  "wss_url": "",
  "api_key": ""
}
EOF
unit="$HOME/.config/systemd/user/vexora-driver.service"

"$PANEL_BIN" >"$SCRATCH/panel.out" 2>&1 &
window=$(wait_window "Vexora Driver") || fail "no window"

# Screenshots until each pixel (x, y) has its colour (the panel draws a few frames after each input, and the
# pointer parked after a click stops hovering only once the panel has taken that in).
shot_when() {
    local name=$1 end=$((SECONDS + PATIENCE)) got="" x y want
    shift
    while :; do
        screenshot "$name" "$window"
        local rest=("$@") all=1
        while [ ${#rest[@]} -gt 0 ]; do
            x=${rest[0]} y=${rest[1]} want=${rest[2]}
            rest=("${rest[@]:3}")
            got=$(pixel "$SHOT_DIR/$name.png" "$x" "$y")
            [ "$got" = "$want" ] || { all=0; break; }
        done
        [ "$all" = 1 ] && return 0
        [ "$SECONDS" -ge "$end" ] && break
        sleep 0.1
    done
    fail "$name: pixel ($x, $y) is $got, not $want"
}
# Waits (up to $PATIENCE s) until a command succeeds.
wait_for() { wait_until "$PATIENCE" "$@"; }
# Pixels of one colour inside a rectangle (WxH+X+Y) of a screenshot.
count_colour() {
    convert "$SHOT_DIR/$1.png" -crop "$2" +repage -format %c histogram:info:- | grep -F "($3)" \
        | awk '{ n += $1 } END { print n + 0 }'
}
# Clicks, waits for the click's effect, then parks the pointer with a click on the empty page: under Xvfb the
# panel takes the pointer's position with the button events, so a mere move would leave the hover shade.
click_then() {
    local x=$1 y=$2
    shift 2
    click_at "$window" "$x" "$y"
    wait_for "$@" || fail "no effect of the click at ($x, $y): $*"
    click_at "$window" 600 450
}

# Page geometry (the top bar is 23 high, the central area's margin 18): the state box spans the page at
# y 111..149, its badge starts near x 114; the buttons lie at y 171..203 from x 18, 8 apart; the information
# box follows at y 227..259. Fills are probed at y 177, above the button texts.
badge_area=100x20+110+120
row_y=177
info_area=400x20+30+232

# The third tab, "🔧 Service", clicked until its page shows.
open_tab 375 service on_service

# Not installed: the indigo install button (190 wide) alone in the row, a grey badge, no information box.
shot_when service_not_installed 30 "$row_y" "74,80,214"
[ -e "$unit" ] && fail "a unit exists before installing"
[ "$(pixel "$SHOT_DIR/service_not_installed.png" 205 "$row_y")" = "74,80,214" ] || fail "install button narrower"
[ "$(pixel "$SHOT_DIR/service_not_installed.png" 210 "$row_y")" = "248,248,252" ] || fail "install button wider"
[ "$(count_colour service_not_installed "$badge_area" "120,120,130")" -gt 0 ] || fail "no grey badge text"
[ "$(count_colour service_not_installed "$info_area" "245,245,250")" -eq 0 ] || fail "information box shown"

# Install: the unit appears, daemon-reload and enable run, then the state is asked for. Stopped: the red
# remove button, the green start button beside it, an amber badge and the muted information box.
click_then 113 188 test -f "$SCRATCH/calls"
shot_when service_installed 182 "$row_y" "34,168,80" 30 "$row_y" "185,50,50"
[ -f "$unit" ] || fail "no unit after installing"
grep -qx "ExecStart=$STANDIN_DRIVER" "$unit" || fail "unit: $(cat "$unit")"
[ -f "$config/.env" ] || fail "install did not save the environment file"
[ "$(cat "$SCRATCH/calls")" = "--user daemon-reload
--user enable vexora-driver
--user is-active vexora-driver" ] || fail "install ran: $(cat "$SCRATCH/calls")"
[ "$(pixel "$SHOT_DIR/service_installed.png" 30 "$row_y")" = "185,50,50" ] || fail "no red remove button"
[ "$(count_colour service_installed "$badge_area" "204,148,0")" -gt 0 ] || fail "no amber badge text"
[ "$(count_colour service_installed "$info_area" "245,245,250")" -gt 1000 ] || fail "no information box"

# Start: the stand-in now answers "active". Running: remove, then the red stop button (110 wide), a green badge.
: >"$SCRATCH/calls"
click_then 236 188 grep -q "is-active" "$SCRATCH/calls"
shot_when service_running 182 "$row_y" "185,50,50" 30 "$row_y" "185,50,50"
[ "$(cat "$SCRATCH/calls")" = "--user start vexora-driver
--user is-active vexora-driver" ] || fail "start ran: $(cat "$SCRATCH/calls")"
[ "$(pixel "$SHOT_DIR/service_running.png" 283 "$row_y")" = "185,50,50" ] || fail "stop button narrower than 110"
[ "$(pixel "$SHOT_DIR/service_running.png" 288 "$row_y")" = "248,248,252" ] || fail "stop button wider than 110"
[ "$(count_colour service_running "$badge_area" "34,168,80")" -gt 0 ] || fail "no green badge text"
[ "$(count_colour service_running "$info_area" "245,245,250")" -gt 1000 ] || fail "no information box"
echo "service page: ok"
