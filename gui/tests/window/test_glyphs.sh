#!/usr/bin/env bash
# Characters outside the font atlas in the real program under Xvfb: a path holding "ЖЖ" and one holding "��"
# (U+FFFD, the look of every character the atlas lacks) are drawn alike until the glyphs of Ж are added from the
# installed fonts; the panel then draws them with their own glyphs, in a folder under a non-Latin user name.
source "$WINDOW_LIB"
start_xvfb
use_scratch_home
use_french_locale
export HOME="$SCRATCH/Жанна"
config_dir="$HOME/.config/norvik-driver"
mkdir -p "$config_dir"

# The path field's text, as a signature (the field of test_config_page.sh, from its left edge).
field_look() { convert "$1" -crop 200x14+152+97 +repage -format %# info:; }

# Starts the panel with this driver path, opens the configuration page; the panel's pid is left in $panel.
open_with_path() {
    cat >"$config_dir/config.json" <<JSON
{
  "driver_binary": "$1",
  "device_port": "", "device_vid": "03EB", "device_pid": "6119", "device_baud": 115200,
  "driver_host": "127.0.0.1", "driver_port": 1, "mcf_mock": false, "driver_mode": "local",
  "wss_url": "", "api_key": ""
}
JSON
    run=$2
    "$PANEL_BIN" >"$SCRATCH/panel_$run.out" 2>&1 &
    panel=$!
    window=$(wait_window "Vexora Driver") || fail "no window"
    wait_drawn "$window"
    click_at "$window" 300 15
    on_page() { shoot "glyphs_$run" && is_pixel 40 458 "74,80,214"; }
    wait_until "$PATIENCE" on_page || fail "the configuration page did not show"
    click_at "$window" 700 300 # no hover shade anywhere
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
[ "$(convert "$shot" -crop 200x14+152+97 +repage -format %c histogram:info:- | wc -l)" -gt 2 ] ||
    fail "the field shows no text"
close_panel cyrillic
echo "glyphs: ok"
