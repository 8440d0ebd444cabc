#!/usr/bin/env bash
# The window on a desktop: every control from the keyboard, short key presses never lost, Ctrl kept for the key
# pressed with it however late the window takes them, Ctrl+Q, a two-line message shown whole, and HiDPI
# (Xft.dpi 192: the window and its text twice as large).
source "$WINDOW_LIB"
start_xvfb 2000x1600x24
use_scratch_home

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
runs_of_colour() { # x y_from y_to r,g,b: the first y of each run of that colour down the column of $shot
    local x=$1 from=$2 to=$3 colour=$4
    convert "$shot" -crop "1x$((to - from))+$x+$from" +repage -depth 8 txt:- |
        awk -v c="($colour)" -v from="$from" 'NR > 1 { split($1, p, "[,:]"); y = p[2] + from
            here = index($0, c) > 0; if (here && !prev) print y; prev = here }'
}

# ---- Keyboard: from the start of the dashboard, Tab reaches "▶  Démarrer" and Space presses it. The first Tab
# shows the focus on the window's first control, the tab "📊 Tableau de bord"; then "⚙️ Paramètres", "🔧 Service",
# "▶  Démarrer". No driver path is configured: the launcher answers with an error in the red message bar.
start_panel
shoot dashboard
start_y=$(runs_of_colour 40 200 400 "74,80,214" | head -1)
[ -n "$start_y" ] || fail "no start button"
is_pixel 15 $((start_y + 15)) "248,248,252" || fail "something left of the start button before any key"
for _ in 1 2 3 4; do xdotool key --window "$window" Tab; done
# The focus ring in the accent colour around "▶  Démarrer" (ImGui draws it 2 px outside the button).
ring() { shoot focus && ! is_pixel 15 $((start_y + 15)) "248,248,252"; }
wait_until "$PATIENCE" ring || fail "no focus ring left of \"▶  Démarrer\" after four Tabs"
xdotool key --window "$window" space
wait_until "$PATIENCE" has_red_bar || fail "Space on the focused \"▶  Démarrer\" showed no message"

# ---- Ten fast Backspace taps (5 ms down, 5 ms between) delete ten characters of a field.
open_tab 300 settings on_settings
click 550 199 # the "Adresse" field (right card)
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
save_visible() { shoot save && [ -n "$(runs_of_colour 40 400 600 "74,80,214" | head -1)" ]; }
wait_until "$PATIENCE" save_visible || fail "no save button"
save_y=$(runs_of_colour 40 400 600 "74,80,214" | head -1)
click 98 $((save_y + 14))
saved_host() { grep -q '"driver_host": "abcdefghijk"' "$HOME/.config/norvik-driver/config.json" 2>/dev/null; }
wait_until "$PATIENCE" saved_host || fail "ten Backspace taps did not delete ten characters: $(grep driver_host "$HOME/.config/norvik-driver/config.json" 2>/dev/null)"

# ---- A key pressed with Ctrl keeps it while the window is busy: Ctrl goes down and is taken (the check box under
# the pointer shows its hover fill, an event that came after it), then the window is stopped while A is pressed,
# Ctrl released and a port typed, so that all of it waits for the window at once. Ctrl+A must still select the
# "Port" field's text, which the new port then replaces.
click 520 220 # the "Port" field
xdotool keydown ctrl
xdotool mousemove --window "$window" 95 321 # the check box "Simuler le MCF (mock)"
box_hovered() { shoot hover && is_pixel 95 321 "230,231,248"; }
wait_until "$PATIENCE" box_hovered || fail "the check box shows no hover fill"
kill -STOP "$panel_pid"
xdotool keydown a keyup ctrl keyup a
xdotool type --delay 30 "39123"
kill -CONT "$panel_pid"
click 98 $((save_y + 14))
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
cat >"$HOME/.config/norvik-driver/config.json" <<JSON
{
  "driver_binary": "$SCRATCH/missing-driver",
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
JSON
start_panel
click 80 $((start_y + 14)) # "▶  Démarrer"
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
