#!/usr/bin/env bash
# The window on an X11 desktop with a window manager (metacity): its _NET_WM_ICON holds the installed icon at 48 and
# 128 pixels (task bars and Alt+Tab read it), and a resize asked for below the window's minimum size leaves it at
# least at that minimum, at scale 1 and 2.
source "$WINDOW_LIB"
require_tools metacity rsvg-convert python3
start_xvfb 2400x1800x24
use_scratch_home
icon="$WINDOW_TOOLS/../../data/vexora-panel.svg"

metacity --replace --sm-disable >"$SCRATCH/metacity.log" 2>&1 &
wm_ready() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; }
wait_until "$PATIENCE" wm_ready || fail "metacity did not start: $(cat "$SCRATCH/metacity.log")"

# The property's images, each compared with the SVG rasterised at its size (rsvg-convert, as the build does): every
# pixel within 2 of it in each channel.
check_icon() {
    local window=$1 size
    xprop -id "$window" -notype 32c _NET_WM_ICON >"$SCRATCH/icon.prop" || fail "no _NET_WM_ICON on the window"
    for size in 48 128; do
        rsvg-convert -w "$size" -h "$size" -o "$SCRATCH/icon-$size.png" "$icon"
        convert "$SCRATCH/icon-$size.png" -depth 8 "rgba:$SCRATCH/icon-$size.rgba"
    done
    python3 - "$SCRATCH/icon.prop" "$SCRATCH" <<'PY' || fail "_NET_WM_ICON is not the installed icon at 48 and 128 px"
import sys
words = [int(w, 0) for w in open(sys.argv[1]).read().split("=", 1)[1].replace(",", " ").split()]
images, i = {}, 0
while i + 2 <= len(words):
    w, h = words[i], words[i + 1]
    images[(w, h)] = words[i + 2:i + 2 + w * h]
    i += 2 + w * h
if sorted(images) != [(48, 48), (128, 128)] or i != len(words):
    sys.exit(f"sizes {sorted(images)}, {len(words)} words")
for size in (48, 128):
    raw = open(f"{sys.argv[2]}/icon-{size}.rgba", "rb").read()
    for n, word in enumerate(images[(size, size)]):
        r, g, b, a = raw[4 * n:4 * n + 4]
        got = ((word >> 16) & 255, (word >> 8) & 255, word & 255, word >> 24)
        if a == 0 and got[3] == 0:
            continue
        if any(abs(x - y) > 2 for x, y in zip(got, (r, g, b, a))):
            sys.exit(f"{size} px, pixel {n % size},{n // size}: {got} against {(r, g, b, a)}")
PY
}

for scale in 1 2; do
    GDK_SCALE=$scale "$PANEL_BIN" >"$SCRATCH/panel$scale.out" 2>&1 &
    pid=$!
    window=$(wait_window "Vexora Driver") || fail "scale $scale: no window"
    wait_drawn "$window"
    [ "$scale" = 1 ] && check_icon "$window"
    read -r min_w min_h < <(xprop -id "$window" WM_NORMAL_HINTS | awk '/minimum size/{print $5, $7}')
    [ "$min_w" = $((660 * scale)) ] && [ "$min_h" = $((500 * scale)) ] ||
        fail "scale $scale: the minimum size is ${min_w}x$min_h"
    size() { xwininfo -id "$window" | awk '/Width:/{w=$2} /Height:/{h=$2} END{print w, h}'; }
    read -r width height < <(size)
    # Asked for far less than the minimum: the window manager answers with a size, which must not be below it.
    xdotool windowsize "$window" $((300 * scale)) $((200 * scale))
    changed() { [ "$(size)" != "$width $height" ]; }
    wait_until "$PATIENCE" changed || fail "scale $scale: the resize request was never answered"
    read -r width height < <(size)
    [ "$width" -ge "$min_w" ] && [ "$height" -ge "$min_h" ] ||
        fail "scale $scale: resized to ${width}x$height, below the minimum ${min_w}x$min_h"
    echo "scale $scale: asked for $((300 * scale))x$((200 * scale)), got ${width}x$height (minimum ${min_w}x$min_h)"
    kill "$pid"
    wait "$pid" 2>/dev/null || true
done
echo "identity: ok"
