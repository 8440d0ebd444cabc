#!/usr/bin/env bash
# The configuration page in the real program under Xvfb, in a French locale: the page's look in local and cloud
# mode, the real GTK open-file dialog (in French, transient for the panel, the panel kept painted and deaf while it
# is open, a click on it bringing the dialog forward, a request to close it meanwhile dropped) driven with xdotool,
# and the picked path saved to config.json.
source "$WINDOW_LIB"
start_xvfb
use_scratch_home
use_french_locale

# A port nothing listens on, so the panel sees no running driver: a save then restarts nothing.
free_port() {
    local port
    for _ in $(seq 1 50); do
        port=$((40000 + RANDOM % 20000))
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return 0; }
    done
    return 1
}
port=$(free_port) || fail "no free port"
config_dir="$HOME/.config/norvik-driver"
mkdir -p "$config_dir"
cat >"$config_dir/config.json" <<EOF
{
  "driver_binary": "",
  "device_port": "",
  "device_vid": "03EB",
  "device_pid": "6119",
  "device_baud": 115200,
  "driver_host": "127.0.0.1",
  "driver_port": $port,
  "mcf_mock": false,
  "driver_mode": "local",
  "wss_url": "",
  "api_key": ""
}
EOF

# The file to pick: a copy of the stand-in driver in a folder whose name has a space.
picked="$SCRATCH/mes pilotes/vexora-driver-test"
mkdir -p "$(dirname "$picked")"
cp "$STANDIN_DRIVER" "$picked"

"$PANEL_BIN" >"$SCRATCH/panel.out" 2>&1 &
panel=$!
window=$(wait_window "Vexora Driver") || fail "no window"

# Takes screenshots until the pixel has the colour (the panel draws after input, at its own pace).
wait_pixel() {
    local name=$1 x=$2 y=$3 colour=$4 end=$((SECONDS + PATIENCE))
    while :; do
        screenshot "$name" "$window"
        [ "$(pixel "$SHOT_DIR/$name.png" "$x" "$y")" = "$colour" ] && return 0
        [ "$SECONDS" -ge "$end" ] && return 1
        sleep 0.2
    done
}
# How many pixels of a region of a screenshot have exactly this colour.
count_colour() {
    local shot=$1 region=$2 colour=$3
    convert "$shot" -crop "$region" +repage -format %c histogram:info:- |
        awk -v c="($colour)" 'index($0, c) { sum += $1 } END { print sum + 0 }'
}

wait_drawn "$window"

# The "⚙️ Paramètres" tab (x from a screenshot of the top bar).
click_at "$window" 300 15
# The save button's fill appears at the bottom left of the page.
wait_pixel config_page_local 40 458 "74,80,214" || fail "the configuration page did not show"
shot="$SHOT_DIR/config_page_local.png"
title=$(count_colour "$shot" 200x25+15+38 "30,30,50")
[ "$title" -ge 20 ] || fail "no page title in (30,30,50): $title pixels"
[ "$(pixel "$shot" 300 300)" = "248,248,252" ] || fail "page background: $(pixel "$shot" 300 300)"
[ "$(pixel "$shot" 760 104)" = "255,255,255" ] || fail "the program card is not white: $(pixel "$shot" 760 104)"
[ "$(pixel "$shot" 400 104)" = "242,242,248" ] || fail "the path field's fill: $(pixel "$shot" 400 104)"
[ "$(count_colour "$shot" 400x40+180+450 "204,148,0")" -eq 0 ] || fail "restart note shown without a running driver"
local_selected=$(count_colour "$shot" 50x22+27+402 "230,231,248")
# No cloud rows: the cloud card ends above the save button.
[ "$(count_colour "$shot" 600x30+200+430 "255,255,255")" -eq 0 ] || fail "something drawn below the cloud card"

# GTK is loaded only when a dialog is asked for.
grep -q libgtk-3 "/proc/$panel/maps" && fail "GTK is loaded before any dialog"

# "📂" opens GTK's own dialog, transient for the panel's window and titled in French.
open_file_dialog
screenshot file_dialog
grep -q libgtk-3 "/proc/$panel/maps" || fail "the dialog came from somewhere else than GTK"
transient=$(xprop -id "$dialog" WM_TRANSIENT_FOR)
[ "$transient" = "WM_TRANSIENT_FOR(WINDOW): window id # $(printf '%#x' "$window")" ] ||
    fail "the dialog is not transient for the panel ($(printf '%#x' "$window")): $transient"
xprop -id "$dialog" _NET_WM_NAME | grep -qF "\"$DIALOG_TITLE\"" || fail "title: $(xprop -id "$dialog" _NET_WM_NAME)"

# Raised above the dialog, the panel shows its page, not what the dialog left there; a click on it meanwhile
# (the dashboard's tab) is ignored and brings the dialog back above the panel.
xdotool windowraise "$window"
wait_pixel raised_over_dialog 40 458 "74,80,214" ||
    fail "the panel is not painted over the dialog: $(pixel "$SHOT_DIR/raised_over_dialog.png" 40 458)"
shot="$SHOT_DIR/raised_over_dialog.png"
[ "$(pixel "$shot" 300 300)" = "248,248,252" ] || fail "page background over the dialog: $(pixel "$shot" 300 300)"
[ "$(pixel "$shot" 400 104)" = "242,242,248" ] || fail "path field over the dialog: $(pixel "$shot" 400 104)"
stacked_above "$window" "$dialog" || fail "the panel was not raised above the dialog"
click_at "$window" 150 15
wait_until "$PATIENCE" stacked_above "$dialog" "$window" || fail "a click on the panel did not bring the dialog forward"

# Asked to close while the dialog is open (its close button, then Ctrl+Q in the panel), the panel ignores it:
# cancelling the dialog leaves it running, on its page, and a click on "📂" opens the dialog again.
close_window "$window"
xdotool windowfocus --sync "$window"
xdotool key --clearmodifiers ctrl+q
cancel_file_dialog
open_file_dialog
kill -0 "$panel" 2>/dev/null || fail "the panel ended after the dialog was cancelled"

# The path is typed into the dialog's location bar; the save is clicked once the field shows it.
pick_in_file_dialog "$picked"
wait_path_field_changed "$(path_field_look "$SHOT_DIR/config_page_local.png")"

# The path is in the field, and the page still shows (the click on the dashboard's tab was dropped): saving
# writes the path to config.json.
click_at "$window" 98 467
wait_until "$PATIENCE" grep -qF "\"driver_binary\": \"$picked\"" "$config_dir/config.json" || true
grep -qF "\"driver_binary\": \"$picked\"" "$config_dir/config.json" ||
    fail "picked path not saved: $(cat "$config_dir/config.json")"
grep -q '"driver_mode": "local"' "$config_dir/config.json" || fail "mode changed"
# The green message bar above the footer.
wait_pixel saved_local 8 600 "240,255,245" || fail "no success message bar: $(pixel "$SHOT_DIR/saved_local.png" 8 600)"

# "☁ Cloud": the URL and key rows and the note show at once; the save button moves down.
click_at "$window" 100 412
click_at "$window" 600 300 # on the background: no hover tint in the screenshot
wait_pixel config_page_cloud 100 404 "233,234,250" || fail "\"☁ Cloud\" is not highlighted"
shot="$SHOT_DIR/config_page_cloud.png"
[ "$(pixel "$shot" 60 404)" = "255,255,255" ] || fail "\"● Local\" still highlighted: $(pixel "$shot" 60 404)"
[ "$(pixel "$shot" 40 458)" = "255,255,255" ] || fail "the cloud rows did not push the save button down"
[ "$(pixel "$shot" 400 451)" = "242,242,248" ] || fail "no URL field: $(pixel "$shot" 400 451)"
[ "$(pixel "$shot" 400 472)" = "242,242,248" ] || fail "no key field: $(pixel "$shot" 400 472)"

# A key typed into the masked field reaches config.json, and nothing the panel prints.
key="cle-secrete"
click_at "$window" 400 472
xdotool type --delay 20 "$key"
sleep 1
screenshot config_page_cloud_key "$window"
save_y=$(for y in $(seq 500 600); do [ "$(pixel "$SHOT_DIR/config_page_cloud_key.png" 40 "$y")" = "74,80,214" ] && { echo "$y"; break; }; done)
[ -n "$save_y" ] || fail "no save button in cloud mode"
click_at "$window" 98 $((save_y + 10))
wait_until "$PATIENCE" grep -qF "\"api_key\": \"$key\"" "$config_dir/config.json" || true
grep -qF "\"api_key\": \"$key\"" "$config_dir/config.json" || fail "key not saved: $(grep api_key "$config_dir/config.json")"
grep -q '"driver_mode": "cloud"' "$config_dir/config.json" || fail "cloud mode not saved"
grep -qF "\"driver_binary\": \"$picked\"" "$config_dir/config.json" || fail "the picked path was lost"
grep -qF "$key" "$SCRATCH/panel.out" && fail "the key appears in the panel's output"
[ -e "$config_dir/driver.log" ] && fail "a driver was started"
echo "config_page: ok"
