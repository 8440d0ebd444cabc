#!/usr/bin/env bash
# The cost of the accessibility bridge, with no assistive technology (the desktop's accessibility bus says none is
# wanted: nothing of the bridge is loaded) and with one (the bus asks for it and a listener follows every event of
# the panel, as a screen reader does): frame time while the pointer moves, peak memory and shared libraries mapped.
# Figures only: nothing here passes or fails.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build-bench}" && pwd)
panel="$build/vexora-panel"
SHOT_DIR="$build/bench-shots"
source "$top/gui/tests/window/lib.sh"
start_xvfb
use_scratch_home
use_accessibility_bus

# A screen reader's share of the work: it registers for the panel's events and reads each one's source.
cat >"$SCRATCH/listener.py" <<'PY'
import sys, time, pyatspi
from gi.repository import GLib
seen = [0]
def on_event(event):
    seen[0] += 1
    try:
        event.source.name, event.source.getRole()
    except Exception:
        pass
pyatspi.Registry.registerEventListener(on_event, "object:", "window:", "focus:")
deadline = time.monotonic() + 300
while time.monotonic() < deadline:
    while GLib.MainContext.default().iteration(False):
        pass
    if any(app is not None and app.name == "Vexora Driver" for app in pyatspi.Registry.getDesktop(0)):
        print("ready", flush=True)
        break
    time.sleep(0.05)
while True:
    GLib.MainContext.default().iteration(True)
PY

# One run: the panel, the pointer moving for 6 s, then its figures: mean and max frame time, frames, peak memory
# in MB, shared libraries mapped.
run() {
    local wanted=$1 stats="$SCRATCH/stats.$1" listener=""
    set_accessibility "$wanted"
    GUI_DETACHED=1 VEXORA_PANEL_STATS="$stats" "$panel" &
    local pid=$!
    local window
    window=$(wait_window "Vexora Driver")
    if [ "$wanted" = true ]; then
        /usr/bin/python3 "$SCRATCH/listener.py" >"$SCRATCH/listener.out" 2>&1 &
        listener=$!
        wait_until 300 grep -q ready "$SCRATCH/listener.out" || { echo "the panel never appeared on the bus" >&2; exit 1; }
    else
        sleep 2 # the accessibility watch asks the bus once, after the first frame
    fi
    for i in $(seq 1 200); do xdotool mousemove --window "$window" $((100 + i * 3)) $((200 + (i % 40) * 5)); sleep 0.03; done
    local hwm libraries
    hwm=$(awk '/VmHWM/{printf "%.1f", $2/1024}' "/proc/$pid/status")
    libraries=$(awk '$6 ~ /\.so/ {print $6}' "/proc/$pid/maps" | sort -u | wc -l)
    "$build/tests/close-window" "$window" 2>/dev/null || kill "$pid"
    wait "$pid" 2>/dev/null || true
    [ -n "$listener" ] && { kill "$listener"; wait "$listener" 2>/dev/null || true; }
    LC_ALL=C printf '%.2f %.1f %s %s %s\n' "$(sed -n 's/^frame_ms_mean=//p' "$stats")" "$(sed -n 's/^frame_ms_max=//p' "$stats")" \
        "$(sed -n 's/^frames=//p' "$stats")" "$hwm" "$libraries"
}
read -r off_mean off_max off_frames off_hwm off_libs < <(run false)
read -r on_mean on_max on_frames on_hwm on_libs < <(run true)

cat <<TABLE

| Accessibility bridge | Frame time while the pointer moves (mean / max) | Peak resident memory | Shared libraries mapped |
|---|---|---|---|
| Off: no assistive technology asks | ${off_mean} / ${off_max} ms (${off_frames} frames) | ${off_hwm} MiB | ${off_libs} |
| On: the bus asks, a listener follows every event | ${on_mean} / ${on_max} ms (${on_frames} frames) | ${on_hwm} MiB | ${on_libs} |
TABLE
