#!/usr/bin/env bash
# The user service under a real systemd user instance: the unit the panel installs makes systemd read exactly the
# panel's .env, in a configuration directory whose name holds glob characters and "%" beside a decoy folder that
# the name read as a pattern would match, and the driver receives every value exactly as stored. A real journald
# runs too: the service page's journal lines are the driver's own output. The dashboard's stop and start then go
# through that instance.
# Needs root: the instance runs in a private mount namespace with a tmpfs over /run/systemd.
set -euo pipefail

skip() {
    echo "SKIP: $*"
    exit 77
}
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

if [ -z "${VEXORA_IN_NAMESPACE:-}" ]; then
    [ "$(id -u)" = 0 ] || skip "not root: systemd --user needs a private mount namespace here"
    # systemd 252 puts the manager on PATH; systemd 257 (Debian 13) keeps it in /usr/lib/systemd only.
    command -v systemctl >/dev/null || fail "systemctl is not installed (Debian package systemd)"
    SYSTEMD_BIN=$(command -v systemd || true)
    [ -n "$SYSTEMD_BIN" ] || SYSTEMD_BIN=/usr/lib/systemd/systemd
    [ -x "$SYSTEMD_BIN" ] || fail "the systemd manager is not installed (Debian package systemd)"
    export SYSTEMD_BIN
    unshare -m true 2>/dev/null || skip "cannot make a mount namespace (unshare -m)"
    VEXORA_IN_NAMESPACE=1 exec unshare -m bash "$0" "$@"
fi

: "${CORE_TOOL:?CORE_TOOL must name the core-tool program}"
S=$(mktemp -d /tmp/vexora-systemd-XXXXXX)
SYSTEMD_PID=""
JOURNALD_PID=""
cleanup() {
    [ -n "$JOURNALD_PID" ] && kill "$JOURNALD_PID" 2>/dev/null || true
    if [ -n "$SYSTEMD_PID" ]; then
        timeout 30 systemctl --user stop vexora-driver >/dev/null 2>&1 || true
        kill "$SYSTEMD_PID" 2>/dev/null || true
        timeout 30 tail --pid="$SYSTEMD_PID" -f /dev/null || kill -9 "$SYSTEMD_PID" 2>/dev/null || true
    fi
    for root in ${CREATED_CGROUPS[@]+"${CREATED_CGROUPS[@]}"}; do
        echo $$ >"$root/cgroup.procs" 2>/dev/null || true
        find "$root/user.slice" -depth -type d -exec rmdir {} \; 2>/dev/null || true
    done
    rm -rf "$S"
}
trap cleanup EXIT

# Polls a command every 0.1 s until it succeeds; false once the deadline (in seconds) has passed.
wait_until() {
    local end=$((SECONDS + $1))
    shift
    until "$@"; do
        [ "$SECONDS" -ge "$end" ] && return 1
        sleep 0.1
    done
}

# systemd takes /run/systemd/system as the sign of a booted system; in this namespace only, it is empty.
mount -t tmpfs tmpfs /run/systemd
mkdir -p /run/systemd/system
# A journald of this namespace's own, its journal in memory only (a tmpfs over each place it could write to).
JOURNALD=/usr/lib/systemd/systemd-journald
[ -x "$JOURNALD" ] || fail "systemd-journald is not installed (Debian package systemd)"
mkdir -p /run/log
mount -t tmpfs tmpfs /run/log
[ -d /var/log/journal ] && mount -t tmpfs tmpfs /var/log/journal
"$JOURNALD" >"$S/journald.log" 2>&1 &
JOURNALD_PID=$!

# HOME, and with it the configuration directory, under a name that is also a glob pattern with a specifier: read
# as a pattern it matches the decoy beside it ("[o]" is "o", "*?" at least one character, "\q" is "q").
export HOME="$S/h[o]me*?\\q]%n"
decoy="$S/homeXq]%n"
mkdir -p "$HOME" "$decoy/.config/norvik-driver"
printf 'DRIVER_MODE=decoy\nDECOY_ONLY=1\n' >"$decoy/.config/norvik-driver/.env"
export XDG_RUNTIME_DIR="$S/runtime"
mkdir -m 700 "$XDG_RUNTIME_DIR"
unset XDG_CONFIG_HOME DBUS_SESSION_BUS_ADDRESS

wait_until 60 test -S /run/systemd/journal/stdout || fail "journald did not start: $(cat "$S/journald.log")"
# The user manager in the control group a login gives it (user@0.service): journald files the lines of its units
# as a user unit's only then (from the group's path), as on a desktop. The groups are removed at the end.
# Every hierarchy that tracks processes for systemd: the unified one and the named one of a hybrid set-up, or
# the one cgroup2 tree.
CGROUP_ROOTS=()
for root in /sys/fs/cgroup/unified /sys/fs/cgroup/systemd; do
    [ -f "$root/cgroup.procs" ] && CGROUP_ROOTS+=("$root")
done
[ ${#CGROUP_ROOTS[@]} -gt 0 ] || CGROUP_ROOTS=(/sys/fs/cgroup)
CREATED_CGROUPS=()
for root in "${CGROUP_ROOTS[@]}"; do
    user_cgroup="$root/user.slice/user-0.slice/user@0.service"
    [ -d "$root/user.slice" ] || CREATED_CGROUPS+=("$root")
    mkdir -p "$user_cgroup" || fail "cannot make the control group $user_cgroup"
    echo $$ >"$user_cgroup/cgroup.procs" || fail "cannot move into $user_cgroup"
done
SYSTEMD_LOG_TARGET=console "$SYSTEMD_BIN" --user >"$S/systemd.log" 2>&1 &
SYSTEMD_PID=$!
wait_until 60 test -S "$XDG_RUNTIME_DIR/systemd/private" ||
    skip "systemd --user did not start: $(tail -5 "$S/systemd.log")"
state=$(timeout 60 systemctl --user is-system-running --wait 2>&1 || true)
case "$state" in
running | degraded) ;;
*) skip "systemd --user is not running ($state): $(tail -5 "$S/systemd.log")" ;;
esac

# The driver: writes its environment and working directory, then stays up.
mkdir -p "$S/bin"
cat >"$S/bin/dump-env" <<EOF
#!/bin/sh
pwd >"$S/pwd.tmp" && env -0 >"$S/env.tmp" && mv "$S/pwd.tmp" "$S/pwd" && mv "$S/env.tmp" "$S/env.dump"
echo "pilote: prêt, run \$\$"
exec sleep 600
EOF
chmod +x "$S/bin/dump-env"
config_dir="$HOME/.config/norvik-driver"
mkdir -p "$config_dir"

# One round: config.json with these text fields (JSON string literals), saved and installed by the panel's own
# code, the service restarted, and what it received compared with the stored values.
round() {
    local name=$1 port=$2 vid=$3 pid=$4 host=$5 mode=$6 url=$7 key=$8
    cat >"$config_dir/config.json" <<EOF
{"driver_binary": "$S/bin/dump-env", "device_port": $port, "device_vid": $vid, "device_pid": $pid,
 "device_baud": 115200, "driver_host": $host, "driver_port": 38917, "mcf_mock": true, "driver_mode": $mode,
 "wss_url": $url, "api_key": $key}
EOF
    "$CORE_TOOL" save-install >"$S/install.out" 2>&1 || fail "$name: save and install: $(cat "$S/install.out")"
    rm -f "$S/env.dump" "$S/pwd"
    timeout 60 systemctl --user reset-failed vexora-driver >/dev/null 2>&1 || true
    timeout 60 systemctl --user restart vexora-driver || fail "$name: the service did not start"
    wait_until 60 test -f "$S/env.dump" || fail "$name: the driver never ran: $(tail -5 "$S/systemd.log")"
    "$CORE_TOOL" check-env "$S/env.dump" >"$S/check.out" 2>&1 ||
        fail "$name: the service did not receive the stored values:
$(cat "$S/check.out")
.env:
$(cat -A "$config_dir/.env")
unit:
$(cat "$HOME/.config/systemd/user/vexora-driver.service")"
    if tr '\0' '\n' <"$S/env.dump" | grep -q '^DECOY_ONLY='; then fail "$name: systemd read the decoy's .env"; fi
    [ "$(cat "$S/pwd")" = "$config_dir" ] || fail "$name: working directory $(cat "$S/pwd")"
    # What the service page shows: this run's line, last.
    run_pid=$(timeout 60 systemctl --user show -p MainPID --value vexora-driver)
    journal_has_run() { "$CORE_TOOL" service-journal >"$S/journal.out" 2>&1 && grep -q "pilote: prêt, run $run_pid\$" "$S/journal.out"; }
    wait_until 60 journal_has_run || fail "$name: the service's journal lines lack its output:
$(cat "$S/journal.out")
journal: $(journalctl -n 5 -o verbose --no-pager | grep -E '_SYSTEMD|UNIT|MESSAGE=' | head -20)"
    echo "$name: ok"
}

round "values read as written" \
    '"/dev/my port"' '"a=b #c \"d\""' '"$HOME `x` a'\''b;#"' '"tab\tinside ctl\u0001\u007f"' \
    '"cl\u00e9 \ud83d\udce6 \u00a0nbsp\u00a0"' '"wss://h/ws?x=1#y"' '"\ufdcf\ufdf0\udbff\udffd"'
round "values written in double quotes" \
    '" lead"' '"trail "' '"\ttab\t"' '"ends with a backslash\\"' '"back\\slash"' '"\"quoted\""' \
    '"'\''single'\'' \"a\"b $` \\\\"'
round "empty values" '""' '""' '""' '""' '""' '""' '""'
# The dashboard's stop and start while the service is active go through systemd: the stop leaves the unit
# inactive (a killed driver would be started again by Restart=always), the start runs no second driver.
main_pid() { timeout 60 systemctl --user show -p MainPID --value vexora-driver; }
is_active() { timeout 60 systemctl --user is-active vexora-driver || true; }
[ "$(is_active)" = active ] || fail "the service is not active before the dashboard's stop"
driver_pid=$(main_pid)
out=$("$CORE_TOOL" dashboard-start) || fail "dashboard start: $out"
[ "$out" = "Service démarré (systemctl --user start vexora-driver)." ] || fail "dashboard start said: $out"
[ "$(main_pid)" = "$driver_pid" ] || fail "the dashboard's start replaced the service's driver"
out=$("$CORE_TOOL" dashboard-stop) || fail "dashboard stop: $out"
[ "$out" = "Service arrêté (systemctl --user stop vexora-driver)." ] || fail "dashboard stop said: $out"
# The stop is queued (--no-block): the unit ends soon after.
wait_until 60 sh -c "[ \"\$(timeout 60 systemctl --user is-active vexora-driver)\" = inactive ]" ||
    fail "the service is $(is_active) after the dashboard's stop"
if kill -0 "$driver_pid" 2>/dev/null; then fail "the service's driver still runs after the dashboard's stop"; fi
echo "dashboard through the service: ok"

# The panel follows the unit as the service manager reports it, at once: stopped, started and crash-looping from
# a terminal.
"$CORE_TOOL" watch-unit >"$S/watch.out" 2>&1 &
WATCH_PID=$!
mark=0 # lines before this one are old news
seen() { tail -n "+$((mark + 1))" "$S/watch.out" | grep -q "$1"; }
wait_until 60 seen '^live$' || fail "the unit is not followed over the manager's connection: $(cat "$S/watch.out")"
wait_until 60 seen '^Stopped inactive/dead' || fail "the stopped unit was not seen: $(cat "$S/watch.out")"
timeout 60 systemctl --user start vexora-driver || fail "the service did not start from the terminal"
wait_until 60 seen '^Running active/running' || fail "the start was not seen: $(cat "$S/watch.out")"
mark=$(wc -l <"$S/watch.out")
kill -9 "$(main_pid)"
wait_until 60 seen '^Restarting activating/auto-restart NRestarts=0' ||
    fail "the crash and systemd's restart were not seen: $(cat "$S/watch.out")"
wait_until 60 seen '^Running active/running NRestarts=1' || fail "the restart was not seen: $(cat "$S/watch.out")"
timeout 60 systemctl --user stop vexora-driver || fail "the service did not stop from the terminal"
wait_until 60 seen '^Stopped inactive/dead' || fail "the stop was not seen: $(cat "$S/watch.out")"
kill "$WATCH_PID"
echo "the unit followed over the bus: ok"
echo "user service: ok"
