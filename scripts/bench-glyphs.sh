#!/usr/bin/env bash
# The panel against a program on the driver's port whose every /health answer has a "version" of 64 CJK characters
# never sent before: each new character would cost a glyph in every text size. The panel runs under Xvfb, its poller
# probing that listener, for SECONDS seconds (600 unless given); printed: resident memory at the start, at the end
# and the highest sampled, the peak (VmHWM), the frame times (mean / max on the wall clock, and the longest in the
# window thread's own CPU time: a wall-clock time far above it is time spent waiting for a processor), how many new
# atlases the window took and the longest take (swap and upload), and how many /health answers were given.
# Figures only: nothing here passes or fails.
# Usage: scripts/bench-glyphs.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build-bench}" && pwd)
duration=${2:-600}
panel=${PANEL:-$build/vexora-panel}
source "$top/gui/tests/window/lib.sh"
start_xvfb
use_scratch_home
export DBUS_SESSION_BUS_ADDRESS=disabled:

# The rotating listener: each answer takes the next 64 code points of the CJK block. It is the configured driver
# program (a script), so the panel takes it for the driver and draws its version; any other program on the port is
# said to be "another program" and its answers are not drawn.
cat >"$SCRATCH/vexora-driver" <<'PY'
#!/usr/bin/python3
import http.server, json, sys
port_file, count_file = sys.argv[1], sys.argv[2]
state = {"next": 0x4E00, "answers": 0}
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path == "/health":
            start = state["next"]
            state["next"] = 0x4E00 + (start - 0x4E00 + 64) % (0x9FFF - 0x4E00 - 64)
            state["answers"] += 1
            with open(count_file, "w") as f:
                f.write(str(state["answers"]))
            body = {"version": "".join(chr(c) for c in range(start, start + 64)), "mock": False}
        else:
            body = {"status": "Ready"}
        data = json.dumps(body, ensure_ascii=False).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
PY
chmod +x "$SCRATCH/vexora-driver"
"$SCRATCH/vexora-driver" "$SCRATCH/port" "$SCRATCH/answers" &
listener=$!
wait_until "$PATIENCE" test -s "$SCRATCH/port" || fail "the rotating listener did not start"
mkdir -p "$HOME/.config/norvik-driver"
printf '{"driver_binary":"%s","device_port":"","device_vid":"03EB","device_pid":"6119","device_baud":115200,"driver_host":"127.0.0.1","driver_port":%s,"mcf_mock":false,"driver_mode":"local","wss_url":"","api_key":""}' \
    "$SCRATCH/vexora-driver" "$(cat "$SCRATCH/port")" >"$HOME/.config/norvik-driver/config.json"
chmod 600 "$HOME/.config/norvik-driver/config.json"

GUI_DETACHED=1 VEXORA_PANEL_STATS="$SCRATCH/stats" "$panel" >"$SCRATCH/panel.out" 2>&1 &
pid=$!
window=$(wait_window "Vexora Driver") || fail "the panel's window did not appear"
rss() { awk '/VmRSS/{printf "%.1f", $2/1024}' "/proc/$pid/status"; }
first=$(rss)
highest=$first
end=$((SECONDS + duration))
while [ "$SECONDS" -lt "$end" ]; do
    sleep 5
    now=$(rss)
    highest=$(awk -v a="$highest" -v b="$now" 'BEGIN { print (b > a) ? b : a }')
done
last=$(rss)
hwm=$(awk '/VmHWM/{printf "%.1f", $2/1024}' "/proc/$pid/status")
"$build/tests/close-window" "$window" 2>/dev/null || kill "$pid"
wait "$pid" 2>/dev/null || true
kill "$listener" 2>/dev/null || true
wait "$listener" 2>/dev/null || true

stat() { sed -n "s/^$1=//p" "$SCRATCH/stats" | grep . || echo 0; }
echo "| Rotating CJK versions, ${duration} s | Resident memory (start / end / highest sampled) | Peak (VmHWM) | Frames (mean / max) | Longest frame on the window thread's CPU | Atlases taken (longest take) | /health answers |"
echo "|---|---|---|---|---|---|---|"
LC_ALL=C printf '| %s | %s / %s / %s MiB | %s MiB | %.2f / %.1f ms (%s frames) | %.1f ms | %s (%.1f ms) | %s |\n' \
    "$(basename "$panel")" "$first" "$last" "$highest" "$hwm" "$(stat frame_ms_mean)" "$(stat frame_ms_max)" \
    "$(stat frames)" "$(stat frame_cpu_ms_max)" "$(stat atlases_adopted)" "$(stat atlas_adopt_ms_max)" \
    "$(cat "$SCRATCH/answers" 2>/dev/null || echo 0)"
echo
echo "Machine: $(nproc) cores, $(uname -r), $(date -u +%Y-%m-%d), load average $(cut -d' ' -f1 /proc/loadavg) at the end."
