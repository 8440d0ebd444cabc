# Shared by the window tests: a private Xvfb, a scratch HOME, finding the window, screenshots.
set -euo pipefail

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

# Puts the tests' stand-in systemctl first on PATH, its calls and state in $SCRATCH ("calls", "state").
use_standin_systemctl() {
    mkdir -p "$SCRATCH/bin"
    cp "$(dirname "$WINDOW_LIB")/../support/standin-systemctl" "$SCRATCH/bin/systemctl"
    export STANDIN_SYSTEMCTL_DIR="$SCRATCH"
    export PATH="$SCRATCH/bin:$PATH"
}

# Driving the panel's window ($window); its pages are recognised by pixels of screenshots.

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
park() { click_at "$window" 700 300; }

# A tab of the top bar (y 15), clicked until its page shows (the condition after the name). A window can miss a
# click (its very first one under Xvfb, or one sent before its first frame): a tab click changes nothing when
# repeated, so it is sent again every few seconds until the page shows or $PATIENCE runs out.
open_tab() {
    local x=$1 name=$2 end=$((SECONDS + PATIENCE))
    shift 2
    while [ "$SECONDS" -lt "$end" ]; do
        click "$x" 15
        wait_until 3 "$@" && { park; return 0; }
    done
    fail "the $name page did not open"
}
# The configuration page's program card is white at (760, 104), the service page's state box at (700, 130).
on_settings() { shoot page && is_pixel 760 104 "255,255,255"; }
on_service() { shoot page && is_pixel 700 130 "255,255,255" && ! is_pixel 760 104 "255,255,255"; }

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

# Clicks "📂" on the configuration page and waits for GTK's own dialog (no session bus here); its window id is
# left in $dialog. GTK gets a moment to map its widgets before keys arrive.
open_file_dialog() {
    click_at "$window" 722 104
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

# The look of the configuration page's path field in a screenshot, as a signature. The panel takes no input until
# it is back from the dialog: a click is sent once the field looks different from before the dialog.
path_field_look() { convert "$1" -crop 540x14+152+97 +repage -format %# info:; }
wait_path_field_changed() {
    local before=$1
    field_changed() { screenshot picked "$window" && [ "$(path_field_look "$SHOT_DIR/picked.png")" != "$before" ]; }
    wait_until "$PATIENCE" field_changed || fail "the picked path does not show in the field"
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
    mkdir -p "$SCRATCH/locale"
    localedef -i fr_FR -f UTF-8 "$SCRATCH/locale/fr_FR.UTF-8" || fail "cannot make the fr_FR.UTF-8 locale"
    export LOCPATH="$SCRATCH/locale" LANG=fr_FR.UTF-8 LC_NUMERIC=fr_FR.UTF-8
    unset LC_ALL LC_MESSAGES LC_CTYPE LANGUAGE
}

# A private session bus with the desktop's accessibility bus launcher on it, IsEnabled false, NO_AT_BRIDGE unset.
# The registry daemon is started by the accessibility bus when the first application registers. Exports
# DBUS_SESSION_BUS_ADDRESS; the launcher's pid is left in $A11Y_LAUNCHER.
use_accessibility_bus() {
    unset NO_AT_BRIDGE
    dbus-daemon --session --nofork --nopidfile --print-address=3 3>"$SCRATCH/session-bus" >"$SCRATCH/dbus.log" 2>&1 &
    wait_until 60 test -s "$SCRATCH/session-bus" || fail "the session bus did not start"
    DBUS_SESSION_BUS_ADDRESS=$(head -1 "$SCRATCH/session-bus")
    export DBUS_SESSION_BUS_ADDRESS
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
