#!/usr/bin/env bash
# The theme's widget states in the real program under Xvfb, read from screenshots: a card's 1-point border,
# "🔄 Actualiser" at rest, hovered and pressed, the check box's white interior and its hovered and pressed looks,
# and the text cursor (2 points wide, (0, 83, 125), blinking). Widgets are found by their accessible names, their
# parts by their colours inside the widget's extents.
source "$WINDOW_LIB"
start_xvfb
use_scratch_home
use_controls

"$PANEL_BIN" >"$SCRATCH/panel.out" 2>&1 &
window=$(wait_window "Vexora Driver") || fail "no window"
wait_drawn "$window"

# The bounding box of a colour inside a region of the last screenshot, in window pixels: "x y width height".
box_of() {
    local region=$1 colour=$2 ox oy
    [ "$(count_colour "$region" "$colour")" -gt 0 ] || return 1
    ox=${region#*+}
    oy=${ox#*+}
    ox=${ox%%+*}
    convert "$shot" -crop "$region" +repage -fill black +opaque "rgb($colour)" -fill white -opaque "rgb($colour)" \
        -format "%@" info: | awk -F'[x+]' -v ox="$ox" -v oy="$oy" '{ print $3 + ox, $4 + oy, $1, $2 }'
}
# Takes screenshots until the command succeeds on one; fails with the message after a generous limit.
until_shot() {
    local message=$1
    shift
    for _ in $(seq 1 150); do
        shoot look
        "$@" && return 0
        sleep 0.2
    done
    fail "$message"
}
# The pointer rests on the empty page below every widget (a place, not a control: it hovers nothing).
rest_pointer() { xdotool mousemove --window "$window" 700 560; }
rest_pointer

# A card's border is one pixel row and column of (220, 220, 232), white right inside it: the dashboard's first card,
# in the page's upper left (a card has no accessible object of its own).
shoot look
read -r cx cy cw ch <<<"$(box_of 400x200+5+60 "220,220,232")" || fail "no card on the dashboard"
[ "$cw" -gt 40 ] && [ "$ch" -gt 30 ] || fail "the card's border box is $cw×$ch"
mid_x=$((cx + cw / 2))
mid_y=$((cy + ch / 2))
is_pixel "$mid_x" "$cy" "220,220,232" && is_pixel "$mid_x" $((cy + 1)) "255,255,255" \
    || fail "top border of the card: $(pixel "$shot" "$mid_x" "$cy") then $(pixel "$shot" "$mid_x" $((cy + 1)))"
is_pixel "$cx" "$mid_y" "220,220,232" && is_pixel $((cx + 1)) "$mid_y" "255,255,255" \
    || fail "left border of the card: $(pixel "$shot" "$cx" "$mid_y") then $(pixel "$shot" $((cx + 1)) "$mid_y")"
is_pixel "$mid_x" $((cy + ch - 1)) "220,220,232" && is_pixel "$mid_x" $((cy + ch - 2)) "255,255,255" \
    || fail "bottom border of the card"

# "🔄 Actualiser" at rest: button fill (230, 230, 230), the inactive border (220, 220, 230) one pixel wide, its
# text (60, 60, 60).
read -r bx by bw bh <<<"$(box_of "$(region_of 3 --in page extents button "Actualiser")" "230,230,230")" ||
    fail "no \"🔄 Actualiser\" button at rest"
top=$((by - 1)) # the border row above the fill
left=$((bx - 1))
mid_x=$((bx + bw / 2))
mid_y=$((by + bh / 2))
button="$((bw + 6))x$((bh + 6))+$((left - 2))+$((top - 2))"
is_pixel "$mid_x" "$top" "220,220,230" || fail "border of the button at rest: $(pixel "$shot" "$mid_x" "$top")"
is_pixel "$mid_x" $((top - 1)) "248,248,252" || fail "the button at rest reaches past its border"
[ "$(count_colour "$button" "60,60,60")" -ge 3 ] || fail "no text in (60, 60, 60) on the button at rest"

# Hovered: one point larger on every side, a 1.5-point outline (90, 96, 228) (a full row, then a half one),
# button fill (220, 220, 220), text (30, 30, 60).
xdotool mousemove --window "$window" "$mid_x" "$mid_y"
until_shot "the hovered button has no outline (90, 96, 228) one pixel above its border" is_pixel "$mid_x" $((top - 1)) "90,96,228"
is_pixel $((left - 1)) "$mid_y" "90,96,228" || fail "hovered left edge: $(pixel "$shot" $((left - 1)) "$mid_y")"
is_pixel "$mid_x" "$top" "155,158,224" || fail "the outline's half row: $(pixel "$shot" "$mid_x" "$top")"
[ "$(count_colour "$button" "220,220,220")" -gt $((bw * bh / 2)) ] || fail "the hovered button's fill is not (220, 220, 220)"
[ "$(count_colour "$button" "30,30,60")" -ge 3 ] || fail "no text in (30, 30, 60) on the hovered button"

# Pressed (held down): the accent outline, button fill (165, 165, 165), white text, still one point larger.
xdotool mousedown 1
until_shot "the pressed button has no accent outline one pixel above its border" is_pixel "$mid_x" $((top - 1)) "74,80,214"
is_pixel $((left + bw + 2)) "$mid_y" "74,80,214" || fail "pressed right edge: $(pixel "$shot" $((left + bw + 2)) "$mid_y")"
[ "$(count_colour "$button" "165,165,165")" -gt $((bw * bh / 2)) ] || fail "the pressed button's fill is not (165, 165, 165)"
[ "$(count_colour "$button" "255,255,255")" -ge 3 ] || fail "no white text on the pressed button"
xdotool mouseup 1
rest_pointer
until_shot "the button did not come back to rest" is_pixel "$mid_x" $((top - 1)) "248,248,252"

# The configuration page: the check box of "Simuler le MCF (mock)" is bordered in (220, 220, 230) (the cards' borders
# are (220, 220, 232)); its interior is white, the text fields' (242, 242, 248).
open_page "Paramètres"
rest_pointer
shoot look
read -r mx my mw mh <<<"$(box_of "$(region_of 3 --in page extents text "Binaire driver")" "242,242,248")" ||
    fail "no path field"
read -r kx ky kw kh <<<"$(box_of "$(region_of 3 --in page extents check "Simuler le MCF (mock)")" "220,220,230")" ||
    fail "no check box"
[ "$kw" -ge 10 ] && [ "$kw" -le 30 ] && [ "$kw" -eq "$kh" ] || fail "the check box's border box is $kw×$kh"
box_x=$((kx + kw / 2))
box_y=$((ky + kh / 2))
is_pixel "$box_x" "$box_y" "255,255,255" || fail "check box interior: $(pixel "$shot" "$box_x" "$box_y")"
is_pixel $((mx + mw / 2)) $((my + mh / 2)) "242,242,248" || fail "the path field's interior"
is_pixel "$box_x" "$ky" "220,220,230" && is_pixel "$box_x" $((ky + 1)) "255,255,255" \
    || fail "the check box's border is not one pixel"

# Hovered: the fill (230, 231, 248) and the outline, one point out. Pressed: filled with the accent.
xdotool mousemove --window "$window" "$box_x" "$box_y"
until_shot "the hovered check box has no outline (90, 96, 228) one pixel out" is_pixel "$box_x" $((ky - 1)) "90,96,228"
is_pixel "$box_x" "$box_y" "230,231,248" || fail "hovered check box interior: $(pixel "$shot" "$box_x" "$box_y")"
xdotool mousedown 1
until_shot "the pressed check box is not filled with the accent" is_pixel "$box_x" "$box_y" "74,80,214"
xdotool mouseup 1
rest_pointer
until_shot "the check box did not come back to rest" is_pixel "$box_x" $((ky - 1)) "255,255,255"

# The text cursor in the empty path field: a block 2 pixels wide of (0, 83, 125), and none of ImGui's own
# (a line in the text colour (80, 80, 80): the hint is (120, 120, 130)). It goes off and comes back.
field="${mw}x${mh}+${mx}+${my}"
cursor_pixels() { count_colour "$field" "0,83,125"; }
cursor_on() { [ "$(cursor_pixels)" -gt 0 ]; }
cursor_off() { [ "$(cursor_pixels)" -eq 0 ]; }
cursor_back() { [ "$(cursor_pixels)" -eq "$cursor_area" ]; }
click $((mx + mw / 2)) $((my + mh / 2))
until_shot "no text cursor in (0, 83, 125)" cursor_on
read -r tx ty tw th <<<"$(box_of "$field" "0,83,125")"
[ "$tw" -eq 2 ] || fail "the text cursor is $tw pixels wide"
[ "$th" -ge 8 ] || fail "the text cursor is $th pixels tall"
cursor_area=$((tw * th))
[ "$(cursor_pixels)" -eq "$cursor_area" ] || fail "the text cursor is not a solid block at $tx,$ty"
[ "$(count_colour "$field" "80,80,80")" -eq 0 ] || fail "ImGui's own cursor shows"
until_shot "the text cursor never blinks off" cursor_off
[ "$(count_colour "$field" "80,80,80")" -eq 0 ] || fail "ImGui's own cursor shows while the theme's is off"
until_shot "the text cursor never comes back" cursor_back

# The check box pressed above changed the form: pressed again, the form is as saved and closing asks nothing.
click "$box_x" "$box_y"
rest_pointer
until_shot "the check box did not come back to rest" is_pixel "$box_x" $((ky - 1)) "255,255,255"
close_window "$window"
wait_until 30 bash -c "! xdotool search --name '^Vexora Driver\$' >/dev/null 2>&1" || fail "the window did not close"
echo "look: ok"
