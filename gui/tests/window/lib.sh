# Shared by the window tests: a private Xvfb, a scratch HOME, finding the window and its controls, screenshots.
set -euo pipefail
# This folder: the tests' Python tools and stand-ins are found from here.
WINDOW_TOOLS=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# Exits 77 (skipped), naming the tools that are not installed; scripts/setup.sh --test installs them all.
require_tools() {
    local tool missing=()
    for tool in "$@"; do
        command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "SKIP: not installed: ${missing[*]} (scripts/setup.sh --test installs them)" >&2
    exit 77
}
# What every window test uses: the X server, input, window and screenshot tools.
require_tools Xvfb xdotool xwd xwininfo xprop convert

# As root, each window test runs in a network namespace of its own, with only its loopback: the panel, its
# stand-in driver and its servers are alone on 127.0.0.1, so a real driver on this machine's default port (or
# one another run left behind) is never seen. The script starts again inside it; PANEL_PRIVATE_NETWORK says so.
if [ -z "${PANEL_PRIVATE_NETWORK:-}" ] && [ "$(id -u)" = 0 ] && command -v unshare >/dev/null 2>&1 &&
    command -v ip >/dev/null 2>&1 && unshare -n true 2>/dev/null; then
    export PANEL_PRIVATE_NETWORK=1
    exec unshare -n -- bash -c 'ip link set lo up && exec bash "$@"' bash "$0" "$@"
fi

SCRATCH=$(mktemp -d /tmp/vexora-window-XXXXXX)
# How long (seconds) the tests wait for the panel, Xvfb or GTK to react: a sanitizer build on a busy machine may
# take a second or more per frame. A limit only bounds how long a failure takes to show.
PATIENCE=${PATIENCE:-120}
XVFB_PID=""
# KEEP_SCRATCH=DIR keeps a copy of the scratch folder (HOME, logs, the panel's output) there for a look afterwards.
cleanup_window_test() {
    local pids
    [ -n "${KEEP_SCRATCH:-}" ] && cp -a "$SCRATCH" "$KEEP_SCRATCH" 2>/dev/null || true
    pids=$(jobs -p 2>/dev/null || true)
    [ -n "$pids" ] && kill $pids 2>/dev/null || true
    [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null || true
    chmod -R u+rwx "$SCRATCH" 2>/dev/null || true
    rm -rf "$SCRATCH"
}
trap cleanup_window_test EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Starts Xvfb on a free display (screen size and depth as the first argument, else 1280x1024x24) and exports
# DISPLAY. It keeps its resources (xrdb) when its last client leaves: a window test may set them before the panel.
start_xvfb() {
    exec {fd}<> <(:)
    Xvfb -displayfd "$fd" -screen 0 "${1:-1280x1024x24}" -nolisten tcp -noreset >"$SCRATCH/xvfb.log" 2>&1 &
    XVFB_PID=$!
    local display=""
    read -t "$PATIENCE" -u "$fd" display 2>/dev/null || true
    [ -n "$display" ] || fail "Xvfb did not start: $(cat "$SCRATCH/xvfb.log")"
    export DISPLAY=":$display"
}

# A fresh HOME for the panel, with no session bus so GTK uses its own dialog.
use_scratch_home() {
    export HOME="$SCRATCH/home"
    mkdir -p "$HOME"
    unset XDG_CONFIG_HOME DBUS_SESSION_BUS_ADDRESS
    export XDG_RUNTIME_DIR="$SCRATCH/runtime"
    mkdir -p -m 700 "$XDG_RUNTIME_DIR"
    export NO_AT_BRIDGE=1
}

# Waits for a window with this exact name; prints its id.
wait_window() {
    local name=$1 id="" end=$((SECONDS + PATIENCE))
    while [ "$SECONDS" -lt "$end" ]; do
        id=$(xdotool search --onlyvisible --name "^${name}\$" 2>/dev/null | head -1 || true)
        [ -n "$id" ] && { echo "$id"; return 0; }
        sleep 0.1
    done
    return 1
}

# Saves a PNG of the whole screen (or of a window id) to $SHOT_DIR/<name>.png.
screenshot() {
    local name=$1 window=${2:-root}
    mkdir -p "$SHOT_DIR"
    xwd -silent -id "$( [ "$window" = root ] && xwininfo -root | awk '/Window id/{print $4}' || echo "$window")" \
        | convert xwd:- "$SHOT_DIR/$name.png"
}

# The colour of one pixel of a screenshot as "r,g,b".
pixel() {
    convert "$1" -format "%[fx:int(255*p{$2,$3}.r)],%[fx:int(255*p{$2,$3}.g)],%[fx:int(255*p{$2,$3}.b)]" info:
}

# Clicks at window-relative coordinates.
click_at() {
    local window=$1 x=$2 y=$3
    xdotool mousemove --window "$window" "$x" "$y" click 1
}

# Asks the window to close as a window manager would (WM_DELETE_WINDOW).
close_window() {
    "$CLOSE_WINDOW" "$1"
}

# Waits until the window shows its first frame (the top bar's white): a sanitizer build on a busy machine can
# take many seconds to its first frame.
wait_drawn() {
    local window=$1 probe="$SCRATCH/drawn.png" end=$((SECONDS + PATIENCE))
    while [ "$SECONDS" -lt "$end" ]; do
        rm -f "$probe"
        xwd -silent -id "$window" 2>/dev/null | convert xwd:- "$probe" 2>/dev/null || true
        [ -f "$probe" ] && [ "$(pixel "$probe" 420 4)" = "255,255,255" ] && return 0
        sleep 0.2
    done
    fail "the window never drew its first frame within $PATIENCE s"
}

# The height of the top bar's white in a screenshot of the panel: up the column at three quarters of the central
# area's width (no text of the top bar there), from just above the central area's first row.
top_bar_white() {
    local shot=$1 box w h x0 y0 x
    box=$(convert "$shot" -fill black +opaque "rgb(248,248,252)" -trim -format "%w %h %X %Y" info:)
    read -r w h x0 y0 <<<"${box//+/}"
    x=$((x0 + w * 3 / 4))
    convert "$shot" -crop "1x$((y0 + 1))+$x+0" +repage -depth 8 txt:- |
        awk -F'[,:]' -v top="$y0" 'NR > 1 { white[$2] = index($0, "(255,255,255)") > 0 }
            END { y = top - 1; while (y > top - 6 && !white[y]) y--; n = 0
                  while (y >= 0 && white[y]) { n++; y-- }; print n }'
}

# Puts the tests' stand-in systemctl first on PATH, its calls and state in $SCRATCH ("calls", "state").
use_standin_systemctl() {
    mkdir -p "$SCRATCH/bin"
    cp "$WINDOW_TOOLS/../support/standin-systemctl" "$SCRATCH/bin/systemctl"
    export STANDIN_SYSTEMCTL_DIR="$SCRATCH"
    export PATH="$SCRATCH/bin:$PATH"
}

# Driving the panel's window ($window): controls are found by their accessible names, their colours read from
# screenshots.

# Whether something answers on this TCP port of 127.0.0.1.
answers() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Polls a command every 0.2 s until it succeeds; false once the deadline (in seconds) has passed.
wait_until() {
    local seconds=$1
    shift
    local end=$((SECONDS + seconds))
    until "$@"; do
        [ "$SECONDS" -ge "$end" ] && return 1
        sleep 0.2
    done
}

# A screenshot of the panel's window named $SHOT_PREFIX$1; its path is left in $shot.
shoot() {
    screenshot "${SHOT_PREFIX:-}$1" "$window"
    shot="$SHOT_DIR/${SHOT_PREFIX:-}$1.png"
}
is_pixel() { [ "$(pixel "$shot" "$1" "$2")" = "$3" ]; }

click() { click_at "$window" "$1" "$2"; }
# A click on the empty page, right of every widget of the three pages: it clears a hover shade or a hover text.
# (Coordinates: it aims at no control.)
park() { click_at "$window" 700 300; }

# The message bar shows, green (a success): found by its place in the tree, its fill read from a screenshot.
message_ok() {
    local region
    region=$(region_of 0 --in message --limit 0 part 2>/dev/null) && shoot message &&
        [ "$(count_colour "$region" "240,255,245")" -gt 1000 ]
}

# Pixels of exactly this colour ("r,g,b") inside a rectangle (WxH+X+Y) of the last screenshot.
count_colour() {
    convert "$shot" -crop "$1" +repage -depth 8 -format %c histogram:info:- |
        awk -v c="($2)" 'index($0, c) { n += $1 } END { print n + 0 }'
}
# The top edge of every run of this colour down the column x, between y0 and y1, in the last screenshot.
runs_of_colour() {
    local x=$1 y0=$2 y1=$3 colour=$4
    convert "$shot" -crop "1x$((y1 - y0 + 1))+$x+$y0" +repage -depth 8 txt:- |
        awk -v c="($colour)" -v y0="$y0" -F'[,:]' 'NR > 1 {
            here = index($0, c) > 0
            if (here && !before) print $2 + y0
            before = here }'
}

# config.json as the panel writes it: every field at its default, changed by the FIELD=VALUE arguments (a string
# field takes VALUE as it is, a number or a flag as JSON). write_config puts it into the panel's configuration
# directory under $HOME, owner-only like the panel's own.
config_json() {
    /usr/bin/python3 - "$@" <<'PYTHON'
import json, sys
config = {"driver_binary": "", "device_port": "", "device_vid": "03EB", "device_pid": "6119", "device_baud": 115200,
          "driver_host": "127.0.0.1", "driver_port": 38917, "mcf_mock": False, "driver_mode": "local",
          "wss_url": "", "api_key": ""}
for argument in sys.argv[1:]:
    field, _, value = argument.partition("=")
    if field not in config:
        sys.exit(f"config_json: no field {field}")
    config[field] = value if isinstance(config[field], str) else json.loads(value)
print(json.dumps(config, indent=2, ensure_ascii=False))
PYTHON
}
write_config() {
    mkdir -p "$HOME/.config/norvik-driver"
    config_json "$@" >"$HOME/.config/norvik-driver/config.json"
    chmod 600 "$HOME/.config/norvik-driver/config.json"
}

# A port of 127.0.0.1 nothing answers on, printed.
free_port() {
    local port
    for _ in $(seq 1 50); do
        port=$((40000 + RANDOM % 20000))
        answers "$port" || { echo "$port"; return 0; }
    done
    fail "no free port"
}

# A copy of the stand-in driver at the path given ($driver), a name of this run's own so that the process checks
# see no other test's driver. It outlives the panel by design: none is left behind when the test ends.
use_driver_copy() {
    driver=$1
    mkdir -p "$(dirname "$driver")"
    cp "$STANDIN_DRIVER" "$driver"
    trap cleanup_driver_test EXIT
}
# Pids of the running processes of $driver (zombies have no executable link, so they do not count).
driver_pids() {
    local link
    for link in /proc/[0-9]*/exe; do
        [ "$(readlink "$link" 2>/dev/null)" = "$driver" ] && { link=${link#/proc/}; echo "${link%/exe}"; }
    done
    return 0
}
cleanup_driver_test() {
    local pid
    for pid in $(driver_pids); do kill -9 "$pid" 2>/dev/null || true; done
    cleanup_window_test
}

# ---- Controls by name: controls.py reads the panel's accessibility tree (see its usage). The panel publishes it
# once the accessibility bus says IsEnabled, which use_controls sets before the panel starts.
use_controls() {
    use_accessibility_bus
    set_accessibility true
}
controls() { /usr/bin/python3 "$WINDOW_TOOLS/controls.py" "$@"; }
# Clicks the middle of a control: the arguments of controls.py's commands ([--in PART] ROLE NAME).
click_control() {
    local at
    at=$(controls centre "$@") || fail "no control $*"
    click_at "$window" ${at% *} ${at#* }
}
# A rectangle as ImageMagick names a region, WxH+X+Y, grown by the margin given first (pixels): the extents
# controls.py prints for the rest of the arguments ("[--in PART] extents ROLE NAME", "--in message part").
region_of() {
    local margin=$1 x y w h
    shift
    read -r x y w h < <(controls "$@") || return 1
    [ -n "$h" ] || return 1
    echo "$((w + 2 * margin))x$((h + 2 * margin))+$((x - margin))+$((y - margin))"
}
# Whether a control is in a state (checked, selected or focused): the state, then [--in PART] ROLE NAME.
has_state() {
    local state=$1
    shift
    [[ " $(controls states "$@") " == *" $state "* ]]
}
# Clicks a text field and waits until it has the keyboard.
focus_field() {
    click_control "$@"
    wait_until "$PATIENCE" has_state focused "$@" || fail "the field $* did not take the keyboard"
}
# A tab of the top bar, clicked until its page shows. A window can miss a click (its very first one under Xvfb, or
# one sent before its first frame): a tab click changes nothing when repeated, so it is sent again every few
# seconds until the page shows or $PATIENCE runs out.
open_page() {
    local name=$1 end=$((SECONDS + PATIENCE))
    while [ "$SECONDS" -lt "$end" ]; do
        click_control tab "$name"
        controls --limit 5 page "$name" 2>/dev/null && { park; return 0; }
    done
    fail "the page $name did not open"
}
# Whether that page is shown now.
on_page() { controls --limit 0 page "$1" 2>/dev/null; }

# The title of the panel's open-file dialog.
DIALOG_TITLE="Choisir le binaire du driver"
# The dialog's window id, when one is shown.
find_dialog() { xdotool search --onlyvisible --name "^${DIALOG_TITLE}\$" 2>/dev/null | head -1; }
# Whether the dialog ($dialog) is gone, asked of its own window: a search by name walks every window and fails
# outright when one of GTK's popups goes away meanwhile, which would read as gone.
dialog_gone() { ! xwininfo -id "$dialog" 2>/dev/null | grep -q "Map State: IsViewable"; }
# Whether window $1 is stacked above window $2 among the screen's top-level windows (xwininfo lists the topmost
# first; Xvfb has no window manager, so the dialog and the panel are children of the root themselves).
stacked_above() {
    local order
    order=$(xwininfo -root -children | awk '/^ +0x[0-9a-f]+ /{print $1}')
    local upper lower
    upper=$(echo "$order" | grep -nx "$(printf '%#x' "$1")" | cut -d: -f1)
    lower=$(echo "$order" | grep -nx "$(printf '%#x' "$2")" | cut -d: -f1)
    [ -n "$upper" ] && [ -n "$lower" ] && [ "$upper" -lt "$lower" ]
}
# Cancels the open dialog ($dialog) with Escape, sent again until it is gone.
cancel_file_dialog() {
    for attempt in 1 2 3; do
        xdotool windowfocus --sync "$dialog" 2>/dev/null || true
        xdotool key --clearmodifiers Escape
        wait_until 60 dialog_gone && return 0
        screenshot "${SHOT_PREFIX:-}cancel_$attempt"
    done
    fail "the file dialog did not close on Escape (see ${SHOT_PREFIX:-}cancel_*.png)"
}

# Clicks "📂" on the configuration page and waits for GTK's own dialog (no desktop portal on the session bus); its
# window id is left in $dialog. GTK gets a moment to map its widgets before keys arrive.
open_file_dialog() {
    click_control button "Parcourir…"
    dialog=""
    local end=$((SECONDS + PATIENCE))
    while [ "$SECONDS" -lt "$end" ]; do
        dialog=$(find_dialog || true)
        [ -n "$dialog" ] && break
        sleep 0.1
    done
    [ -n "$dialog" ] || fail "the file dialog did not open"
    sleep 1
}

# Waits until a field's text is the one given first (then the arguments of controls.py: [--in PART] ROLE NAME).
wait_field_text() {
    local want=$1
    shift
    field_reads() { [ "$(controls text "$@")" = "$want" ]; }
    wait_until "$PATIENCE" field_reads "$@" || fail "the field $* reads \"$(controls text "$@")\", not \"$want\""
}

# Picks a file in the open dialog ($dialog) by typing its path into the location bar. Keys sent while GTK is still
# busy can be lost or meet its completion: until the dialog closes, the path is typed again, whole (a wrong pick
# shows in what the panel saves). Screenshots of the dialog when it stays: <prefix>dialog_<attempt>.png.
pick_in_file_dialog() {
    local path=$1
    for attempt in 1 2 3; do
        xdotool windowfocus --sync "$dialog" 2>/dev/null || true
        xdotool key --clearmodifiers ctrl+l
        sleep 0.3
        xdotool key --clearmodifiers ctrl+a
        xdotool type --delay 20 "$path"
        sleep 0.3
        xdotool key Return
        wait_until 60 dialog_gone && return 0
        screenshot "${SHOT_PREFIX:-}dialog_$attempt"
    done
    fail "the file dialog did not close (see ${SHOT_PREFIX:-}dialog_*.png)"
}

# French for the panel: fr_FR.UTF-8 compiled from the C library's definitions into $SCRATCH (the machine may not
# have it), for messages and numbers alike.
use_french_locale() {
    require_tools localedef
    mkdir -p "$SCRATCH/locale"
    localedef -i fr_FR -f UTF-8 "$SCRATCH/locale/fr_FR.UTF-8" || fail "cannot make the fr_FR.UTF-8 locale"
    export LOCPATH="$SCRATCH/locale" LANG=fr_FR.UTF-8 LC_NUMERIC=fr_FR.UTF-8
    unset LC_ALL LC_MESSAGES LC_CTYPE LANGUAGE
}

# A private session bus (dbus-daemon), ended with the test's process group; exports DBUS_SESSION_BUS_ADDRESS.
start_session_bus() {
    require_tools dbus-daemon
    dbus-daemon --session --nofork --nopidfile --print-address=3 3>"$SCRATCH/session-bus" >"$SCRATCH/dbus.log" 2>&1 &
    wait_until 60 test -s "$SCRATCH/session-bus" || fail "the session bus did not start"
    DBUS_SESSION_BUS_ADDRESS=$(head -1 "$SCRATCH/session-bus")
    export DBUS_SESSION_BUS_ADDRESS
}

# The dunst notification server on the session bus, with dbus-monitor recording the Notifications calls and their
# answers in $SCRATCH/monitor.log (calls_of lists them, one line each, through notification_calls.py).
# press_action NAME presses a notification's action as a user does, through dunst: its context menu runs a "dmenu"
# that picks the action named NAME, so the ActionInvoked signal is dunst's own.
start_notification_server() {
    require_tools dunst dunstctl dbus-monitor dbus-send
    printf '#!/bin/sh\ngrep -m1 -F "#$(cat %s) ("\n' "'$SCRATCH/pick'" >"$SCRATCH/pick-action"
    chmod +x "$SCRATCH/pick-action"
    printf '[global]\n    dmenu = %s\n' "$SCRATCH/pick-action" >"$SCRATCH/dunstrc"
    dunst -config "$SCRATCH/dunstrc" >"$SCRATCH/dunst.log" 2>&1 &
    wait_until 60 notification_server || fail "dunst did not start: $(cat "$SCRATCH/dunst.log")"
    dbus-monitor --session "type='method_call',interface='org.freedesktop.Notifications'" "type='method_return'" \
        >"$SCRATCH/monitor.log" 2>&1 &
    wait_until 30 test -s "$SCRATCH/monitor.log" || fail "dbus-monitor did not start"
}
# (Asked of the bus, not of dunst: a call to a name nobody holds yet would start another dunst by activation.)
notification_server() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
        string:org.freedesktop.Notifications 2>/dev/null | grep -q 'boolean true'
}
press_action() {
    echo "$1" >"$SCRATCH/pick"
    dunstctl context
}
calls_of() { python3 "$(dirname "$WINDOW_LIB")/notification_calls.py" "$SCRATCH/monitor.log"; }

# A private session bus with the desktop's accessibility bus launcher on it, IsEnabled false, NO_AT_BRIDGE unset.
# The registry daemon is started by the accessibility bus when the first application registers. Exports
# DBUS_SESSION_BUS_ADDRESS; the launcher's pid is left in $A11Y_LAUNCHER.
use_accessibility_bus() {
    require_tools dbus-daemon busctl
    [ -x /usr/libexec/at-spi-bus-launcher ] || {
        echo "SKIP: not installed: at-spi-bus-launcher (Debian package at-spi2-core)" >&2
        exit 77
    }
    /usr/bin/python3 -c 'import pyatspi' 2>/dev/null || {
        echo "SKIP: not installed: pyatspi (Debian package python3-pyatspi)" >&2
        exit 77
    }
    unset NO_AT_BRIDGE
    start_session_bus
    /usr/libexec/at-spi-bus-launcher --launch-immediately >"$SCRATCH/launcher.log" 2>&1 &
    A11Y_LAUNCHER=$!
    wait_until 60 busctl --user --auto-start=no get-property org.a11y.Bus /org/a11y/bus org.a11y.Status IsEnabled \
        >/dev/null 2>&1 || fail "the accessibility bus launcher did not start: $(cat "$SCRATCH/launcher.log")"
    set_accessibility false
}
# Sets org.a11y.Status IsEnabled (true or false), as a desktop does when an assistive technology starts or ends.
set_accessibility() {
    busctl --user set-property org.a11y.Bus /org/a11y/bus org.a11y.Status IsEnabled b "$1"
}

# sway on its X11 back-end with $1 outputs and the configuration read from standard input. sway refuses to run as
# root: it runs as nobody, with a runtime folder of its own ($sway_runtime, which the panel uses too). The test is
# skipped where nobody cannot run programs (a root folder of mode 0700, as in some chroots, keeps every other user
# from even loading the C library).
start_sway() {
    if ! setpriv --reuid=nobody --regid=nogroup --clear-groups true 2>/dev/null; then
        echo "SKIP: the user nobody cannot run programs here (/ has mode $(stat -c %a /))" >&2
        exit 77
    fi
    sway_runtime="$SCRATCH/sway-runtime"
    chmod o+x "$SCRATCH" # nobody passes through to its own folder and the configuration
    mkdir -p -m 700 "$sway_runtime"
    chown nobody: "$sway_runtime"
    cat >"$SCRATCH/sway.conf"
    chmod 644 "$SCRATCH/sway.conf"
    HOME="$sway_runtime" XDG_RUNTIME_DIR="$sway_runtime" WLR_BACKENDS=x11 WLR_RENDERER=pixman WLR_X11_OUTPUTS="$1" \
        setpriv --reuid=nobody --regid=nogroup --clear-groups sway -c "$SCRATCH/sway.conf" >"$SCRATCH/sway.log" 2>&1 &
}
