#!/usr/bin/env bash
# The window's controls for assistive technologies: under Xvfb, in a private D-Bus session with the accessibility
# bus, the panel loads nothing of its accessibility module until the bus asks for it; then a pyatspi client reads
# and drives it (accessibility_client.py), and the panel outlives the accessibility bus going away.
source "$WINDOW_LIB"
start_xvfb
use_scratch_home
use_standin_systemctl
use_accessibility_bus

port=47391
config_dir="$HOME/.config/norvik-driver"
write_config driver_port="$port"
printf 'premier départ\nport ouvert\n' >"$config_dir/driver.log" # the journal shows its lines

"$PANEL_BIN" >"$SCRATCH/panel.out" 2>&1 &
panel=$!
window=$(wait_window "Vexora Driver") || fail "no window"
wait_drawn "$window"
# No assistive technology yet: the module is not loaded.
grep -q libvexora-panel-a11y "/proc/$panel/maps" && fail "the accessibility module was loaded unasked"

# A screen reader starts: the desktop sets IsEnabled, the panel publishes its controls.
set_accessibility true
/usr/bin/python3 "$(dirname "$WINDOW_LIB")/accessibility_client.py" "$window" "$config_dir" "$port" ||
    fail "the accessibility client failed; panel output: $(cat "$SCRATCH/panel.out")"
grep -q libvexora-panel-a11y "/proc/$panel/maps" || fail "the accessibility module is not loaded"
# The client ends on the dashboard. Where the configuration page's tab is, asked while the bus is there.
settings_tab=$(controls centre tab "Paramètres")
page_area=$(region_of 0 --in page part)

# The accessibility bus goes away: the window goes on working.
for child in $(pgrep -P "$A11Y_LAUNCHER"); do kill "$child" 2>/dev/null || true; done # one may have ended already
kill "$A11Y_LAUNCHER" 2>/dev/null || true # it may end by itself once its children are gone
wait "$A11Y_LAUNCHER" 2>/dev/null || true
# The tab is clicked where it was (no tree to ask any more) until the page area shows another page.
page_look() { convert "$shot" -crop "$page_area" +repage -format %# info:; }
shoot before_bus_gone
dashboard_look=$(page_look)
page_changed() {
    click ${settings_tab% *} ${settings_tab#* } && shoot after_bus_gone && [ "$(page_look)" != "$dashboard_look" ]
}
wait_until "$PATIENCE" page_changed || fail "a click on the configuration page's tab changed nothing"
close_window "$window"
wait "$panel" || fail "the panel exited with status $?: $(cat "$SCRATCH/panel.out")"
echo "accessibility: ok"
