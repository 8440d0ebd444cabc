#!/usr/bin/env bash
# Starts the panel again and again with no session bus named (DBUS_SESSION_BUS_ADDRESS unset, no user bus socket),
# as the window tests run it, and counts the starts that never show a first frame. Prints the counts and the time
# from launch to the first frame.
# Usage: scripts/startup-loop.sh [BUILD_DIR (default build-test)] [STARTS (default 1000)] [PATIENCE_S (default 60)]
# JOBS=N (default 1) runs N starts at a time, each with a HOME of its own; the times then include the wait for
# the other starts' CPU.
set -euo pipefail

build=${1:-build-test}
starts=${2:-1000}
patience=${3:-60}
panel="$build/vexora-panel"
[ -x "$panel" ] || { echo "startup-loop: $panel is missing (build it first)" >&2; exit 2; }
for tool in Xvfb; do
    command -v "$tool" >/dev/null || { echo "startup-loop: $tool is missing (make test installs it)" >&2; exit 2; }
done

scratch=$(mktemp -d /tmp/vexora-startup-XXXXXX)
xvfb_pid=""
cleanup() {
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
    rm -rf "$scratch"
}
trap cleanup EXIT

exec {fd}<> <(:)
Xvfb -displayfd "$fd" -screen 0 1280x1024x24 -nolisten tcp >"$scratch/xvfb.log" 2>&1 &
xvfb_pid=$!
display=""
read -t 60 -u "$fd" display || true
[ -n "$display" ] || { echo "startup-loop: Xvfb did not start" >&2; exit 1; }

export DISPLAY=":$display" NO_AT_BRIDGE=1 GUI_DETACHED=1
unset DBUS_SESSION_BUS_ADDRESS XDG_CONFIG_HOME WAYLAND_DISPLAY

jobs=${JOBS:-1}
now_ns() { date +%s%N; }
times="$scratch/times"
hangs_file="$scratch/hangs"
ended_file="$scratch/ended"
: >"$times"
: >"$hangs_file"
: >"$ended_file"
# One start: the time to its first frame; or an end before it (with its status and output); or a hang (no first
# frame within the patience) with its processes and output.
one_start() {
    local i=$1 dir="$scratch/start$1" launched pid end first
    mkdir -p "$dir/home" && mkdir -p -m 700 "$dir/runtime"
    launched=$(now_ns)
    HOME="$dir/home" XDG_RUNTIME_DIR="$dir/runtime" VEXORA_PANEL_STATS="$dir/stats" "$panel" >"$dir/out" 2>&1 &
    pid=$!
    end=$((SECONDS + patience))
    while ! grep -q first_frame_realtime_ns "$dir/stats" 2>/dev/null && [ "$SECONDS" -lt "$end" ] &&
        kill -0 "$pid" 2>/dev/null; do
        sleep 0.02
    done
    if grep -q first_frame_realtime_ns "$dir/stats" 2>/dev/null; then
        first=$(sed -n 's/^first_frame_realtime_ns=//p' "$dir/stats")
        echo $(((first - launched) / 1000000)) >>"$times"
        kill -TERM "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    elif ! kill -0 "$pid" 2>/dev/null; then
        local status=0
        wait "$pid" || status=$?
        echo "$i" >>"$ended_file"
        {
            echo "start $i: ended with status $status before its first frame; its output:"
            cat "$dir/out"
        } >&2
    else
        echo "$i" >>"$hangs_file"
        {
            echo "start $i: no first frame within ${patience} s; processes:"
            ps -o pid,stat,wchan:20,args --ppid "$pid" -p "$pid" || true
            echo "its output:"
            cat "$dir/out"
        } >&2
        pkill -9 -P "$pid" 2>/dev/null || true
        kill -9 "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    fi
    rm -rf "$dir"
}
running=()
for ((i = 1; i <= starts; i++)); do
    while [ "${#running[@]}" -ge "$jobs" ]; do
        wait -n "${running[@]}" || true
        alive=()
        for pid in "${running[@]}"; do kill -0 "$pid" 2>/dev/null && alive+=("$pid"); done
        running=("${alive[@]}")
    done
    one_start "$i" &
    running+=($!)
done
[ "${#running[@]}" -eq 0 ] || wait "${running[@]}" || true
# A bus launcher that a start left behind outlives the panel.
leftover=$(pgrep -c -f "dbus-launch --autolaunch" || true)
hangs=$(wc -l <"$hangs_file")
ended=$(wc -l <"$ended_file")

shown=$(wc -l <"$times")
echo "starts: $starts"
echo "no first frame (hung): $hangs"
echo "ended before the first frame: $ended"
echo "dbus-launch left running: ${leftover:-0}"
if [ "$shown" -gt 0 ]; then
    sort -n "$times" | awk '{ v[NR] = $1; s += $1 } END {
        p95 = int(NR * 0.95 + 0.5); if (p95 < 1) p95 = 1
        printf "launch to first frame (ms): mean %.0f, median %d, 95th %d, max %d\n", s / NR, v[int((NR + 1) / 2)], v[p95], v[NR] }'
fi
