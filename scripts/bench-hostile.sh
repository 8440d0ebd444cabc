#!/usr/bin/env bash
# The panel against hostile answers on the driver's port: any local program can listen there. For each answer the
# stand-in driver gives, the panel runs under Xvfb with the poller probing it, the pointer moving for 6 s; printed:
# frame time (mean / max), frames drawn, peak resident memory (VmHWM) and how many /health requests the stand-in saw.
# Figures only: nothing here passes or fails. PANEL=path measures another build of the program against the same
# answers.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build-bench}" && pwd)
panel=${PANEL:-$build/vexora-panel}
standin="$build/tests/standin-driver"
source "$top/gui/tests/window/lib.sh"
start_xvfb
use_scratch_home
export DBUS_SESSION_BUS_ADDRESS=disabled:

# Bodies too long for an environment variable go through files.
mb=$((1024 * 1024))
python3 - "$SCRATCH" "$mb" <<'PY'
import sys
scratch, mb = sys.argv[1], int(sys.argv[2])
def write(name, text):
    with open(f"{scratch}/{name}", "w") as f:
        f.write(text)
write("nested-10mb", "[" * (5 * mb) + "]" * (5 * mb))
write("version-10mb", '{"version":"' + "v" * (10 * mb - 14) + '"}')
write("version-64kib", '{"version":"' + "v" * (64 * 1024 - 14) + '"}')
write("nested-64kib", "[" * (32 * 1024) + "]" * (32 * 1024))
PY

# One run: the stand-in answering with the given STANDIN_* settings, the panel probing it; prints mean and max
# frame time, frames, peak memory in MiB and the stand-in's count of /health requests.
run() {
    local name=$1
    shift
    local stats="$SCRATCH/stats.$name" portfile="$SCRATCH/port.$name"
    rm -f "$portfile"
    (cd "$SCRATCH" && exec env "$@" STANDIN_PORT_FILE="$portfile" DRIVER_PORT=0 "$standin" >"$SCRATCH/standin.$name" 2>&1) &
    local standin_pid=$!
    for _ in $(seq 1 500); do [ -s "$portfile" ] && break; sleep 0.02; done
    [ -s "$portfile" ] || fail "the stand-in driver did not start: $(cat "$SCRATCH/standin.$name")"
    mkdir -p "$HOME/.config/norvik-driver"
    printf '{"driver_binary":"","device_port":"","device_vid":"03EB","device_pid":"6119","device_baud":115200,"driver_host":"127.0.0.1","driver_port":%s,"mcf_mock":false,"driver_mode":"local","wss_url":"","api_key":""}' \
        "$(cat "$portfile")" >"$HOME/.config/norvik-driver/config.json"
    chmod 600 "$HOME/.config/norvik-driver/config.json"
    GUI_DETACHED=1 VEXORA_PANEL_STATS="$stats" "$panel" >"$SCRATCH/panel.$name" 2>&1 &
    local pid=$!
    local window
    window=$(wait_window "Vexora Driver") || fail "the panel's window did not appear"
    # The pointer moves for 6 s, through at least two of the poller's probes.
    for i in $(seq 1 200); do xdotool mousemove --window "$window" $((100 + i * 3)) $((200 + (i % 40) * 5)); sleep 0.03; done
    local hwm requests
    hwm=$(awk '/VmHWM/{printf "%.1f", $2/1024}' "/proc/$pid/status")
    requests=$(grep -c '^GET /health' "$SCRATCH/standin.$name" || true)
    "$build/tests/close-window" "$window" 2>/dev/null || kill "$pid"
    wait "$pid" 2>/dev/null || true
    kill "$standin_pid" 2>/dev/null || true
    wait "$standin_pid" 2>/dev/null || true
    LC_ALL=C printf '%.2f / %.1f ms (%s frames) | %s MiB | %s\n' "$(sed -n 's/^frame_ms_mean=//p' "$stats")" \
        "$(sed -n 's/^frame_ms_max=//p' "$stats")" "$(sed -n 's/^frames=//p' "$stats")" "$hwm" "$requests"
}

echo "| Answer on the driver's port | Frame time while the pointer moves (mean / max) | Peak resident memory | /health requests |"
echo "|---|---|---|---|"
echo "| A driver that answers at once | $(run plain) |"
echo "| /health: 10 MB of nested arrays | $(run nested10 STANDIN_HEALTH_BODY_FILE="$SCRATCH/nested-10mb") |"
echo "| /health: a 10 MB \"version\" string | $(run version10 STANDIN_HEALTH_BODY_FILE="$SCRATCH/version-10mb") |"
echo "| /health: a \"version\" of 64 KiB in all (within the limit) | $(run version64 STANDIN_HEALTH_BODY_FILE="$SCRATCH/version-64kib") |"
echo "| /health: 64 KiB of nested arrays (within the limit) | $(run nested64 STANDIN_HEALTH_BODY_FILE="$SCRATCH/nested-64kib") |"
echo "| Each answer one byte per 100 ms | $(run drip STANDIN_DRIP_MS=100) |"
echo
echo "Machine: $(nproc) cores, $(uname -r), $(date -u +%Y-%m-%d), load average $(cut -d' ' -f1 /proc/loadavg) at the end."
