#!/usr/bin/env bash
# A first use from start to finish, in the real program under Xvfb, on a fresh HOME with no configuration:
# pick the driver with the real GTK dialog and choose its port, save; open the panel again, start the driver
# from the dashboard and watch the top bar; switch to cloud mode and save (the running driver is restarted);
# stop it; install, start, stop and remove the user service; start the driver once more and close the window,
# which leaves the driver running. The files in the configuration directory are checked after every step.
# The service page's states are a table: each button, what systemctl is asked, and what the page then shows.
# No systemd user instance runs here: a stand-in systemctl first on PATH records its command lines and answers
# is-active from a state file. Everything else is real: the stand-in driver process, its log, the files.
# Controls are clicked where the accessibility tree says they are; colours are read from screenshots.
set -euo pipefail
# Run by ctest, which names the helpers and the programs; without them the paths below would be wrong.
for variable in WINDOW_LIB PANEL_BIN STANDIN_DRIVER CLOSE_WINDOW SHOT_DIR; do
    [ -n "${!variable:-}" ] || { echo "FAIL: $variable is not set (run through ctest)" >&2; exit 1; }
done
source "$WINDOW_LIB"
[ -d "${SCRATCH:-}" ] || { echo "FAIL: no scratch folder" >&2; exit 1; }
start_xvfb
use_scratch_home
use_controls

config="$HOME/.config/norvik-driver"
unit="$HOME/.config/systemd/user/vexora-driver.service"
green="34,168,80"
accent="74,80,214"
danger="185,50,50"
amber="204,148,0"
# The fills of the dashboard's status badges: red and green at low opacity on the white card.
red_pill="251,236,236"
green_pill="234,246,238"

# The driver, where a user would keep it: a folder whose name has a space.
use_driver_copy "$SCRATCH/mes pilotes/vexora-driver-walk-$$"

use_standin_systemctl

# The panel without configuration probes the default port: nothing may answer there, or it would see a running
# driver and the first save would restart one.
# As root the test has a network of its own; elsewhere a program of this machine may hold the port.
if answers 38917; then
    [ -n "${PANEL_PRIVATE_NETWORK:-}" ] && fail "something answers on 127.0.0.1:38917 inside the test's own network"
    echo "SKIP: something answers on 127.0.0.1:38917, the driver's default port (run as root for a private network)" >&2
    exit 77
fi
# The port the driver gets, chosen in the form.
port=$(free_port)

SHOT_PREFIX=walkthrough_
# Pixels of amber text inside a rectangle of the last screenshot: small text is smoothed, so few pixels have
# the exact colour (204, 148, 0); these are the ones far more red than blue, on a light background.
count_amber() {
    convert "$shot" -crop "$1" +repage -depth 8 -format %c histogram:info:- |
        awk -F'[(),]' '$2 - $4 >= 90 && $3 - $4 >= 60 { n += $1 } END { print n + 0 }'
}
# The driver's state in the top bar, by name, and drawn in its colour: green text when running, none when stopped.
top_bar_reads() {
    local region
    region=$(region_of 2 --in top --limit 0 extents label "$1" 2>/dev/null) && shoot top_bar &&
        [ "$(count_colour "$region" "$green")" "$2" "$3" ]
}
top_bar_running() { top_bar_reads "En cours" -ge 15; }
top_bar_stopped() { top_bar_reads "Arrêté" -eq 0; }
# The "×" at the right end of the message bar; the next message then shows on a bar that was gone.
dismiss_message() {
    click_control --in message button "Fermer le message"
    controls absent notification || fail "the message bar did not go away"
    park
}
# The dashboard's driver card reads this state (its badge's label), on the badge's fill.
check_driver_card() {
    local state=$1 fill=$2 region
    region=$(region_of 3 --in page extents label "$state") || fail "the driver card does not read \"$state\""
    shoot card
    [ "$(count_colour "$region" "$fill")" -gt 100 ] || fail "the driver card's \"$state\" badge has no fill $fill"
}
# The warning about a missing driver path, in amber, or none.
path_warning="Configurez le chemin du binaire driver dans l'onglet Paramètres."
check_path_warning() {
    local region
    region=$(region_of 2 --in page extents label "$path_warning") || fail "no warning about the missing driver path"
    shoot warning
    [ "$(count_amber "$region")" -gt 50 ] || fail "the warning about the missing driver path is not amber"
}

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
check_path_warning
check_driver_card "Arrêté" "$red_pill"
[ ! -e "$config/config.json" ] && [ ! -e "$config/.env" ] || fail "configuration files exist before any save"

open_page "Paramètres"
# The port: select the whole "Port" field and type the new number.
focus_field text "Port"
xdotool key --clearmodifiers ctrl+a
xdotool type --delay 30 "$port"
park
wait_field_text "$port" text "Port"

# "📂" opens GTK's own dialog; the path is typed into its location bar.
open_file_dialog
pick_in_file_dialog "$driver"
wait_field_text "$driver" text "Binaire driver"
park # the pointer may have come back over "📂", whose hover text would stay

click_control button "Enregistrer"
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
open_page "Paramètres"
open_page "Tableau de bord"
wait_until "$PATIENCE" top_bar_stopped || fail "the top bar reads a running driver before any start"
controls --in page absent label "$path_warning" || fail "the missing-path warning shows with a path saved"

click_control --in page button "Démarrer"
wait_until "$PATIENCE" one_driver || fail "no driver process after \"▶  Démarrer\""
park
first_pid=$(driver_pids)
check_driver_process "$first_pid" "$panel"
wait_until "$PATIENCE" message_ok || fail "no green message bar after the start"
check_starts "start" 1
# The top bar follows the next probe, every 3 seconds; the driver logs the probe's requests.
wait_until "$PATIENCE" top_bar_running || fail "the top bar never read \"● En cours\""
grep -qx "GET /health" "$config/driver.log" || fail "driver.log has no probe request: $(cat "$config/driver.log")"
on_page "Tableau de bord" || fail "the dashboard is gone"
check_driver_card "En cours" "$green_pill"
controls --in page absent label "Arrêté" || fail "the driver card still reads \"○ Arrêté\""
# The version line under the badge, the version the driver answers with.
controls --in page extents label "v1.4.2" >/dev/null || fail "no version line in the driver card"
check_files "start" local "" ""
check_no_unit "start"

# ---- Cloud mode: a URL and a key, saved while the driver runs, which restarts it.
dismiss_message
open_page "Paramètres"
click_control --in page radio "Cloud"
park
url="wss://cloud.example.com/mcf/ws"
key="org_key-walk-7f3a9c0e"
focus_field --in page text "URL WSS"
xdotool type --delay 20 "$url"
wait_field_text "$url" --in page text "URL WSS"
focus_field --in page password "Clé API"
xdotool type --delay 20 "$key"
park
# The note beside the save button, in amber: the running driver will be restarted.
note=$(region_of 2 --in page extents label "Le driver sera redémarré automatiquement") ||
    fail "no restart note beside the save button"
shoot cloud_typed
[ "$(count_amber "$note")" -gt 50 ] || fail "the restart note is not amber"
click_control --in page button "Enregistrer"
restarted() { one_driver && [ "$(driver_pids)" != "$first_pid" ]; }
wait_until "$PATIENCE" restarted || fail "the driver was not restarted by the save"
park
second_pid=$(driver_pids)
kill -0 "$first_pid" 2>/dev/null && fail "the first driver still runs"
check_driver_process "$second_pid" "$panel"
# After the restart the cloud host is looked at (one lookup, one connection): where this machine cannot reach it, its
# sentence joins the message and the bar turns amber; where it can, the bar stays green.
message_ok_or_cloud_warning() {
    local region
    message_ok && return 0
    region=$(region_of 0 --in message --limit 0 part 2>/dev/null) && shoot message &&
        [ "$(count_colour "$region" "255,248,230")" -gt 1000 ]
}
wait_until "$PATIENCE" message_ok_or_cloud_warning || fail "no green or amber message bar after the cloud save"
check_files "cloud save" cloud "$url" "$key"
check_starts "cloud save" 2
for output in "$SCRATCH/panel1.out" "$SCRATCH/panel2.out" "$config/driver.log"; do
    grep -qF "$key" "$output" && fail "the key appears in $output"
done
wait_until "$PATIENCE" top_bar_running || fail "the top bar does not read \"● En cours\" after the restart"

# ---- "■  Arrêter" on the dashboard.
dismiss_message
open_page "Tableau de bord"
click_control --in page button "Arrêter"
wait_until "$PATIENCE" no_driver || fail "the driver still runs after \"■  Arrêter\""
park
wait_until "$PATIENCE" message_ok || fail "no green message bar after the stop"
wait_until "$PATIENCE" top_bar_stopped || fail "the top bar still reads a running driver"
check_starts "stop" 2
check_files "stop" cloud "$url" "$key"
check_no_unit "stop"

# ---- The user service, as a table of its states. The page is checked by name (the badge's label, the buttons and
# the information box) and by colour (the badge's text, each button's fill, the box's), the buttons' widths by their
# extents.
info="Le service lit sa configuration depuis le fichier .env dans le répertoire de config."
service_buttons=("Installer le service" "Désinstaller" "Démarrer" "Arrêter")
# The page shows this badge in this colour, these buttons ("name:width:fill", in their order) and the information
# box or not ("box" / "no box").
check_service_page() {
    local step=$1 badge=$2 colour=$3 buttons=$4 box=$5 region name width fill x y w h shown
    region=$(region_of 2 --in page extents label "$badge") || fail "$step: no \"$badge\" badge"
    park
    shoot "service_$step"
    [ "$(count_colour "$region" "$colour")" -gt 0 ] || fail "$step: the \"$badge\" badge has no text in $colour"
    shown=$(controls --in page names button | grep -Fx "${service_buttons[@]/#/-e}" | tr '\n' ' ')
    [ "$shown" = "$(for button in $buttons; do echo -n "${button%%:*} "; done | tr '_' ' ')" ] ||
        fail "$step: the buttons shown are: $shown"
    for button in $buttons; do
        IFS=: read -r name width fill <<<"$button"
        name=${name//_/ }
        read -r x y w h < <(controls --in page extents button "$name")
        [ "$w" = "$width" ] || fail "$step: \"$name\" is $w wide, not $width"
        # (Polled: the click on the empty page that ends a hover shade takes the panel a frame or two.)
        filled() { shoot "service_$step" && is_pixel $((x + 12)) $((y + 6)) "$fill"; }
        wait_until "$PATIENCE" filled || fail "$step: \"$name\" is filled $(pixel "$shot" $((x + 12)) $((y + 6)))"
    done
    if [ "$box" = box ]; then
        region=$(region_of 4 --in page extents label "$info") || fail "$step: no information box"
        [ "$(count_colour "$region" "245,245,250")" -gt 1000 ] || fail "$step: the information box has no fill"
    else
        controls --in page absent label "$info" || fail "$step: the information box shows"
    fi
}
calls_end_with() { [ -f "$SCRATCH/calls" ] && [ "$(tail -1 "$SCRATCH/calls")" = "$1" ]; }

dismiss_message
open_page "Service"
[ ! -e "$SCRATCH/calls" ] || fail "systemctl ran while no unit exists: $(cat "$SCRATCH/calls")"
check_service_page not_installed "Non installé" "120,120,130" "Installer_le_service:190:$accent" "no box"

# Each step: the button clicked, the systemctl command lines it runs (";" between them), then the page as
# check_service_page reads it (spaces in names as "_").
steps=(
    "Installer le service|--user daemon-reload;--user enable vexora-driver;--user show vexora-driver --property=LoadState,ActiveState,SubState,Result,NRestarts,ExecMainCode,ExecMainStatus,MainPID|Arrêté|$amber|Désinstaller:150:$danger Démarrer:120:$green|box"
    "Démarrer|--user start --no-block vexora-driver;--user show vexora-driver --property=LoadState,ActiveState,SubState,Result,NRestarts,ExecMainCode,ExecMainStatus,MainPID|En cours|$green|Désinstaller:150:$danger Arrêter:110:$danger|box"
    "Arrêter|--user stop --no-block vexora-driver;--user show vexora-driver --property=LoadState,ActiveState,SubState,Result,NRestarts,ExecMainCode,ExecMainStatus,MainPID|Arrêté|$amber|Désinstaller:150:$danger Démarrer:120:$green|box"
    "Désinstaller|--user stop --no-block vexora-driver;--user disable vexora-driver;--user daemon-reload|Non installé|120,120,130|Installer_le_service:190:$accent|no box"
)
for row in "${steps[@]}"; do
    IFS='|' read -r button calls badge colour buttons box <<<"$row"
    rm -f "$SCRATCH/calls"
    click_control --in page button "$button"
    wait_until "$PATIENCE" calls_end_with "${calls##*;}" ||
        fail "\"$button\" ran: $(cat "$SCRATCH/calls" 2>/dev/null)"
    [ "$(cat "$SCRATCH/calls")" = "${calls//;/$'\n'}" ] || fail "\"$button\" ran:"$'\n'"$(cat "$SCRATCH/calls")"
    # A start in cloud mode is followed by the cloud host's check (see the cloud save).
    wait_until "$PATIENCE" message_ok_or_cloud_warning || fail "no green or amber message bar after \"$button\""
    check_service_page "${button// /_}" "$badge" "$colour" "$buttons" "$box"
    check_files "$button" cloud "$url" "$key"
    case "$button" in
    "Installer le service")
        # The unit names the driver's path in quotes (it has a space).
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
        no_driver || fail "a driver process runs after installing"
        ;;
    "Arrêter") [ -f "$unit" ] || fail "stopping removed the unit" ;;
    "Désinstaller") check_no_unit "remove" ;;
    esac
    dismiss_message
done
check_starts "service" 2

# ---- The driver once more from the dashboard, then the window closed: the panel ends with 0, the driver stays.
open_page "Tableau de bord"
click_control --in page button "Démarrer"
wait_until "$PATIENCE" one_driver || fail "no driver process after the second \"▶  Démarrer\""
park
last_pid=$(driver_pids)
check_driver_process "$last_pid" "$panel"
check_starts "second start" 3
wait_until "$PATIENCE" top_bar_running || fail "the top bar never read \"● En cours\" the second time"

# Its own driver still runs: closing asks first, saying nothing will watch the driver; "Fermer" closes.
close_window "$window"
question_shown() { controls centre button "Fermer" >/dev/null 2>&1; }
wait_until "$PATIENCE" question_shown || fail "closing while the panel's driver runs asked nothing"
click_control button "Fermer"
wait_until "$PATIENCE" ended "$panel" || fail "the panel still runs after its window was closed"
wait "$panel" || {
    status=$?
    tail -n 40 "$SCRATCH/panel2.out" >&2
    fail "the panel ended with status $status when its window closed (its last output above)"
}
kill -0 "$last_pid" 2>/dev/null && [ "$(driver_pids)" = "$last_pid" ] || fail "the driver ended with the panel"
answers "$port" || fail "the driver left running does not answer on port $port"
check_files "closed" cloud "$url" "$key"
check_no_unit "closed"
grep -qF "$key" "$SCRATCH/panel2.out" && fail "the key appears in the panel's output"
kill "$last_pid"
wait_until "$PATIENCE" no_driver || fail "the driver did not end on SIGTERM"
echo "walkthrough: ok"
