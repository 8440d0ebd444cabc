#!/usr/bin/env bash
# Measures the panel on this machine and prints one table: first frame, peak memory, idle cost, probe times
# and frame times, with a plain GTK 3 window (zenity) as the reference of a native desktop toolkit.
# Figures only: nothing here passes or fails.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build-bench}" && pwd)
panel="$build/vexora-panel"
standin="$build/tests/standin-driver"
SHOT_DIR="$build/bench-shots"
IDLE_SECONDS=${IDLE_SECONDS:-30}
source "$top/gui/tests/window/lib.sh"
start_xvfb
use_scratch_home

now_ns() { date +%s%N; }
median() { sort -n | awk '{a[NR]=$1} END {if (NR%2) print a[(NR+1)/2]; else printf "%.1f\n", (a[NR/2]+a[NR/2+1])/2}'; }
hwm_kb() { awk '/VmHWM/{print $2}' "/proc/$1/status"; }
cpu_ticks() { awk '{print $14+$15}' "/proc/$1/stat"; }
close_and_wait() {
    local window=$1 pid=$2
    "$build/tests/close-window" "$window" 2>/dev/null || kill "$pid"
    wait "$pid" 2>/dev/null || true
}
# Milliseconds from launch until a window with this name is mapped, polled every 5 ms.
wait_visible_ms() {
    local start=$1 name=$2
    for _ in $(seq 1 2000); do
        if xdotool search --onlyvisible --name "^$name\$" >/dev/null 2>&1; then
            echo $(( ($(now_ns) - start) / 1000000 ))
            return
        fi
        sleep 0.005
    done
    echo "never"
}

# 1. First frame (in the program: the first frame presented) and window mapped, median of 5; peak memory.
first=() mapped=() hwm=()
for run in 1 2 3 4 5; do
    stats="$SCRATCH/stats.$run"
    start=$(now_ns)
    GUI_DETACHED=1 VEXORA_PANEL_STATS="$stats" "$panel" &
    pid=$!
    mapped+=("$(wait_visible_ms "$start" "Vexora Driver")")
    for _ in $(seq 1 400); do [ -s "$stats" ] && break; sleep 0.01; done
    first+=($(( ($(sed -n 's/first_frame_realtime_ns=//p' "$stats") - start) / 1000000 )))
    sleep 2
    hwm+=("$(hwm_kb "$pid")")
    close_and_wait "$(xdotool search --onlyvisible --name '^Vexora Driver$' | head -1)" "$pid"
done
first_ms=$(printf '%s\n' "${first[@]}" | median)
mapped_ms=$(printf '%s\n' "${mapped[@]}" | median)
hwm_mb=$(printf '%s\n' "${hwm[@]}" | sort -n | tail -1 | awk '{printf "%.1f", $1/1024}')

# 2. Idle: CPU time and frames over IDLE_SECONDS with no input (the driver is not running). Frames are counted
#    at exit: a run closed after the 3-second settling gives the count to subtract.
idle_run() {
    local seconds=$1 stats="$SCRATCH/stats.idle.$1"
    GUI_DETACHED=1 VEXORA_PANEL_STATS="$stats" "$panel" &
    local pid=$!
    local window
    window=$(wait_window "Vexora Driver")
    sleep 3
    local ticks0
    ticks0=$(cpu_ticks "$pid")
    sleep "$seconds"
    local ticks1
    ticks1=$(cpu_ticks "$pid")
    close_and_wait "$window" "$pid"
    echo "$((ticks1 - ticks0)) $(sed -n 's/^frames=//p' "$stats")"
}
read -r _ settle_frames < <(idle_run 0)
read -r idle_ticks total_frames < <(idle_run "$IDLE_SECONDS")
hz=$(getconf CLK_TCK)
idle_cpu_ms=$(( idle_ticks * 1000 / hz ))
idle_frames=$(( total_frames - settle_frames ))
idle_cpu_pct=$(awk -v ms="$idle_cpu_ms" -v s="$IDLE_SECONDS" 'BEGIN {printf "%.3f", ms / (s * 10)}')

# 3. Probe times (median of 20).
probe_out=$("$build/tests/probe-bench")
probe_closed=$(echo "$probe_out" | sed -n 's/.*nothing listening: median \([0-9.]*\) ms.*/\1/p')
probe_standin=$(echo "$probe_out" | sed -n 's/.*stand-in driver: *median \([0-9.]*\) ms.*/\1/p')

# 4. Frame time while the pointer moves: with the poller's probe answered at once, and with every probe stalled
#    (the stand-in answers after 3 s: each probe waits out its 800 ms limit off the main thread).
frame_times() {
    local delay=$1 stats="$SCRATCH/stats.frames.$1" portfile="$SCRATCH/port.$1"
    rm -f "$portfile"
    (cd "$SCRATCH" && STANDIN_DELAY_MS="$delay" STANDIN_PORT_FILE="$portfile" DRIVER_PORT=0 exec "$standin" >/dev/null 2>&1) &
    local standin_pid=$!
    for _ in $(seq 1 200); do [ -s "$portfile" ] && break; sleep 0.02; done
    mkdir -p "$HOME/.config/norvik-driver"
    printf '{"driver_binary":"","device_port":"","device_vid":"03EB","device_pid":"6119","device_baud":115200,"driver_host":"127.0.0.1","driver_port":%s,"mcf_mock":false,"driver_mode":"local","wss_url":"","api_key":""}' \
        "$(cat "$portfile")" >"$HOME/.config/norvik-driver/config.json"
    GUI_DETACHED=1 VEXORA_PANEL_STATS="$stats" "$panel" &
    local pid=$!
    local window
    window=$(wait_window "Vexora Driver")
    for i in $(seq 1 200); do xdotool mousemove --window "$window" $((100 + i * 3)) $((200 + (i % 40) * 5)); sleep 0.03; done
    close_and_wait "$window" "$pid"
    kill "$standin_pid" 2>/dev/null || true
    wait "$standin_pid" 2>/dev/null || true
    echo "$(sed -n 's/^frame_ms_mean=//p' "$stats") $(sed -n 's/^frame_ms_max=//p' "$stats") $(sed -n 's/^frames=//p' "$stats")"
}
read -r answered_mean answered_max answered_frames < <(frame_times 0)
read -r stalled_mean stalled_max stalled_frames < <(frame_times 3000)

# 5. The reference: a plain GTK 3 window (zenity), mapped time (median of 5) and peak memory.
zmapped=() zhwm=()
for run in 1 2 3 4 5; do
    start=$(now_ns)
    zenity --info --title "Reference GTK" --text "GTK 3" 2>/dev/null &
    zpid=$!
    zmapped+=("$(wait_visible_ms "$start" "Reference GTK")")
    sleep 2
    zhwm+=("$(hwm_kb "$zpid")")
    kill "$zpid" 2>/dev/null || true
    wait "$zpid" 2>/dev/null || true
done
zmapped_ms=$(printf '%s\n' "${zmapped[@]}" | median)
zhwm_mb=$(printf '%s\n' "${zhwm[@]}" | sort -n | tail -1 | awk '{printf "%.1f", $1/1024}')
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "n/a"}'; }

cat <<TABLE
| Figure | Vexora Panel | GTK 3 window (zenity) | Ratio |
|---|---|---|---|
| First frame presented, from launch (median of 5) | ${first_ms} ms | | |
| Window mapped, from launch (median of 5) | ${mapped_ms} ms | ${zmapped_ms} ms | $(ratio "$mapped_ms" "$zmapped_ms") |
| Peak resident memory | ${hwm_mb} MB | ${zhwm_mb} MB | $(ratio "$hwm_mb" "$zhwm_mb") |
| Idle ${IDLE_SECONDS} s: CPU time | ${idle_cpu_ms} ms (${idle_cpu_pct} % of one core) | | |
| Idle ${IDLE_SECONDS} s: frames drawn | ${idle_frames} | | |
| Probe, nothing listening (median of 20) | ${probe_closed} ms | | |
| Probe, stand-in driver (median of 20) | ${probe_standin} ms | | |
| Frame time while the pointer moves, probes answered (mean / max) | ${answered_mean} / ${answered_max} ms (${answered_frames} frames) | | |
| Frame time while the pointer moves, every probe stalled (mean / max) | ${stalled_mean} / ${stalled_max} ms (${stalled_frames} frames) | | |
TABLE
echo "machine: $(nproc) cores, $(uname -r), $(date -u +%Y-%m-%d)"
