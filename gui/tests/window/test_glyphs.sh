#!/usr/bin/env bash
# Characters outside the font atlas in the real program under Xvfb: a path holding "ЖЖ" and one holding "��"
# (U+FFFD, the look of every character the atlas lacks) are drawn alike until the glyphs of Ж are added from the
# installed fonts; the panel then draws them with their own glyphs, in a folder under a non-Latin user name.
source "$WINDOW_LIB"
start_xvfb
use_scratch_home
use_french_locale
use_controls
export HOME="$SCRATCH/Жанна"

# The path field's text, as a signature: the left part of the field, where the accessibility tree says it is.
field_look() { convert "$1" -crop "$field" +repage -format %# info:; }

# Starts the panel with this driver path, opens the configuration page; the panel's pid is left in $panel.
open_with_path() {
    write_config driver_binary="$1" driver_port=1
    run=$2
    "$PANEL_BIN" >"$SCRATCH/panel_$run.out" 2>&1 &
    panel=$!
    window=$(wait_window "Vexora Driver") || fail "no window"
    wait_drawn "$window"
    open_page "Paramètres" # (which parks the pointer: no hover shade anywhere)
    local x y w h
    read -r x y w h < <(controls --in page extents text "Binaire driver")
    field="200x$((h - 2))+$((x + 2))+$((y + 1))"
}

close_panel() {
    close_window "$window"
    wait "$panel" || fail "the panel ended with status $?"
    ! grep -qi "atlas\|glyph" "$SCRATCH/panel_$1.out" || fail "the panel printed: $(cat "$SCRATCH/panel_$1.out")"
}

# The fallback's look: two U+FFFD (never added, being the fallback itself).
open_with_path "��" fallback
shoot glyphs_fallback
fallback=$(field_look "$shot")
close_panel fallback

# "ЖЖ": drawn as the fallback in the first frame, then with Ж's own glyph once the atlas has it.
open_with_path "ЖЖ" cyrillic
own_glyphs() { shoot glyphs_cyrillic && [ "$(field_look "$shot")" != "$fallback" ]; }
wait_until "$PATIENCE" own_glyphs || fail "Ж is still drawn as U+FFFD"
# Not an empty field either: text has more shades than the fill.
[ "$(convert "$shot" -crop "$field" +repage -format %c histogram:info:- | wc -l)" -gt 2 ] ||
    fail "the field shows no text"
close_panel cyrillic
echo "glyphs: ok"
