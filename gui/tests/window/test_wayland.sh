#!/usr/bin/env bash
# The panel as a native Wayland client of weston: it stays up, speaks to the compositor (its window titled
# "Vexora Driver") and prints no error. Weston runs on its X11 back-end inside a private Xvfb, with DISPLAY
# then taken away from the panel so that X11 is not an option. A compositor without a seat (weston's
# headless back-end) is refused with the one "Error: " line, never a crash. Under a compositor that exports windows
# (sway), the file dialog gets the panel's window as its parent.
source "$WINDOW_LIB"
require_tools weston sway setpriv
start_xvfb
use_scratch_home

# Weston with a seat: its X11 back-end (keyboard and pointer come from the X server).
weston --backend=x11-backend.so --use-pixman --socket=wayland-panel --width=1000 --height=760 --idle-time=0 \
    --no-config >"$SCRATCH/weston.log" 2>&1 &
weston_pid=$!
wait_until "$PATIENCE" test -S "$XDG_RUNTIME_DIR/wayland-panel" || fail "weston did not start: $(cat "$SCRATCH/weston.log")"

# WAYLAND_DEBUG traces every request the panel sends; anything else on standard error is an error.
DISPLAY= WAYLAND_DISPLAY=wayland-panel WAYLAND_DEBUG=client "$PANEL_BIN" >"$SCRATCH/panel.out" 2>"$SCRATCH/panel.err" &
panel_pid=$!
titled() { grep -q 'xdg_toplevel[@#][0-9]*\.set_title("Vexora Driver")' "$SCRATCH/panel.err"; }
wait_until "$PATIENCE" titled || fail "no Wayland window titled \"Vexora Driver\": $(grep -v '^\[' "$SCRATCH/panel.err" | head)"
# Frames are committed to the compositor: at least two surface commits after the title.
committed() { [ "$(grep -c 'wl_surface[@#][0-9]*\.commit()' "$SCRATCH/panel.err")" -ge 2 ]; }
wait_until "$PATIENCE" committed || fail "the panel never committed a frame"
kill -0 "$panel_pid" 2>/dev/null || fail "the panel ended under weston"
errors=$(grep -v '^\[ *[0-9.]*\]' "$SCRATCH/panel.err" || true)
[ -z "$errors" ] || fail "the panel wrote errors: $errors"
grep -q 'wl_registry[@#][0-9]*\.bind([0-9]*, "xdg_wm_base"' "$SCRATCH/panel.err" || fail "not an xdg-shell client"
kill "$panel_pid"
wait "$panel_pid" 2>/dev/null || true

# The compositor going away, once the panel has drawn: one "Error: " line and status 1, no crash.
DISPLAY= WAYLAND_DISPLAY=wayland-panel WAYLAND_DEBUG=client "$PANEL_BIN" >"$SCRATCH/panel2.out" 2>"$SCRATCH/panel2.err" &
panel_pid=$!
drawn2() { [ "$(grep -c 'wl_surface[@#][0-9]*\.commit()' "$SCRATCH/panel2.err")" -ge 2 ]; }
wait_until "$PATIENCE" drawn2 || fail "the second panel never committed a frame"
kill "$weston_pid"
wait "$weston_pid" 2>/dev/null || true
set +e
wait "$panel_pid"
status=$?
set -e
messages=$(grep -v '^\[ *[0-9.]*\]' "$SCRATCH/panel2.err" || true)
[ "$status" -eq 1 ] || fail "compositor gone: exit status $status: $messages"
[ "$(echo "$messages" | grep -c .)" -eq 1 ] && echo "$messages" | grep -q '^Error: ' ||
    fail "compositor gone: not one \"Error: \" line: $messages"

# A compositor without a seat: weston's headless back-end.
weston --backend=headless-backend.so --socket=wayland-headless --idle-time=0 --no-config \
    >"$SCRATCH/weston-headless.log" 2>&1 &
wait_until "$PATIENCE" test -S "$XDG_RUNTIME_DIR/wayland-headless" || fail "headless weston did not start"
set +e
DISPLAY= WAYLAND_DISPLAY=wayland-headless timeout 120 "$PANEL_BIN" >"$SCRATCH/headless.out" 2>"$SCRATCH/headless.err"
status=$?
set -e
[ "$status" -eq 1 ] || fail "seatless compositor: exit status $status, $(cat "$SCRATCH/headless.err")"
[ "$(wc -l <"$SCRATCH/headless.err")" -eq 1 ] && grep -q '^Error: ' "$SCRATCH/headless.err" ||
    fail "seatless compositor: standard error is not one \"Error: \" line: $(cat "$SCRATCH/headless.err")"

# The file dialog attached to the panel: under sway, which exports windows through xdg-foreign (weston does not),
# on its X11 back-end in the same Xvfb, the panel filling its one 840x640 output. sway refuses to run as root: it
# runs as nobody, with a runtime folder of its own. The desktop portal is a stand-in on a private session bus; it
# records the parent window it is given.
start_sway 1 <<'EOF_CONF'
output * mode 840x640 bg #404040 solid_color
default_border none
xwayland disable
EOF_CONF
sway_socket() { ls "$sway_runtime" 2>/dev/null | grep -m1 -x 'wayland-[0-9]*'; }
wait_until "$PATIENCE" sway_socket >/dev/null || fail "sway did not start: $(cat "$SCRATCH/sway.log")"
# sway's output: the one 840x640 window on the X screen (it has no name).
output_window() { xwininfo -root -children | awk '$NF == "+0+0" && / 840x640\+/ {print $1; exit}'; }
wait_until "$PATIENCE" output_window >/dev/null || fail "no sway output window"
sway_output=$(output_window)

start_session_bus
STANDIN_PORTAL_ANSWER=cancel STANDIN_PORTAL_LOG="$SCRATCH/portal.log" \
    STANDIN_PORTAL_READY_FILE="$SCRATCH/portal.ready" "$STANDIN_PORTAL" >"$SCRATCH/portal.out" 2>&1 &
portal_pid=$!
wait_until 60 test -e "$SCRATCH/portal.ready" || fail "the stand-in portal did not start"

DISPLAY= XDG_RUNTIME_DIR="$sway_runtime" WAYLAND_DISPLAY="$(sway_socket)" WAYLAND_DEBUG=client \
    "$PANEL_BIN" >"$SCRATCH/panel3.out" 2>"$SCRATCH/panel3.err" &
panel_pid=$!
drawn3() { [ "$(grep -c 'wl_surface[@#][0-9]*\.commit()' "$SCRATCH/panel3.err")" -ge 2 ]; }
wait_until "$PATIENCE" drawn3 || fail "the panel never committed a frame under sway"
# "⚙️ Paramètres", then "📂", clicked until the portal is asked (the first clicks may come before the first frame).
# By their places in sway's output, which the window fills: the panel is a Wayland client here, and its session bus
# (the stand-in portal's) has no accessibility bus to read its controls from.
asked() { test -s "$SCRATCH/portal.log"; }
end=$((SECONDS + PATIENCE))
until asked; do
    [ "$SECONDS" -lt "$end" ] || fail "the portal was never asked for a dialog"
    click_at "$sway_output" 300 15
    sleep 1
    click_at "$sway_output" 722 104
    wait_until 5 asked || true
done
# The panel exported its window and gave the portal the compositor's handle for it; the export ends with the
# dialog.
parent=$(sed -n 's/^parent=//p' "$SCRATCH/portal.log" | head -1)
handle=$(sed -n 's/.*zxdg_exported_v2[@#][0-9]*\.handle("\(.*\)")$/\1/p' "$SCRATCH/panel3.err" | head -1)
grep -q 'zxdg_exporter_v2[@#][0-9]*\.export_toplevel(' "$SCRATCH/panel3.err" || fail "the window was not exported"
[ -n "$handle" ] || fail "the compositor sent no handle for the exported window"
[ "$parent" = "wayland:$handle" ] || fail "the portal's parent is \"$parent\", not \"wayland:$handle\""
exported_destroyed() { grep -q 'zxdg_exported_v2[@#][0-9]*\.destroy()' "$SCRATCH/panel3.err"; }
wait_until "$PATIENCE" exported_destroyed || fail "the export outlived the dialog"
# The portal answered: GTK was never needed, so it was never loaded.
grep -q libgtk-3 "/proc/$panel_pid/maps" && fail "GTK was loaded though the portal answered"

# Without the portal, GTK's own dialog (on its own Wayland connection) imports the same kind of handle and is made
# the panel's child; Escape closes it, and the export ends with it.
kill "$portal_pid"
wait "$portal_pid" 2>/dev/null || true
exports() { grep -c 'zxdg_exporter_v2[@#][0-9]*\.export_toplevel(' "$SCRATCH/panel3.err"; }
imported() {
    [ "$(exports)" -ge 2 ] || return 1
    local latest
    latest=$(sed -n 's/.*zxdg_exported_v2[@#][0-9]*\.handle("\(.*\)")$/\1/p' "$SCRATCH/panel3.err" | tail -1)
    grep -q "zxdg_importer_v[12][@#][0-9]*\.\(import\|import_toplevel\)(new id [a-z_0-9]*[@#][0-9]*, \"$latest\")" \
        "$SCRATCH/panel3.err" && grep -q 'zxdg_imported_v[12][@#][0-9]*\.set_parent_of(' "$SCRATCH/panel3.err"
}
end=$((SECONDS + PATIENCE))
until imported; do
    [ "$SECONDS" -lt "$end" ] || fail "GTK's dialog was not attached to the exported window"
    [ "$(exports)" -ge 2 ] || click_at "$sway_output" 722 104
    wait_until 10 imported || true
done
closed_twice() { [ "$(grep -c 'zxdg_exported_v2[@#][0-9]*\.destroy()' "$SCRATCH/panel3.err")" -ge 2 ]; }
end=$((SECONDS + PATIENCE))
until closed_twice; do
    [ "$SECONDS" -lt "$end" ] || fail "GTK's dialog did not close on Escape"
    xdotool mousemove --window "$sway_output" 420 320 key Escape # the pointer over the dialog: its keys go there
    wait_until 10 closed_twice || true
done
kill -0 "$panel_pid" 2>/dev/null || fail "the panel ended under sway"
errors=$(grep -v '^\[ *[0-9.]*\]' "$SCRATCH/panel3.err" || true)
[ -z "$errors" ] || fail "the panel wrote errors under sway: $errors"
kill "$panel_pid"
wait "$panel_pid" 2>/dev/null || true

echo "PASS"
