#!/usr/bin/env bash
# A first use from start to finish, in the real program under Xvfb, on a fresh HOME with no configuration:
# pick the driver with the real GTK dialog and choose its port, save; open the panel again, start the driver
# from the dashboard and watch the top bar; switch to cloud mode and save (the running driver is restarted);
# stop it; install, start, stop and remove the user service; start the driver once more and close the window,
# which leaves the driver running. The files in the configuration directory are checked after every step.
# No systemd user instance runs here: a stand-in systemctl first on PATH records its command lines and answers
# is-active from a state file. Everything else is real: the stand-in driver process, its log, the files.
set -euo pipefail
# Run by ctest, which names the helpers and the programs; without them the paths below would be wrong.
for variable in WINDOW_LIB PANEL_BIN STANDIN_DRIVER CLOSE_WINDOW SHOT_DIR; do
    [ -n "${!variable:-}" ] || { echo "FAIL: $variable is not set (run through ctest)" >&2; exit 1; }
done
source "$WINDOW_LIB"
[ -d "${SCRATCH:-}" ] || { echo "FAIL: no scratch folder" >&2; exit 1; }
start_xvfb
use_scratch_home

config="$HOME/.config/norvik-driver"
unit="$HOME/.config/systemd/user/vexora-driver.service"
green="34,168,80"
accent="74,80,214"
danger="185,50,50"
amber="204,148,0"
background="248,248,252"
field="242,242,248"
# The fills of the dashboard's status badges: red and green at low opacity on the white card.
red_pill="251,236,236"
green_pill="234,246,238"

# The driver, where a user would keep it: a folder whose name has a space. Its name is this run's own, so the
# process checks below see no other test's driver.
driver="$SCRATCH/mes pilotes/vexora-driver-walk-$$"
mkdir -p "$(dirname "$driver")"
cp "$STANDIN_DRIVER" "$driver"

# Pids of the running processes of that program (zombies have no executable link, so they do not count).
driver_pids() {
    local link
    for link in /proc/[0-9]*/exe; do
        [ "$(readlink "$link" 2>/dev/null)" = "$driver" ] && { link=${link#/proc/}; echo "${link%/exe}"; }
    done
    return 0
}
# The driver outlives the panel by design: never leave one behind, whatever happens.
cleanup_walkthrough() {
    local pid
    for pid in $(driver_pids); do kill -9 "$pid" 2>/dev/null || true; done
    cleanup_window_test
}
trap cleanup_walkthrough EXIT

use_standin_systemctl

# The panel without configuration probes the default port: nothing may answer there, or it would see a running
# driver and the first save would restart one.
answers 38917 && fail "something answers on 127.0.0.1:38917, the driver's default port; stop it and run again"
# The port the driver gets, chosen in the form.
port=""
for _ in $(seq 1 50); do
    candidate=$((40000 + RANDOM % 20000))
    answers "$candidate" || { port=$candidate; break; }
done
[ -n "$port" ] || fail "no free port"

SHOT_PREFIX=walkthrough_
# Pixels of exactly this colour inside a rectangle (WxH+X+Y) of the last screenshot.
count_colour() {
    convert "$shot" -crop "$1" +repage -depth 8 -format %c histogram:info:- |
        awk -v c="($2)" 'index($0, c) { n += $1 } END { print n + 0 }'
}
# Pixels of amber text inside a rectangle of the last screenshot: small text is smoothed, so few pixels have
# the exact colour (204, 148, 0); these are the ones far more red than blue, on a light background.
count_amber() {
    convert "$shot" -crop "$1" +repage -depth 8 -format %c histogram:info:- |
        awk -F'[(),]' '$2 - $4 >= 90 && $3 - $4 >= 60 { n += $1 } END { print n + 0 }'
}
# The top edge of every run of this colour down the column x, between y0 and y1, in the last screenshot.
runs_of_colour() {
    local x=$1 y0=$2 y1=$3 colour=$4
    convert "$shot" -crop "1x$((y1 - y0 + 1))+$x+$y0" +repage -depth 8 txt:- |
        awk -v c="($colour)" -v y0="$y0" -F'[,:]' 'NR > 1 {
            here = index($0, c) > 0
            if (here && !before) print $2 + y0
            before = here }'
}

top_bar_running() { shoot top_bar && [ "$(count_colour 150x20+690+1 "$green")" -ge 15 ]; }
# Stopped: the bar is drawn, its right end holds text ("Driver ○ Arrêté", in grey) and none of it is green.
top_bar_stopped() {
    shoot top_bar && is_pixel 420 4 "255,255,255" && [ "$(count_colour 150x20+690+1 "$green")" -eq 0 ] &&
        [ "$(count_colour 150x20+690+1 "255,255,255")" -lt 2800 ]
}
message_ok() { shoot message && is_pixel 8 600 "240,255,245"; }
no_message() { shoot message && is_pixel 8 600 "$background"; }
# The "×" at the right end of the message bar; the next message then shows on a bar that was gone.
dismiss_message() {
    click 813 604
    wait_until "$PATIENCE" no_message || fail "the message bar did not go away"
    park
}
# The dashboard's buttons row holds the red stop button at x 200.
on_dashboard() { shoot page && ! is_pixel 700 130 "255,255,255" && [ -n "$(runs_of_colour 200 250 400 "$danger")" ]; }

check_mode_600() {
    local file
    for file in "$@"; do
        [ "$(stat -c %a "$file")" = 600 ] || fail "$file has mode $(stat -c %a "$file"), not 600"
    done
}
# config.json and .env as they must be, for the mode, address and key given.
expect_config() {
    local mode=$1 url=$2 key=$3
    cat <<EOF
{
  "driver_binary": "$driver",
  "device_port": "",
  "device_vid": "03EB",
  "device_pid": "6119",
  "device_baud": 115200,
  "driver_host": "127.0.0.1",
  "driver_port": $port,
  "mcf_mock": false,
  "driver_mode": "$mode",
  "wss_url": "$url",
  "api_key": "$key"
}
EOF
}
expect_env() {
    local mode=$1 url=$2 key=$3
    printf 'DEVICE_VID=03EB\nDEVICE_PID=6119\nDEVICE_BAUD=115200\nDRIVER_HOST=127.0.0.1\nDRIVER_PORT=%s\n' "$port"
    printf 'MCF_MOCK=false\nDRIVER_MODE=%s\n' "$mode"
    [ -n "$url" ] && printf 'DRIVER_WSS_URL=%s\n' "$url"
    [ -n "$key" ] && printf 'DRIVER_API_KEY=%s\n' "$key"
    return 0
}
check_files() {
    local step=$1 mode=$2 url=$3 key=$4
    [ -f "$config/config.json" ] && [ -f "$config/.env" ] || fail "$step: config.json or .env missing"
    [ "$(cat "$config/config.json")" = "$(expect_config "$mode" "$url" "$key")" ] ||
        fail "$step: config.json is"$'\n'"$(cat "$config/config.json")"
    [ "$(cat "$config/.env")" = "$(expect_env "$mode" "$url" "$key")" ] || fail "$step: .env is"$'\n'"$(cat "$config/.env")"
    check_mode_600 "$config/config.json" "$config/.env"
}
# driver.log holds one "listening" line per start of the driver.
log_starts() { grep -c "^standin-driver: listening on 127.0.0.1:$port\$" "$config/driver.log" 2>/dev/null || true; }
starts_are() { [ "$(log_starts)" = "$1" ]; }
# The count of starts, once the last driver started has had the time to write its line.
check_starts() {
    wait_until "$PATIENCE" starts_are "$2" ||
        fail "$1: driver.log records $(log_starts) starts, not $2:"$'\n'"$(cat "$config/driver.log")"
}
check_no_unit() { [ ! -e "$unit" ] || fail "$1: a unit file exists:"$'\n'"$(cat "$unit")"; }
# A process that has ended: gone, or a zombie waiting for this shell.
ended() { ! kill -0 "$1" 2>/dev/null || [ "$(ps -o stat= -p "$1" | cut -c1)" = Z ]; }
one_driver() { [ "$(driver_pids | wc -l)" -eq 1 ]; }
no_driver() { [ -z "$(driver_pids)" ]; }
# The panel's own child: started in the configuration directory, writing to driver.log there.
check_driver_process() {
    local pid=$1 panel=$2
    [ -n "$pid" ] || fail "the driver ended at once; its log: $(tail -5 "$config/driver.log" 2>/dev/null)"
    [ "$(ps -o ppid= -p "$pid" | tr -d ' ')" = "$panel" ] || fail "the driver $pid is not the panel's child"
    [ "$(readlink "/proc/$pid/cwd")" = "$config" ] || fail "the driver runs in $(readlink "/proc/$pid/cwd")"
    [ "$(readlink "/proc/$pid/fd/1")" = "$config/driver.log" ] || fail "the driver's output goes to $(readlink "/proc/$pid/fd/1")"
}

# ---- First opening, nothing configured.
"$PANEL_BIN" >"$SCRATCH/panel1.out" 2>&1 &
panel=$!
window=$(wait_window "Vexora Driver") || fail "no window"
wait_drawn "$window"
wait_until "$PATIENCE" top_bar_stopped || fail "the top bar does not read \"○ Arrêté\" at first"
shoot first
[ "$(count_amber 800x40+10+320)" -gt 50 ] || fail "no warning about the missing driver path"
[ "$(count_colour 180x50+18+135 "$red_pill")" -gt 300 ] || fail "the driver card does not read \"○ Arrêté\""
[ ! -e "$config/config.json" ] && [ ! -e "$config/.env" ] || fail "configuration files exist before any save"

open_tab 300 settings on_settings
# The port: select the whole "Port" field and type the new number.
click 520 220
sleep 0.3
xdotool key --clearmodifiers ctrl+a
xdotool type --delay 30 "$port"
park

# "📂" opens GTK's own dialog; the path is typed into its location bar.
shoot before_dialog
field_before=$(path_field_look "$shot")
open_file_dialog
pick_in_file_dialog "$driver"
wait_path_field_changed "$field_before"
park # the pointer may have come back over "📂", whose hover text would stay

click 98 467 # "💾  Enregistrer"
wait_until "$PATIENCE" test -f "$config/.env" || fail "nothing saved"
check_files "first save" local "" ""
wait_until "$PATIENCE" message_ok || fail "no green message bar after the first save"
[ ! -e "$config/driver.log" ] || fail "the first save started a driver"
[ ! -e "$SCRATCH/calls" ] || fail "systemctl ran while no unit exists: $(cat "$SCRATCH/calls")"

# Closing ends the panel with status 0. The status probe keeps the address the panel started with, so the
# panel is opened again on the saved port.
close_window "$window"
wait_until "$PATIENCE" ended "$panel" || fail "the panel still runs after its window was closed"
wait "$panel" || fail "the panel ended with status $? after the first session"
check_files "after closing" local "" ""

# ---- Second opening: the saved settings are read back.
"$PANEL_BIN" >"$SCRATCH/panel2.out" 2>&1 &
panel=$!
window=$(wait_window "Vexora Driver") || fail "no window the second time"
wait_drawn "$window"
open_tab 300 settings on_settings
open_tab 200 dashboard on_dashboard
top_bar_stopped || fail "the top bar reads a running driver before any start"
[ "$(count_amber 800x40+10+320)" -eq 0 ] || fail "the missing-path warning shows with a path saved"

# "▶  Démarrer": the indigo button left of the red one.
start_y=$(runs_of_colour 40 250 400 "$accent" | head -1)
[ -n "$start_y" ] || fail "no start button"
click 87 $((start_y + 14))
wait_until "$PATIENCE" one_driver || fail "no driver process after \"▶  Démarrer\""
park
first_pid=$(driver_pids)
check_driver_process "$first_pid" "$panel"
wait_until "$PATIENCE" message_ok || fail "no green message bar after the start"
check_starts "start" 1
# The top bar follows the next probe, every 3 seconds; the driver logs the probe's requests.
wait_until "$PATIENCE" top_bar_running || fail "the top bar never read \"● En cours\""
grep -qx "GET /health" "$config/driver.log" || fail "driver.log has no probe request: $(cat "$config/driver.log")"
wait_until "$PATIENCE" on_dashboard || fail "the dashboard is gone"
[ "$(count_colour 180x50+18+135 "$green_pill")" -gt 300 ] || fail "the driver card does not read \"● En cours\""
[ "$(count_colour 180x50+18+135 "$red_pill")" -eq 0 ] || fail "the driver card still reads \"○ Arrêté\""
# The version line under the badge: inside the white card (which has grown to hold it), some text.
version_whites=$(count_colour 70x14+28+179 "255,255,255")
[ "$version_whites" -gt 500 ] && [ "$version_whites" -lt 960 ] || fail "no version line in the driver card"
check_files "start" local "" ""
check_no_unit "start"

# ---- Cloud mode: a URL and a key, saved while the driver runs, which restarts it.
dismiss_message
open_tab 300 settings on_settings
click 100 412 # "☁ Cloud"
park
cloud_rows() { shoot cloud && [ "$(runs_of_colour 400 430 520 "$field" | wc -l)" -eq 2 ]; }
wait_until "$PATIENCE" cloud_rows || fail "the URL and key fields did not show"
rows=($(runs_of_colour 400 430 520 "$field"))
url_y=${rows[0]}
key_y=${rows[1]}
url="wss://cloud.example.com/mcf/ws"
key="org_key-walk-7f3a9c0e"
click 450 $((url_y + 6))
xdotool type --delay 20 "$url"
click 450 $((key_y + 6))
xdotool type --delay 20 "$key"
park
shoot cloud_typed
save_y=$(runs_of_colour 40 480 600 "$accent" | head -1)
[ -n "$save_y" ] || fail "no save button in cloud mode"
[ "$(count_amber 300x30+180+"$save_y")" -gt 50 ] || fail "no restart note beside the save button"
click 98 $((save_y + 14))
restarted() { one_driver && [ "$(driver_pids)" != "$first_pid" ]; }
wait_until "$PATIENCE" restarted || fail "the driver was not restarted by the save"
park
second_pid=$(driver_pids)
kill -0 "$first_pid" 2>/dev/null && fail "the first driver still runs"
check_driver_process "$second_pid" "$panel"
wait_until "$PATIENCE" message_ok || fail "no green message bar after the cloud save"
check_files "cloud save" cloud "$url" "$key"
check_starts "cloud save" 2
for output in "$SCRATCH/panel1.out" "$SCRATCH/panel2.out" "$config/driver.log"; do
    grep -qF "$key" "$output" && fail "the key appears in $output"
done
wait_until "$PATIENCE" top_bar_running || fail "the top bar does not read \"● En cours\" after the restart"

# ---- "■  Arrêter" on the dashboard.
dismiss_message
open_tab 200 dashboard on_dashboard
stop_y=$(runs_of_colour 200 250 400 "$danger" | head -1)
click 225 $((stop_y + 14))
wait_until "$PATIENCE" no_driver || fail "the driver still runs after \"■  Arrêter\""
park
wait_until "$PATIENCE" message_ok || fail "no green message bar after the stop"
wait_until "$PATIENCE" top_bar_stopped || fail "the top bar still reads a running driver"
check_starts "stop" 2
check_files "stop" cloud "$url" "$key"
check_no_unit "stop"

# ---- The user service. Geometry of the page: the state box spans y 111..149 with its badge from x 114; the
# buttons lie at y 171..203 from x 18, 8 apart; fills are probed at y 177, above the button texts.
dismiss_message
open_tab 375 service on_service
[ ! -e "$SCRATCH/calls" ] || fail "systemctl ran while no unit exists: $(cat "$SCRATCH/calls")"
badge=100x20+110+120
row_y=177
shoot service_not_installed
is_pixel 30 $row_y "$accent" || fail "no install button"
[ "$(count_colour "$badge" "120,120,130")" -gt 0 ] || fail "no grey \"○ Non installé\" badge"

calls_end_with() { [ -f "$SCRATCH/calls" ] && [ "$(tail -1 "$SCRATCH/calls")" = "$1" ]; }
# Clicks a button of the service page, waits for its last systemctl command, then for the row to show a fill.
service_action() {
    local x=$1 last=$2 probe_x=$3 fill=$4
    dismiss_message
    rm -f "$SCRATCH/calls"
    click "$x" 188
    wait_until "$PATIENCE" calls_end_with "$last" || fail "the click at x $x ran: $(cat "$SCRATCH/calls" 2>/dev/null)"
    park
    row_shows() { shoot service && is_pixel "$probe_x" "$row_y" "$fill"; }
    wait_until "$PATIENCE" row_shows || fail "after the click at x $x, the button row has $(pixel "$shot" "$probe_x" "$row_y") at x $probe_x"
    wait_until "$PATIENCE" message_ok || fail "no green message bar after the click at x $x"
}
check_calls() {
    [ "$(cat "$SCRATCH/calls")" = "$2" ] || fail "$1 ran:"$'\n'"$(cat "$SCRATCH/calls")"
}

# Install: the unit names the driver's path in quotes (it has a space), daemon-reload and enable run, then the
# state is asked for. Installed and stopped: remove and the green start button, an amber badge.
service_action 113 "--user is-active vexora-driver" 182 "$green"
check_calls install "--user daemon-reload
--user enable vexora-driver
--user is-active vexora-driver"
[ -f "$unit" ] || fail "no unit after installing"
[ "$(cat "$unit")" = "[Unit]
Description=Vexora Driver
After=network.target

[Service]
ExecStart=\"$driver\"
WorkingDirectory=$config
EnvironmentFile=-$config/.env
Restart=always
RestartSec=5

[Install]
WantedBy=default.target" ] || fail "the unit is:"$'\n'"$(cat "$unit")"
is_pixel 30 $row_y "$danger" || fail "no red remove button after installing"
[ "$(count_colour "$badge" "$amber")" -gt 0 ] || fail "no amber \"⏸ Arrêté\" badge after installing"
[ "$(count_colour 400x20+30+232 "245,245,250")" -gt 1000 ] || fail "no information box after installing"
check_files "install" cloud "$url" "$key"
no_driver || fail "a driver process runs after installing"

# Start: running, with remove and the red stop button, a green badge.
service_action 236 "--user is-active vexora-driver" 182 "$danger"
check_calls start "--user start vexora-driver
--user is-active vexora-driver"
[ "$(count_colour "$badge" "$green")" -gt 0 ] || fail "no green \"● En cours\" badge after starting"

# Stop: stopped again, the green start button back.
service_action 231 "--user is-active vexora-driver" 182 "$green"
check_calls stop "--user stop vexora-driver
--user is-active vexora-driver"
[ "$(count_colour "$badge" "$amber")" -gt 0 ] || fail "no amber badge after stopping"
[ -f "$unit" ] || fail "stopping removed the unit"

# Remove: stop, disable, the unit deleted, daemon-reload; the install button alone again, no information box.
service_action 93 "--user daemon-reload" 30 "$accent"
check_calls remove "--user stop vexora-driver
--user disable vexora-driver
--user daemon-reload"
check_no_unit "remove"
[ "$(count_colour "$badge" "120,120,130")" -gt 0 ] || fail "no grey badge after removing"
[ "$(count_colour 400x20+30+232 "245,245,250")" -eq 0 ] || fail "the information box stays after removing"
check_files "remove" cloud "$url" "$key"
check_starts "service" 2

# ---- The driver once more from the dashboard, then the window closed: the panel ends with 0, the driver stays.
dismiss_message
open_tab 200 dashboard on_dashboard
start_y=$(runs_of_colour 40 250 400 "$accent" | head -1)
click 87 $((start_y + 14))
wait_until "$PATIENCE" one_driver || fail "no driver process after the second \"▶  Démarrer\""
park
last_pid=$(driver_pids)
check_driver_process "$last_pid" "$panel"
check_starts "second start" 3
wait_until "$PATIENCE" top_bar_running || fail "the top bar never read \"● En cours\" the second time"

close_window "$window"
wait_until "$PATIENCE" ended "$panel" || fail "the panel still runs after its window was closed"
wait "$panel" || fail "the panel ended with status $? when its window closed"
kill -0 "$last_pid" 2>/dev/null && [ "$(driver_pids)" = "$last_pid" ] || fail "the driver ended with the panel"
answers "$port" || fail "the driver left running does not answer on port $port"
check_files "closed" cloud "$url" "$key"
check_no_unit "closed"
grep -qF "$key" "$SCRATCH/panel2.out" && fail "the key appears in the panel's output"
kill "$last_pid"
wait_until "$PATIENCE" no_driver || fail "the driver did not end on SIGTERM"
echo "walkthrough: ok"
