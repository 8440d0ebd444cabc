#!/usr/bin/env bash
# The panel moved between Wayland outputs of different scales lays itself out again at each: under sway with outputs
# at scales 1, 2 and 1.5, a move to the scale-2 output makes the panel draw its buffer at scale 2 with a new atlas and
# a top bar twice as many pixels tall, at the same logical size; a move back returns to scale 1. No frame of the old
# layout ever shows in a buffer of the new scale. At a fractional scale the panel keeps its logical size too: on an
# output that had it when the panel connected, SDL draws at 1.5 pixels per unit (a buffer 1.5 times the logical size,
# shown through wp_viewporter); on one switched to 1.5 later, SDL takes sway's whole scale (2) and sway shrinks the
# buffer. The reference for the top bar is the panel under X11 at scale 1.
source "$WINDOW_LIB"
require_tools sway swaymsg setpriv python3
# The outputs side by side on the X screen: 1000x760 pixels at scale 1, 2000x1520 pixels at scale 2 (the same
# 1000x760 logical units), 1800x1350 pixels at scale 1.5 (1200x900 logical units).
start_xvfb 4800x1600x24
use_scratch_home

# X11 at scale 1: the reference height of the top bar.
"$PANEL_BIN" >"$SCRATCH/x11.out" 2>&1 &
x11_pid=$!
window=$(wait_window "Vexora Driver") || fail "no X11 window"
x11_drawn() { shoot outputs-x11 && [ "$(top_bar_white "$shot" 2>/dev/null)" -gt 0 ]; }
wait_until "$PATIENCE" x11_drawn || fail "the X11 window never showed its top bar"
bar=$(top_bar_white "$shot")
kill "$x11_pid"
wait "$x11_pid" 2>/dev/null || true

# sway with three outputs, of scales 1, 2 and 1.5 (lib.sh's start_sway).
start_sway 3 <<'EOF_CONF'
output X11-1 mode 1000x760 scale 1 bg #404040 solid_color
output X11-2 mode 2000x1520 scale 2 bg #404040 solid_color
output X11-3 mode 1800x1350 scale 1.5 bg #404040 solid_color
default_border none
default_floating_border none
for_window [app_id="vexora-panel"] floating enable
xwayland disable
EOF_CONF
sway_file() { ls "$sway_runtime" 2>/dev/null | grep -m1 -x "$1"; }
wait_until "$PATIENCE" sway_file 'sway-ipc\..*\.sock' >/dev/null || fail "sway did not start: $(cat "$SCRATCH/sway.log")"
wait_until "$PATIENCE" sway_file 'wayland-[0-9]*' >/dev/null || fail "sway opened no Wayland socket"
export SWAYSOCK="$sway_runtime/$(sway_file 'sway-ipc\..*\.sock')"
# Each output is a window of its size on the X screen, all at +0+0: they are moved side by side so that each can be
# photographed whole.
output_window() { xwininfo -root -children | awk -v size=" $1+" 'index($0, size) { print $1; exit }' | grep .; }
wait_until "$PATIENCE" output_window 1000x760 >/dev/null || fail "no sway output window of 1000x760"
wait_until "$PATIENCE" output_window 2000x1520 >/dev/null || fail "no sway output window of 2000x1520"
wait_until "$PATIENCE" output_window 1800x1350 >/dev/null || fail "no sway output window of 1800x1350"
output1=$(output_window 1000x760)
output2=$(output_window 2000x1520)
output3=$(output_window 1800x1350)
xdotool windowmove "$output2" 1000 0
xdotool windowmove "$output3" 3000 0
swaymsg focus output X11-1 >/dev/null || fail "sway does not take commands"

# Starts the panel as sway's client, its protocol trace in $trace, the figures it writes at exit in $stats; finds its
# window's surface (the one given the xdg_toplevel role) in the trace.
start_panel() {
    trace="$SCRATCH/$1.err" stats="$SCRATCH/$1.stats"
    DISPLAY= XDG_RUNTIME_DIR="$sway_runtime" WAYLAND_DISPLAY="$(sway_file 'wayland-[0-9]*')" WAYLAND_DEBUG=client \
        VEXORA_PANEL_STATS="$stats" "$PANEL_BIN" >"$SCRATCH/$1.out" 2>"$trace" &
    panel_pid=$!
    wait_until "$PATIENCE" toplevel_surface >/dev/null || fail "the panel made no window: $(grep -v '^\[' "$trace" | head)"
    surface=$(toplevel_surface)
}
toplevel_surface() {
    sed -n 's/.*get_xdg_surface(new id xdg_surface[@#][0-9]*, \(wl_surface[@#][0-9]*\))$/\1/p' "$trace" 2>/dev/null |
        head -1 | grep .
}
# How the panel's surface is drawn, from the requests last sent: "scale N" (its buffer scale), followed by
# "viewport WxH" while a viewport shows a buffer of W×H pixels at the window's logical size; and whether a buffer was
# attached since the last of those changed.
drawing() {
    awk -v surface="$surface" '
        index($0, " -> " surface ".set_buffer_scale(") { scale = $0; sub(/.*\(/, "", scale); sub(/\).*/, "", scale)
                                                           attached = 0 }
        index($0, ".get_viewport(") && index($0, ", " surface ")") { viewport = $0; sub(/.*new id /, "", viewport)
                                                                        sub(/,.*/, "", viewport); source = "" }
        viewport != "" && index($0, " -> " viewport ".set_source(") { sub(/.*\(/, ""); split($0, n, /, /)
                                                                       source = int(n[3]) "x" int(n[4]); attached = 0 }
        viewport != "" && index($0, " -> " viewport ".destroy()") { viewport = ""; source = ""; attached = 0 }
        index($0, " -> " surface ".attach(wl_buffer") { attached = 1 }
        END { printf "scale %s%s%s\n", scale, source != "" ? " viewport " source : "", attached ? "" : " (not drawn)" }' \
        "$trace"
}
# Ends the panel as a session does (SIGTERM), after checking it is still there and wrote nothing but its trace.
end_panel() {
    kill -0 "$panel_pid" 2>/dev/null || fail "the panel ended"
    errors=$(grep -v '^\[ *[0-9.]*\]' "$trace" || true)
    [ -z "$errors" ] || fail "the panel wrote errors: $errors"
    kill -TERM "$panel_pid"
    wait "$panel_pid" 2>/dev/null || true
}
# Where sway has the panel: its size in logical units, its output, and the column of that output's pixels at three
# quarters of the panel's width (no text of the top bar there): "WIDTHxHEIGHT OUTPUT COLUMN".
placed() {
    swaymsg -t get_tree -r | python3 -c '
import json, sys
def walk(node, output):
    if node.get("type") == "output":
        output = node
    if node.get("app_id") == "vexora-panel":
        rect, area = node["rect"], output["rect"]
        column = int((rect["x"] - area["x"] + rect["width"] * 3 / 4) * output["scale"])
        width, height, name = rect["width"], rect["height"], output["name"]
        print(f"{width}x{height} {name} {column}")
    for child in node.get("nodes", []) + node.get("floating_nodes", []):
        walk(child, output)
walk(json.load(sys.stdin), None)'
}
on_output() { [[ "$(placed)" == "840x640 $1 "* ]]; }

# At each step: the output the panel is on, how it draws there (as drawing prints it), the top bar's expected height in
# that output's pixels, the output's X window, the picture's name. Waits until the panel is there and shows a frame
# drawn so with the top bar at that height.
arrived() {
    local output=$1 drawn=$2 height=$3 output_window=$4 name=$5
    on_output "$output" && [ "$(drawing)" = "$drawn" ] || return 1
    window=$output_window
    shoot "$name" || return 1
    measured=$(top_bar_white "$shot" 2>/dev/null) || return 1
    [ "${measured:-0}" -ge $((height - 1)) ] && [ "${measured:-0}" -le $((height + 1)) ]
}
step() {
    local output=$1 drawn=$2 height=$3 output_window=$4 name=$5
    measured=""
    wait_until "$PATIENCE" arrived "$@" || fail "$name: the panel is at \"$(placed)\", drawn at $(drawing), its top bar" \
        "${measured:-not seen} pixels tall; expected 840x640 on $output, $drawn, $height pixels (X11 at scale 1: $bar)"
    echo "$name: on $output, $drawn, top bar $measured px (X11 at scale 1: $bar px)"
    # The first frame shown at the new scale is laid out on content of that scale: the dashboard fits the window, so
    # no scroll bar (sized from the old scale's content) shows.
    scroll_bar=$(count_colour "100000x100000+0+0" "200,200,208")
    [ "$scroll_bar" -lt 100 ] || fail "$name: a scroll bar shows ($scroll_bar pixels of its colour)"
}
# The column of an output's pixels at three quarters of the panel's width once sway has centred it there (as it
# does with a floating window moved to another output).
centred_column() {
    swaymsg -t get_outputs -r | python3 -c '
import json, sys
for output in json.load(sys.stdin):
    if output["name"] == sys.argv[1]:
        print(int(((output["rect"]["width"] - 840) / 2 + 840 * 3 / 4) * output["scale"]))' "$1"
}
# A move to another output, then the step there. From the move on, every picture of the panel on the new output has
# its top bar at the expected height: the compositor shows the last frame of the old scale, scaled, until the panel
# shows one laid out at the new scale; never a frame of the old layout in a buffer of the new scale. A column of the
# output's pixels is watched for that from before the move until the step is done.
move_to() {
    local output=$1 height=$3 output_window=$4 name=$5 column placed_column
    column=$(centred_column "$output")
    rm -f "$SCRATCH/watched"
    "$COLUMN_WATCH" "$output_window" "$column" "$height" 1 "$SCRATCH/watched" >"$SCRATCH/watch-$name.log" 2>&1 &
    watch_pid=$!
    wait_until "$PATIENCE" test -s "$SCRATCH/watch-$name.log" || fail "$name: the column watch did not start"
    swaymsg "[app_id=\"vexora-panel\"] move container to output $output" >/dev/null
    wait_until "$PATIENCE" on_output "$output" || fail "$name: sway did not move the panel to $output"
    placed_column=$(placed | awk '{ print $3 }')
    [ $((placed_column - column)) -le 2 ] && [ $((column - placed_column)) -le 2 ] ||
        fail "$name: sway did not centre the panel on $output (column $placed_column, not $column)"
    step "$@"
    touch "$SCRATCH/watched"
    wait "$watch_pid" || fail "$name: while the panel moved: $(tail -1 "$SCRATCH/watch-$name.log")"
    echo "$name, while moving: $(paste -sd ';' "$SCRATCH/watch-$name.log")"
}

start_panel panel
step X11-1 "scale 1" "$bar" "$output1" outputs-scale1
move_to X11-2 "scale 2" $((bar * 2)) "$output2" outputs-scale2
move_to X11-1 "scale 1" "$bar" "$output1" outputs-back-to-scale1
move_to X11-3 "scale 1 viewport 1260x960" $((bar * 3 / 2)) "$output3" outputs-scale1.5
# An output switched to a fractional scale while the panel runs: SDL takes sway's whole scale, 2, and sway scales the
# buffer down to 1.5.
swaymsg output X11-2 scale 1.5 >/dev/null
move_to X11-2 "scale 2" $((bar * 3 / 2)) "$output2" outputs-scale1.5-later
# A new atlas for each scale it drew at after the first frame: 2, 1, 1.5 and 2 again.
end_panel
atlases=$(sed -n 's/^atlases_adopted=//p' "$stats")
[ "${atlases:-0}" -ge 4 ] || fail "the panel took ${atlases:-no} new atlases, not one per change of scale"

# Opened on the output at 1.5: the same logical size, drawn at 1.5 pixels per unit.
swaymsg focus output X11-3 >/dev/null
start_panel panel-fractional
step X11-3 "scale 1 viewport 1260x960" $((bar * 3 / 2)) "$output3" outputs-opened-at-scale1.5
end_panel
echo "wayland outputs: ok"
