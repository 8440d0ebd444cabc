#!/usr/bin/env bash
# The configuration page in the real program under Xvfb, in a French locale: the page's look in local and cloud
# mode, the real GTK open-file dialog (in French, transient for the panel, the panel kept painted and deaf while it
# is open, a click on it bringing the dialog forward, a request to close it meanwhile dropped) driven with xdotool,
# and the picked path saved to config.json.
source "$WINDOW_LIB"
start_xvfb
use_scratch_home
use_french_locale

use_controls

# A port nothing listens on, so the panel sees no running driver: a save then restarts nothing.
port=$(free_port)
config_dir="$HOME/.config/norvik-driver"
write_config driver_port="$port"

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
wait_drawn "$window"

open_page "Paramètres"
# Where the controls are (the panel's window does not move): the save button, the path field, the dashboard's tab.
read -r save_x save_y save_w save_h < <(controls --in page extents button "Enregistrer")
read -r path_x path_y path_w path_h < <(controls --in page extents text "Binaire driver")
dashboard_tab=$(controls centre tab "Tableau de bord")
# The page's look, in local mode: the save button's fill, the title, the background, the white program card right
# of the path field and the field's own fill.
wait_pixel config_page_local $((save_x + 12)) $((save_y + 6)) "74,80,214" || fail "the save button is not filled"
shot="$SHOT_DIR/config_page_local.png"
title=$(count_colour "$(region_of 2 --in page extents heading "Configuration du driver")" "30,30,50")
[ "$title" -ge 20 ] || fail "no page title in (30,30,50): $title pixels"
[ "$(pixel "$shot" 300 300)" = "248,248,252" ] || fail "page background: $(pixel "$shot" 300 300)"
[ "$(pixel "$shot" 760 $((path_y + 7)))" = "255,255,255" ] || fail "the program card is not white"
[ "$(pixel "$shot" $((path_x + path_w / 2)) $((path_y + 7)))" = "242,242,248" ] || fail "the path field's fill"
controls --in page absent label "Le driver sera redémarré automatiquement" ||
    fail "restart note shown without a running driver"
has_state checked radio "Local" && ! has_state checked radio "Cloud" ||
    fail "local mode is not the one checked"
# No cloud rows: nothing drawn below the modes card, right of the save button.
[ "$(count_colour 600x30+200+$((save_y - 22)) "255,255,255")" -eq 0 ] || fail "something drawn below the cloud card"
controls --in page absent text "URL WSS" || fail "cloud rows in local mode"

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
wait_pixel raised_over_dialog $((save_x + 12)) $((save_y + 6)) "74,80,214" ||
    fail "the panel is not painted over the dialog: no save button"
shot="$SHOT_DIR/raised_over_dialog.png"
[ "$(pixel "$shot" 300 300)" = "248,248,252" ] || fail "page background over the dialog: $(pixel "$shot" 300 300)"
[ "$(pixel "$shot" $((path_x + path_w / 2)) $((path_y + 7)))" = "242,242,248" ] || fail "path field over the dialog"
stacked_above "$window" "$dialog" || fail "the panel was not raised above the dialog"
click_at "$window" ${dashboard_tab% *} ${dashboard_tab#* }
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
wait_field_text "$picked" --in page text "Binaire driver"

# The path is in the field, and the page still shows (the click on the dashboard's tab was dropped): saving
# writes the path to config.json.
on_page "Paramètres" || fail "the click on the dashboard's tab was taken while the dialog was open"
click_control --in page button "Enregistrer"
wait_until "$PATIENCE" grep -qF "\"driver_binary\": \"$picked\"" "$config_dir/config.json" || true
grep -qF "\"driver_binary\": \"$picked\"" "$config_dir/config.json" ||
    fail "picked path not saved: $(cat "$config_dir/config.json")"
grep -q '"driver_mode": "local"' "$config_dir/config.json" || fail "mode changed"
wait_until "$PATIENCE" message_ok || fail "no green message bar after the save"

# "☁ Cloud": the URL and key rows and the note show at once; the save button moves down.
click_control --in page radio "Cloud"
park # no hover tint in the screenshot
cloud_checked() { has_state checked radio "Cloud" && ! has_state checked radio "Local"; }
wait_until "$PATIENCE" cloud_checked || fail "\"☁ Cloud\" is not the mode checked"
read -r cloud_x cloud_y cloud_w cloud_h < <(controls --in page extents radio "Cloud")
read -r local_x local_y local_w local_h < <(controls --in page extents radio "Local")
wait_pixel config_page_cloud $((cloud_x + 2)) $((cloud_y + 2)) "233,234,250" || fail "\"☁ Cloud\" is not highlighted"
shot="$SHOT_DIR/config_page_cloud.png"
[ "$(pixel "$shot" $((local_x + 2)) $((local_y + 2)))" = "255,255,255" ] || fail "\"● Local\" still highlighted"
read -r _ moved_y _ < <(controls --in page extents button "Enregistrer")
[ "$moved_y" -gt "$save_y" ] || fail "the cloud rows did not push the save button down"
for field in "text URL WSS" "password Clé API"; do
    read -r x y w h < <(controls --in page extents ${field%% *} "${field#* }")
    [ "$(pixel "$shot" $((x + w - 10)) $((y + h / 2)))" = "242,242,248" ] || fail "no ${field#* } field"
done

# A key typed into the masked field reaches config.json, and nothing the panel prints.
key="cle-secrete"
focus_field --in page password "Clé API"
xdotool type --delay 20 "$key"
click_control --in page button "Enregistrer"
wait_until "$PATIENCE" grep -qF "\"api_key\": \"$key\"" "$config_dir/config.json" || true
grep -qF "\"api_key\": \"$key\"" "$config_dir/config.json" || fail "key not saved: $(grep api_key "$config_dir/config.json")"
grep -q '"driver_mode": "cloud"' "$config_dir/config.json" || fail "cloud mode not saved"
grep -qF "\"driver_binary\": \"$picked\"" "$config_dir/config.json" || fail "the picked path was lost"
grep -qF "$key" "$SCRATCH/panel.out" && fail "the key appears in the panel's output"
[ -e "$config_dir/driver.log" ] && fail "a driver was started"
echo "config_page: ok"
