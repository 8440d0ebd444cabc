#!/usr/bin/env bash
# What the window waits for: slow parts of the system must never hold its frames. Printed, for one build of the
# program (PANEL=path measures another, an older one say):
#   1. the longest frame while the user service's stop takes 20 s (■  Arrêter on the dashboard, the service
#      active): a stand-in systemctl that returns at once with --no-block, as systemd does, and otherwise waits
#      20 s, as systemd does until the unit has stopped;
#   2. the first frame, from launch, with a systemctl that answers only after 40 s, and without the service;
#   3. a refresh against a host name whose DNS server never answers (needs root: a private mount namespace
#      puts a resolv.conf naming a silent local server in place): the longest frame and how long the probe took.
# Figures only: nothing here passes or fails.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build-bench}" && pwd)
panel=${PANEL:-$build/vexora-panel}
if [ "${2:-}" != --in-namespace ] && [ "$(id -u)" = 0 ] && unshare -m true 2>/dev/null; then
    exec unshare -m bash "$0" "$build" --in-namespace
fi
source "$top/gui/tests/window/lib.sh"
start_xvfb
use_scratch_home
use_controls

# The stand-in systemctl: every call recorded; "show" answers after $SCRATCH/show-delay seconds; "stop" and
# "start" return at once with --no-block, else after $SCRATCH/job-seconds.
mkdir -p "$SCRATCH/bin"
cat >"$SCRATCH/bin/systemctl" <<EOF
#!/bin/sh
printf '%s\n' "\$*" >>"$SCRATCH/calls"
case "\$2" in
show | is-active)
    sleep "\$(cat "$SCRATCH/show-delay" 2>/dev/null || echo 0)"
    [ "\$2" = show ] && echo ActiveState=active || echo active ;;
stop | start)
    case " \$* " in *" --no-block "*) ;; *) sleep "\$(cat "$SCRATCH/job-seconds")" ;; esac ;;
esac
exit 0
EOF
chmod +x "$SCRATCH/bin/systemctl"
export PATH="$SCRATCH/bin:$PATH"
unit="$HOME/.config/systemd/user/vexora-driver.service"
mkdir -p "$(dirname "$unit")" "$HOME/.config/norvik-driver"

run_panel() { # the stats file; the panel runs in the background, its window in $window
    GUI_DETACHED=1 VEXORA_PANEL_STATS="$1" "$panel" >"$SCRATCH/panel.out" 2>&1 &
    pid=$!
    window=$(wait_window "Vexora Driver") || fail "the panel's window did not appear"
}
end_panel() {
    "$build/tests/close-window" "$window" 2>/dev/null || kill "$pid"
    wait "$pid" 2>/dev/null || true
}
stat_of() { sed -n "s/^$1=//p" "$2"; }
first_frame_ms() { # from launch (nanoseconds since the epoch) to the first frame presented
    awk -v start="$1" -v shown="$(stat_of first_frame_realtime_ns "$2")" 'BEGIN {printf "%.0f", (shown - start) / 1e6}'
}

# 1. A 20-s service stop.
echo "[Unit]" >"$unit"
echo 20 >"$SCRATCH/job-seconds"
echo 0 >"$SCRATCH/show-delay"
run_panel "$SCRATCH/stats.stop"
wait_until 60 controls --limit 0 centre button Arrêter >/dev/null || fail "no stop button"
started=$SECONDS
click_control button Arrêter
wait_until 60 grep -q -- '--user stop' "$SCRATCH/calls" || fail "the stop never reached systemctl"
for i in $(seq 1 60); do xdotool mousemove --window "$window" $((100 + i * 5)) 300; sleep 0.05; done
end_panel
stop_max=$(stat_of frame_ms_max "$SCRATCH/stats.stop")
stop_call=$(grep -- '--user stop' "$SCRATCH/calls" | head -1)

# 2. First frame with a 40-s systemctl, and without the service.
echo 40 >"$SCRATCH/show-delay"
launch=$(date +%s%N)
run_panel "$SCRATCH/stats.slow"
wait_drawn "$window"
end_panel
slow_first=$(first_frame_ms "$launch" "$SCRATCH/stats.slow")
rm -f "$unit"
launch=$(date +%s%N)
run_panel "$SCRATCH/stats.none"
wait_drawn "$window"
end_panel
none_first=$(first_frame_ms "$launch" "$SCRATCH/stats.none")

# 3. A refresh against a DNS server that never answers.
dns="not measured (needs root and unshare -m)"
if [ "${2:-}" = --in-namespace ]; then
    python3 -c 'import socket,time; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.9", 53)); time.sleep(3600)' &
    silent=$!
    wait_until 30 sh -c "ss -uln | grep -q '127.0.0.9:53 '" || fail "the silent DNS server did not start"
    printf 'nameserver 127.0.0.9\noptions timeout:5 attempts:2\n' >"$SCRATCH/resolv.conf"
    mount --bind "$SCRATCH/resolv.conf" /etc/resolv.conf
    printf '{"driver_binary":"","device_port":"","device_vid":"03EB","device_pid":"6119","device_baud":115200,"driver_host":"driver.shop.test","driver_port":38917,"mcf_mock":false,"driver_mode":"local","wss_url":"","api_key":""}' \
        >"$HOME/.config/norvik-driver/config.json"
    run_panel "$SCRATCH/stats.dns"
    wait_until 60 controls --limit 0 centre button Actualiser >/dev/null || fail "no refresh button"
    click_control button Actualiser
    for i in $(seq 1 40); do xdotool mousemove --window "$window" $((100 + i * 5)) 300; sleep 0.05; done
    end_panel
    probe_ms=$(cd "$build" && timeout 60 ./tests/probe-bench --host driver.shop.test 2>/dev/null |
        sed -n 's/.*median \([0-9.]*\) ms.*/\1/p' || true)
    kill "$silent" 2>/dev/null || true
    dns="longest frame $(stat_of frame_ms_max "$SCRATCH/stats.dns") ms; the probe itself ${probe_ms:-?} ms"
fi

cat <<TABLE
| Wait | $panel |
|---|---|
| Longest frame, ■  Arrêter while the service's stop takes 20 s ($stop_call) | ${stop_max} ms |
| First frame from launch, systemctl answering after 40 s | ${slow_first} ms |
| First frame from launch, no service installed | ${none_first} ms |
| 🔄 Actualiser, DNS server that never answers | ${dns} |
TABLE
