#!/usr/bin/env bash
# The serial-port picker in the real program under Xvfb, pointed at a stand-in sysfs tree (VEXORA_PANEL_SYSFS): the
# list under "Port série" shows the configured VID:PID's device first and marked, follows a device plugged while it
# shows, and a pick fills the field; the dashboard's device card then says where the device is plugged, and
# « débranché » once it is gone.
source "$WINDOW_LIB"
start_xvfb
use_scratch_home
use_french_locale
use_controls

sys="$SCRATCH/sys"
# A terminal of a USB device: class/tty/NAME/device leads to the interface, its parent has the USB identity.
plug() {
    local name=$1 at=$2 vid=$3 pid=$4 product=$5
    mkdir -p "$sys/devices/usb1/$at/$at:1.0" "$sys/class/tty/$name"
    printf '%s\n' "$vid" >"$sys/devices/usb1/$at/idVendor"
    printf '%s\n' "$pid" >"$sys/devices/usb1/$at/idProduct"
    printf '%s\n' "$product" >"$sys/devices/usb1/$at/product"
    ln -s "$sys/devices/usb1/$at/$at:1.0" "$sys/class/tty/$name/device"
}
plug ttyUSB0 1-2 0403 6001 "FT232R USB UART"
plug ttyACM0 1-1 03eb 6119 "MCF-200"
mkdir -p "$sys/class/tty/tty1" # a console: no device, not listed

write_config driver_port="$(free_port)" device_port=""
VEXORA_PANEL_SYSFS="$sys" "$PANEL_BIN" >"$SCRATCH/panel.out" 2>&1 &
window=$(wait_window "Vexora Driver") || fail "no window"
wait_drawn "$window"

open_page "Paramètres"
click_control --in page button "Choisir parmi les appareils série"
configured="Appareil configuré : /dev/ttyACM0 — MCF-200 (03EB:6119)"
other="/dev/ttyUSB0 — FT232R USB UART (0403:6001)"
controls --in page centre radio "$configured" >/dev/null || fail "the configured device is not listed"
[ "$(controls --in page names radio | grep -F /dev/tty | head -1)" = "$configured" ] ||
    fail "the configured device is not first: $(controls --in page names radio)"
controls --in page centre radio "$other" >/dev/null || fail "the other device is not listed"

# Plugged while the list shows: it appears within the rescan's two seconds (and the next frame).
plug ttyACM1 1-3 2341 0043 "Arduino Uno"
controls --in page --limit "$PATIENCE" centre radio "/dev/ttyACM1 — Arduino Uno (2341:0043)" >/dev/null ||
    fail "a device plugged meanwhile does not appear"
screenshot serial_picker "$window"

click_control --in page radio "$configured"
wait_field_text "/dev/ttyACM0" --in page text "Port série"
controls --in page absent radio "$other" || fail "the list stays open after the pick"

open_page "Tableau de bord"
controls --in page centre label "branché sur /dev/ttyACM0" >/dev/null || fail "the device card does not say where it is plugged"
rm -rf "$sys/class/tty/ttyACM0" # unplugged
controls --in page --limit "$PATIENCE" centre label "débranché" >/dev/null || fail "the device card does not say it is unplugged"
screenshot serial_unplugged "$window"
echo "serial_picker: ok"
