#!/usr/bin/env bash
# Measures the panel on this machine against a plain GTK 3 window (zenity --info, the reference of a native
# desktop toolkit) and prints one Markdown table for the README. Figures only: nothing here passes or fails.
#
# Start-up is timed from outside, the same way for both programs, by one X11 client (first-paint, see
# gui/tests/bench/first_paint.c): it launches each program itself, finds its window by _NET_WM_PID and reads one
# pixel of it every 2 ms until the program has drawn there. The two programs take turns, one warm-up run each
# and then RUNS measured runs each; every figure is the median of those runs. The warm-up matters for GTK: the
# first GTK program on a display probes OpenGL (Mesa, LLVM: about 150 ms of CPU and 50 MB more) and keeps the
# visual it chose on the root window (GDK_VISUALS) for the GTK programs after it, as on a desktop session.
#   - The panel: pixel (420, 4), in its white top bar, is painted once it is white. The first frame draws the
#     whole window, top bar included; before that the window shows the root window's pixels (it has no
#     background of its own), which first-paint sets to magenta.
#   - zenity: pixel (2, 2), GTK's window background (#f6f5f4 with the default theme) in the corner of the dialog,
#     is painted once it is anything but the root's magenta. Under Xvfb without a window manager GTK maps the
#     dialog undecorated and without a background of its own, then draws the whole dialog at once (background,
#     icon, text and button in one frame), so the corner turns from magenta to the theme's grey.
# At that poll first-paint reads the CPU time of all the program's threads (/proc/PID/task/*/schedstat, first
# field, including threads that have already ended) and counts the distinct *.so files in /proc/PID/maps.
# Peak memory is VmHWM from /proc/PID/status, read SETTLE_MS after the first paint, just before the window is
# asked to close (WM_DELETE_WINDOW).
# PANEL=path measures another build's program (a before-and-after comparison); START_ONLY=1 prints the start-up rows
# alone (first paint, memory, libraries), without the idle, probe, frame, accessibility and hostile-answer figures.
# The panel's cache files (the font atlas) live in the scratch HOME: the warm-up run writes them, the measured runs
# read them, as every start after the first does on a desktop.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build-bench}" && pwd)
panel=${PANEL:-$build/vexora-panel}
standin="$build/tests/standin-driver"
first_paint="$build/tests/first-paint"
RUNS=${RUNS:-9}
SETTLE_MS=${SETTLE_MS:-1000}
IDLE_SECONDS=${IDLE_SECONDS:-30}
source "$top/gui/tests/window/lib.sh"
start_xvfb
use_scratch_home
# No session bus: without an address, libdbus and GLib would start one through X11 autolaunch (dbus-launch).
export DBUS_SESSION_BUS_ADDRESS=disabled:
# Both programs on this Xvfb at scale 1, whatever the desktop the benchmark is started from.
unset WAYLAND_DISPLAY GDK_BACKEND SDL_VIDEODRIVER GDK_SCALE GDK_DPI_SCALE
load=$(cut -d' ' -f1 /proc/loadavg)

median() { sort -n | awk '{a[NR]=$1} END {if (NR%2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }
# The values of KEY in the measured runs (run >= 1) of LABEL in first-paint's output.
values() {
    awk -v label="$1" -v key="$2" '{
        delete f; for (i = 1; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] }
        if (f["label"] == label && f["run"] >= 1) print f[key] }' "$SCRATCH/runs"
}
med() { values "$1" "$2" | median; }
range() { values "$1" "$2" | sort -n | awk 'NR==1{lo=$1} {hi=$1} END {printf "%s–%s", lo, hi}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "n/a"}'; }
close_and_wait() {
    local window=$1 pid=$2
    "$build/tests/close-window" "$window" 2>/dev/null || kill "$pid"
    wait "$pid" 2>/dev/null || true
}

# 1. First paint, alternating the panel and zenity. The panel also writes, when asked, the wall-clock time of
#    the first frame it presented (VEXORA_PANEL_STATS): kept as a cross-check of the outside figure.
"$first_paint" --runs "$RUNS" --warmup 1 --settle-ms "$SETTLE_MS" \
    panel 420 4 white GUI_DETACHED=1 "VEXORA_PANEL_STATS=$SCRATCH/stats.%n" "$panel" -- \
    gtk 2 2 changed zenity --info --text "GTK 3" >"$SCRATCH/runs"
# Never a table of figures that were not measured: every run of both programs must have found and timed its window.
for label in panel gtk; do
    [ "$(values "$label" wall_ms | grep -c .)" -eq "$RUNS" ] || fail "first-paint timed fewer than $RUNS runs of $label"
done
presented=()
while read -r run launch_ns; do
    frame_ns=$(sed -n 's/^first_frame_realtime_ns=//p' "$SCRATCH/stats.$run" 2>/dev/null || true)
    [ -n "$frame_ns" ] && presented+=($(((frame_ns - launch_ns) / 1000000)))
done < <(awk '{ delete f; for (i = 1; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] }
                if (f["label"] == "panel" && f["run"] >= 1) print f["run"], f["launch_realtime_ns"] }' "$SCRATCH/runs")
presented_ms=n/a
[ "${#presented[@]}" -gt 0 ] && presented_ms="$(printf '%s\n' "${presented[@]}" | median) ms"

for label in panel gtk; do
    declare "${label}_cpu=$(med "$label" cpu_ms)" "${label}_wall=$(med "$label" wall_ms)"
    declare "${label}_mapped=$(med "$label" mapped_ms)" "${label}_libs=$(med "$label" libraries)"
    declare "${label}_hwm=$(med "$label" hwm_kb | awk '{printf "%.1f", $1 / 1024}')"
    declare "${label}_cpu_range=$(range "$label" cpu_ms)" "${label}_wall_range=$(range "$label" wall_ms)"
done

if [ -n "${START_ONLY:-}" ]; then
    cat <<TABLE
| Figure | Vexora Panel | GTK 3 window (zenity) | Panel / GTK |
|---|---|---|---|
| CPU time to first paint, all threads (median of $RUNS, range) | ${panel_cpu} ms (${panel_cpu_range}) | ${gtk_cpu} ms (${gtk_cpu_range}) | $(ratio "$panel_cpu" "$gtk_cpu") |
| Wall time from launch to first paint (median of $RUNS, range) | ${panel_wall} ms (${panel_wall_range}) | ${gtk_wall} ms (${gtk_wall_range}) | $(ratio "$panel_wall" "$gtk_wall") |
| Peak memory, VmHWM $((SETTLE_MS / 1000)) s after first paint (median of $RUNS) | ${panel_hwm} MiB | ${gtk_hwm} MiB | $(ratio "$panel_hwm" "$gtk_hwm") |
| Shared libraries mapped at first paint | ${panel_libs} | ${gtk_libs} | $(ratio "$panel_libs" "$gtk_libs") |
TABLE
    echo
    echo "Machine: $(nproc) cores, $(uname -r), $(date -u +%Y-%m-%d), load average $load at the start."
    exit 0
fi

# 2. Idle: the panel's CPU time (all threads) over IDLE_SECONDS with no input and no driver, after 3 s of
#    settling; frames drawn, counted by the panel at exit, less those of a run closed after the settling alone.
"$first_paint" --idle-s "$IDLE_SECONDS" --settle-ms 3000 \
    panel 420 4 white GUI_DETACHED=1 "VEXORA_PANEL_STATS=$SCRATCH/stats.idle" "$panel" >"$SCRATCH/idle"
"$first_paint" --runs 1 --warmup 0 --settle-ms 3000 \
    panel 420 4 white GUI_DETACHED=1 "VEXORA_PANEL_STATS=$SCRATCH/stats.settle" "$panel" >/dev/null
idle_ns=$(sed -n 's/.*idle_cpu_ns=\([0-9]*\).*/\1/p' "$SCRATCH/idle")
[ -n "$idle_ns" ] || fail "no idle figure from first-paint"
idle_cpu_ms=$(awk -v ns="$idle_ns" 'BEGIN {printf "%.1f", ns / 1e6}')
idle_cpu_pct=$(awk -v ns="$idle_ns" -v s="$IDLE_SECONDS" 'BEGIN {printf "%.3f", ns / (s * 1e9) * 100}')
idle_frames=n/a
total_frames=$(sed -n 's/^frames=//p' "$SCRATCH/stats.idle" 2>/dev/null || true)
settle_frames=$(sed -n 's/^frames=//p' "$SCRATCH/stats.settle" 2>/dev/null || true)
[ -n "$total_frames" ] && [ -n "$settle_frames" ] && idle_frames=$((total_frames - settle_frames))

# 2b. Idle the same way with the stand-in driver answering every probe (one pair of requests per 3 s).
start_standin() {
    local delay=$1 portfile="$SCRATCH/port.$1"
    rm -f "$portfile"
    (cd "$SCRATCH" && STANDIN_DELAY_MS="$delay" STANDIN_PORT_FILE="$portfile" DRIVER_PORT=0 exec "$standin" >/dev/null 2>&1) &
    standin_pid=$!
    for _ in $(seq 1 200); do [ -s "$portfile" ] && break; sleep 0.02; done
    mkdir -p "$HOME/.config/norvik-driver"
    printf '{"driver_binary":"","device_port":"","device_vid":"03EB","device_pid":"6119","device_baud":115200,"driver_host":"127.0.0.1","driver_port":%s,"mcf_mock":false,"driver_mode":"local","wss_url":"","api_key":""}' \
        "$(cat "$portfile")" >"$HOME/.config/norvik-driver/config.json"
    chmod 600 "$HOME/.config/norvik-driver/config.json"
}
stop_standin() {
    kill "$standin_pid" 2>/dev/null || true
    wait "$standin_pid" 2>/dev/null || true
    rm -f "$HOME/.config/norvik-driver/config.json"
}
start_standin 0
"$first_paint" --idle-s "$IDLE_SECONDS" --settle-ms 3000 \
    panel 420 4 white GUI_DETACHED=1 "$panel" >"$SCRATCH/idle.driver"
stop_standin
driver_idle_ns=$(sed -n 's/.*idle_cpu_ns=\([0-9]*\).*/\1/p' "$SCRATCH/idle.driver")
[ -n "$driver_idle_ns" ] || fail "no idle figure with a driver from first-paint"
driver_idle_cpu_ms=$(awk -v ns="$driver_idle_ns" 'BEGIN {printf "%.1f", ns / 1e6}')
driver_idle_cpu_pct=$(awk -v ns="$driver_idle_ns" -v s="$IDLE_SECONDS" 'BEGIN {printf "%.3f", ns / (s * 1e9) * 100}')

# 3. Probe times (median of 20).
probe_out=$("$build/tests/probe-bench")
probe_closed=$(echo "$probe_out" | sed -n 's/.*nothing listening: median \([0-9.]*\) ms.*/\1/p')
probe_standin=$(echo "$probe_out" | sed -n 's/.*stand-in driver: *median \([0-9.]*\) ms.*/\1/p')

# 4. Frame time while the pointer moves: with the poller's probe answered at once, and with every probe stalled
#    (the stand-in answers after 3 s: each probe waits out its 800 ms limit off the main thread).
frame_times() {
    local stats="$SCRATCH/stats.frames.$1"
    start_standin "$1"
    GUI_DETACHED=1 VEXORA_PANEL_STATS="$stats" "$panel" &
    local pid=$!
    local window
    window=$(wait_window "Vexora Driver") || fail "the panel's window did not appear"
    for i in $(seq 1 200); do xdotool mousemove --window "$window" $((100 + i * 3)) $((200 + (i % 40) * 5)); sleep 0.03; done
    close_and_wait "$window" "$pid"
    stop_standin
    printf '%.2f %.1f %s\n' "$(sed -n 's/^frame_ms_mean=//p' "$stats")" "$(sed -n 's/^frame_ms_max=//p' "$stats")" \
        "$(sed -n 's/^frames=//p' "$stats")"
}
read -r answered_mean answered_max answered_frames < <(frame_times 0)
read -r stalled_mean stalled_max stalled_frames < <(frame_times 3000)

cat <<TABLE
| Figure | Vexora Panel | GTK 3 window (zenity) | Panel / GTK |
|---|---|---|---|
| CPU time to first paint, all threads (median of $RUNS, range) | ${panel_cpu} ms (${panel_cpu_range}) | ${gtk_cpu} ms (${gtk_cpu_range}) | $(ratio "$panel_cpu" "$gtk_cpu") |
| Wall time from launch to first paint (median of $RUNS, range) | ${panel_wall} ms (${panel_wall_range}) | ${gtk_wall} ms (${gtk_wall_range}) | $(ratio "$panel_wall" "$gtk_wall") |
| Window mapped, from launch (median of $RUNS) | ${panel_mapped} ms | ${gtk_mapped} ms | $(ratio "$panel_mapped" "$gtk_mapped") |
| First frame presented, from launch, by the panel's own clock (median of $RUNS) | ${presented_ms} | | |
| Peak memory, VmHWM $((SETTLE_MS / 1000)) s after first paint (median of $RUNS) | ${panel_hwm} MiB | ${gtk_hwm} MiB | $(ratio "$panel_hwm" "$gtk_hwm") |
| Shared libraries mapped at first paint | ${panel_libs} | ${gtk_libs} | $(ratio "$panel_libs" "$gtk_libs") |
| Idle ${IDLE_SECONDS} s, no driver: CPU time, all threads | ${idle_cpu_ms} ms (${idle_cpu_pct} % of one core) | | |
| Idle ${IDLE_SECONDS} s, no driver: frames drawn | ${idle_frames} | | |
| Idle ${IDLE_SECONDS} s, driver answering: CPU time, all threads | ${driver_idle_cpu_ms} ms (${driver_idle_cpu_pct} % of one core) | | |
| Probe, nothing listening (median of 20) | ${probe_closed} ms | | |
| Probe, stand-in driver (median of 20) | ${probe_standin} ms | | |
| Frame time while the pointer moves, probes answered (mean / max) | ${answered_mean} / ${answered_max} ms (${answered_frames} frames) | | |
| Frame time while the pointer moves, every probe stalled (mean / max) | ${stalled_mean} / ${stalled_max} ms (${stalled_frames} frames) | | |
TABLE
echo
echo "Machine: $(nproc) cores, $(uname -r), $(date -u +%Y-%m-%d), load average $load at the start."

# The accessibility bridge, off and on: a table of its own.
"$(dirname "$0")/bench-a11y.sh" "$build"
# Hostile answers on the driver's port: a table of their own.
echo
"$(dirname "$0")/bench-hostile.sh" "$build"
