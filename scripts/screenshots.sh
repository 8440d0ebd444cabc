#!/usr/bin/env bash
# Makes the README's pictures from the real program under Xvfb:
#   docs/settings-cloud.png  the configuration page in cloud mode, with an address and a masked key;
#   docs/service.png         the user service installed and stopped;
#   docs/dashboard.png       the stand-in driver running: "● En cours", its version and the device card;
#   docs/journal.png         the same driver killed behind the panel's back: the red message, and the dashboard's
#                            "Journal du driver" card with how it ended and the last lines of driver.log.
# Usage: scripts/screenshots.sh <build dir>, a build with PANEL_TESTS=ON that holds vexora-panel,
# tests/standin-driver and tests/close-window.
#
# The pictures show a user's own paths: where the system allows a private mount namespace, a scratch /home
# holds the user "ana", so the footer reads /home/ana/.config/norvik-driver whatever the machine. No systemd
# user instance is needed: a stand-in systemctl first on PATH answers for the service manager.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
script="$top/scripts/$(basename "$0")"

if [ -z "${VEXORA_SHOTS_OUT:-}" ]; then
    build=$(cd "${1:?usage: scripts/screenshots.sh <build dir>}" && pwd)
    for program in vexora-panel libvexora-panel-a11y.so tests/standin-driver tests/close-window; do
        [ -x "$build/$program" ] || { echo "screenshots: $build/$program is missing (build with PANEL_TESTS=ON)" >&2; exit 1; }
    done
    out=$(mktemp -d /tmp/vexora-shots-XXXXXX)
    trap 'rm -rf "$out"' EXIT
    export VEXORA_SHOTS_OUT="$out" VEXORA_SHOTS_BUILD="$build"
    # A private mount namespace: as root directly, else as a user namespace's root. Without one, the pictures
    # show the scratch folder's paths.
    export VEXORA_SHOTS_OUTER_NS
    VEXORA_SHOTS_OUTER_NS=$(readlink /proc/self/ns/mnt)
    status=0
    if [ "$(id -u)" = 0 ] && unshare --mount true 2>/dev/null; then
        VEXORA_SHOTS_HOME=/home/ana unshare --mount bash "$script" || status=$?
    elif unshare --user --map-root-user --mount true 2>/dev/null; then
        VEXORA_SHOTS_HOME=/home/ana unshare --user --map-root-user --mount bash "$script" || status=$?
    else
        echo "screenshots: no private mount namespace here; the pictures show scratch paths" >&2
        VEXORA_SHOTS_HOME="" bash "$script" || status=$?
    fi
    if [ "$status" != 0 ]; then
        if [ -f "$out/failed.png" ]; then
            cp "$out/failed.png" "$build/screenshots-failed.png"
            echo "screenshots: the window as last seen: $build/screenshots-failed.png" >&2
        fi
        exit "$status"
    fi
    mkdir -p "$top/docs"
    for name in settings-cloud service dashboard journal; do
        [ -s "$out/$name.png" ] || { echo "screenshots: $name.png was not made" >&2; exit 1; }
        cp "$out/$name.png" "$top/docs/$name.png"
        echo "docs/$name.png"
    done
    exit 0
fi

# ---- The pictures themselves (in the namespace, when there is one).
build=$VEXORA_SHOTS_BUILD
out=$VEXORA_SHOTS_OUT
source "$top/gui/tests/window/lib.sh"
[ -d "$SCRATCH" ] || exit 1
SHOT_DIR="$SCRATCH/shots"
CLOSE_WINDOW="$SCRATCH/close-window"
# Copied before /home is covered: the build may live there.
cp "$build/vexora-panel" "$SCRATCH/vexora-panel"
cp "$build/libvexora-panel-a11y.so" "$SCRATCH/" # the accessibility module, found beside the program
cp "$build/tests/standin-driver" "$SCRATCH/standin-driver"
cp "$build/tests/close-window" "$CLOSE_WINDOW"
start_xvfb
use_scratch_home
# /home is covered only inside a mount namespace of our own, never in the machine's.
if [ -n "${VEXORA_SHOTS_HOME:-}" ] && [ "$(readlink /proc/self/ns/mnt)" != "$VEXORA_SHOTS_OUTER_NS" ] &&
    mount -t tmpfs -o mode=755 tmpfs /home 2>/dev/null; then
    export HOME=$VEXORA_SHOTS_HOME
    mkdir -p "$HOME"
fi
# Controls are clicked where the panel's accessibility tree says they are.
use_controls

panel=""
shot=""
# The driver outlives the panel by design: end the panel's children first, then the panel and Xvfb.
stop_everything() {
    local status=$? pid
    if [ -n "$panel" ]; then
        for pid in $(pgrep -P "$panel" || true); do kill "$pid" 2>/dev/null || true; done
    fi
    [ "$status" != 0 ] && [ -n "$shot" ] && [ -f "$shot" ] && cp "$shot" "$out/failed.png"
    cleanup_window_test
}
trap stop_everything EXIT

# The driver where a user would put it.
driver="$HOME/vexora/vexora-driver"
mkdir -p "$(dirname "$driver")"
cp "$SCRATCH/standin-driver" "$driver"

bin="$SCRATCH/bin"
mkdir -p "$bin"
cat >"$bin/systemctl" <<EOF
#!/bin/sh
d='$SCRATCH'
EOF
cat >>"$bin/systemctl" <<'EOF'
case "$2" in
start) echo active >"$d/state" ;;
stop) echo inactive >"$d/state" ;;
is-active)
    state=$(cat "$d/state" 2>/dev/null || echo inactive)
    echo "$state"
    [ "$state" = active ] || exit 3 ;;
esac
exit 0
EOF
chmod +x "$bin/systemctl"
export PATH="$bin:$PATH"

# The driver's default port when it is free, so the address line reads as a user's would.
port=38917
while answers "$port"; do port=$((40000 + RANDOM % 20000)); done

config="$HOME/.config/norvik-driver"
write_config driver_binary="$driver" device_port=/dev/ttyUSB0 driver_port="$port" driver_mode=cloud \
    wss_url=wss://cloud.example.com/mcf/ws api_key=org_key4f1c9a7e2b60
chmod 600 "$config/config.json"

"$SCRATCH/vexora-panel" >"$SCRATCH/panel.out" 2>&1 &
panel=$!
window=$(wait_window "Vexora Driver") || fail "no window"
wait_drawn "$window"

# The picture once two screenshots a moment apart agree: no frame is still settling.
take() {
    local name=$1
    for _ in $(seq 1 50); do
        sleep 0.5
        screenshot "$name.a" "$window"
        sleep 0.5
        screenshot "$name.b" "$window"
        if [ "$(compare -metric AE "$SHOT_DIR/$name.a.png" "$SHOT_DIR/$name.b.png" null: 2>&1 || true)" = 0 ]; then
            # Without the creation and modification dates: the same pixels make the same file.
            convert "$SHOT_DIR/$name.b.png" -strip "$out/$name.png"
            return 0
        fi
    done
    fail "$name: the window never settled"
}

# 1. The configuration page in cloud mode (the URL and key fields show).
open_page "Paramètres"
controls --in page extents text "URL WSS" >/dev/null && controls --in page extents password "Clé API" >/dev/null ||
    fail "the cloud fields are not shown"
take settings-cloud

# 2. The service installed, and so stopped: remove and start buttons, an amber badge, the message of the install.
open_page "Service"
click_control --in page button "Installer le service"
park
installed() { on_page "Service" && controls --in page --limit 0 extents label "Arrêté" >/dev/null 2>&1 && message_ok; }
wait_until 60 installed || fail "the service was not installed"
take service

# 3. The dashboard with the driver running: started with "▶  Démarrer"; the top bar and the cards follow the
# next probe.
open_page "Tableau de bord"
click_control --in page button "Démarrer"
park
# Running, version shown: the top bar and the driver card read "En cours", the card shows the version.
running() {
    controls --in top --limit 0 extents label "En cours" >/dev/null 2>&1 &&
        controls --in page --limit 0 extents label "v1.4.2" >/dev/null 2>&1 && message_ok
}
wait_until 60 running || fail "the driver is not shown running"
take dashboard

# 4. The driver killed behind the panel's back: the next frame says how it ended. The window is made taller so
# that the whole journal card shows, and moved to the corner so that all of it is on the screen.
for pid in $(pgrep -P "$panel" || true); do kill -9 "$pid"; done
xdotool windowmove --sync "$window" 0 0
xdotool windowsize --sync "$window" 840 860
# The message bar, red (an error).
ended() {
    local region
    region=$(region_of 0 --in message --limit 0 part 2>/dev/null) && shoot page &&
        [ "$(count_colour "$region" "255,243,243")" -gt 1000 ]
}
wait_until 60 ended || fail "the driver's end is not shown"
take journal
