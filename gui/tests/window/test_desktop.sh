#!/usr/bin/env bash
# The window on a desktop: every control from the keyboard, short key presses never lost, Ctrl kept for the key
# pressed with it however late the window takes them, Ctrl+Q, a two-line message shown whole, and HiDPI
# (Xft.dpi 192: the window and its text twice as large).
source "$WINDOW_LIB"
require_tools xrdb
start_xvfb 2000x1600x24
use_scratch_home
use_controls

start_panel() {
    "$PANEL_BIN" >"$SCRATCH/panel.out" 2>&1 &
    panel_pid=$!
    window=$(wait_window "Vexora Driver") || fail "no window; the panel wrote: $(cat "$SCRATCH/panel.out")"
    wait_drawn "$window"
}
# The message bar's fill (red for an error) across the window's width, just above the footer.
red_bar_rows() {
    shoot bar
    convert "$shot" -crop 1x230+700+390 +repage txt:- | grep -ci "#FFF3F3" || true
}
has_red_bar() { [ "$(red_bar_rows)" -gt 0 ]; }
# ---- Keyboard: from the start of the dashboard, Tab reaches "▶  Démarrer" and Space presses it. The first Tab
# shows the focus on the window's first control, the tab "📊 Tableau de bord"; then "⚙️ Paramètres", "🔧 Service",
# "▶  Démarrer". No driver path is configured: the launcher answers with an error in the red message bar.
start_panel
read -r start_x start_y _ start_h < <(controls --in page extents button "Démarrer")
shoot dashboard
# Left of the button, where its focus ring goes: the page's background before any key.
ring_x=$((start_x - 3)) ring_y=$((start_y + start_h / 2))
is_pixel $ring_x $ring_y "248,248,252" || fail "something left of the start button before any key"
for _ in 1 2 3 4; do xdotool key --window "$window" Tab; done
# The focus ring around "▶  Démarrer", 2 points outside the button.
ring() { shoot focus && ! is_pixel $ring_x $ring_y "248,248,252"; }
wait_until "$PATIENCE" ring || fail "no focus ring left of \"▶  Démarrer\" after four Tabs"
has_state focused --in page button "Démarrer" || fail "\"▶  Démarrer\" is not focused"
xdotool key --window "$window" space
wait_until "$PATIENCE" has_red_bar || fail "Space on the focused \"▶  Démarrer\" showed no message"

# ---- Ten fast Backspace taps (5 ms down, 5 ms between) delete ten characters of a field.
open_page "Paramètres"
focus_field --in page text "Adresse"
xdotool key --window "$window" ctrl+a BackSpace
xdotool type --window "$window" --delay 30 "abcdefghijklmnopqrstu"
for _ in $(seq 1 10); do
    xdotool keydown BackSpace
    sleep 0.005
    xdotool keyup BackSpace
    sleep 0.005
done
xdotool key --window "$window" Tab # leaves the field: the edit is kept
# Save and read the host back from config.json.
save=$(controls --in page centre button "Enregistrer")
click ${save% *} ${save#* }
saved_host() { grep -q '"driver_host": "abcdefghijk"' "$HOME/.config/norvik-driver/config.json" 2>/dev/null; }
wait_until "$PATIENCE" saved_host || fail "ten Backspace taps did not delete ten characters: $(grep driver_host "$HOME/.config/norvik-driver/config.json" 2>/dev/null)"

# ---- A key pressed with Ctrl keeps it while the window is busy: Ctrl goes down and is taken (the check box under
# the pointer shows its hover fill, an event that came after it), then the window is stopped while A is pressed,
# Ctrl released and a port typed, so that all of it waits for the window at once. Ctrl+A must still select the
# "Port" field's text, which the new port then replaces.
focus_field --in page text "Port"
xdotool keydown ctrl
read -r box_x box_y box_w box_h < <(controls --in page extents check "Simuler le MCF (mock)")
# The box is the square at the left end of the check box's extents; the pointer goes to its middle.
box_x=$((box_x + box_h / 2)) box_y=$((box_y + box_h / 2))
xdotool mousemove --window "$window" $box_x $box_y
box_hovered() { shoot hover && is_pixel $box_x $box_y "230,231,248"; }
wait_until "$PATIENCE" box_hovered || fail "the check box shows no hover fill"
kill -STOP "$panel_pid"
xdotool keydown a keyup ctrl keyup a
xdotool type --delay 30 "39123"
kill -CONT "$panel_pid"
click ${save% *} ${save#* }
saved_port() { grep -q '"driver_port": 39123,' "$HOME/.config/norvik-driver/config.json" 2>/dev/null; }
wait_until "$PATIENCE" saved_port ||
    fail "Ctrl+A typed while the window was busy did not select the port: $(grep driver_port "$HOME/.config/norvik-driver/config.json")"

# ---- Ctrl+Q closes the window with status 0.
xdotool key --window "$window" ctrl+q
set +e
wait "$panel_pid"
status=$?
set -e
[ "$status" -eq 0 ] || fail "Ctrl+Q: exit status $status"

# ---- A two-line message (the launcher's hint) is shown whole, above the footer.
mkdir -p "$SCRATCH/bin"
write_config driver_binary="$SCRATCH/missing-driver" driver_port=1
start_panel
click_control --in page button "Démarrer"
wait_until "$PATIENCE" has_red_bar || fail "no message for a missing driver program"
# Two lines of 12.5 points plus the margins of 8: the fill (inside its 1-point frame) is at least 36 rows tall;
# a one-line bar is 28.
rows=$(red_bar_rows)
[ "$rows" -ge 36 ] || fail "the two-line message bar is $rows rows tall"
close_window "$window"
wait "$panel_pid" 2>/dev/null || true

# ---- HiDPI: Xft.dpi 192 doubles the window and the text.
echo "Xft.dpi: 96" | xrdb -merge
start_panel
brand_rows() { # rows of the top bar's left part (white) with any drawn pixel: the brand's height
    convert "$1" -crop "$2" +repage -depth 8 txt:- |
        awk 'NR > 1 && !/#FFFFFF/ { split($1, p, "[,:]"); rows[p[2]] = 1 } END { print length(rows) }'
}
shoot scale1
rows1=$(brand_rows "$shot" 80x18+10+2)
geometry1=$(xwininfo -id "$window" | awk '/Width:/ { w = $2 } /Height:/ { h = $2 } END { print w "x" h }')
[ "$geometry1" = "840x640" ] || fail "scale 1: window $geometry1"
close_window "$window"
wait "$panel_pid" 2>/dev/null || true

echo "Xft.dpi: 192" | xrdb -merge
start_panel
geometry2=$(xwininfo -id "$window" | awk '/Width:/ { w = $2 } /Height:/ { h = $2 } END { print w "x" h }')
[ "$geometry2" = "1680x1280" ] || fail "Xft.dpi 192: window $geometry2"
wait_drawn_at() { shoot scale2 && is_pixel 840 8 "255,255,255"; }
wait_until "$PATIENCE" wait_drawn_at || fail "the doubled window was not drawn"
rows2=$(brand_rows "$shot" 160x36+20+4)
[ "$rows2" -ge $((2 * rows1 - 2)) ] && [ "$rows2" -le $((2 * rows1 + 2)) ] ||
    fail "the brand text is $rows2 rows tall at Xft.dpi 192 against $rows1 at 96"
close_window "$window"
wait "$panel_pid" 2>/dev/null || true
echo "desktop: ok"
