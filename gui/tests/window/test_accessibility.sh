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
mkdir -p "$config_dir"
printf '{"driver_binary":"","device_port":"","device_vid":"03EB","device_pid":"6119","device_baud":115200,"driver_host":"127.0.0.1","driver_port":%s,"mcf_mock":false,"driver_mode":"local","wss_url":"","api_key":""}' \
    "$port" >"$config_dir/config.json"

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

# The accessibility bus goes away: the window goes on working.
for child in $(pgrep -P "$A11Y_LAUNCHER"); do kill "$child"; done
kill "$A11Y_LAUNCHER"
wait "$A11Y_LAUNCHER" 2>/dev/null || true
open_tab 300 settings on_settings
close_window "$window"
wait "$panel" || fail "the panel exited with status $?: $(cat "$SCRATCH/panel.out")"
echo "accessibility: ok"
