#!/bin/bash
# Kills a save part way, RUNS times, and counts what the next start would find, before and after the panel's
# start-up repair. Each run: a fresh configuration directory on the disk (not tmpfs: fsync costs real time there),
# `core-tool save-forever` saving two different configurations in turn, SIGKILL at a random moment 0-600 ms after
# its first save is complete. Then, as the next start finds them:
#   broken      config.json does not load (a save must never leave half a file)
#   out of step .env is not the text config.json gives (the window and the service disagree)
#   temporaries the save's own temporary files (.config.json.XXXXXX, ..env.XXXXXX) left behind
# counted once as left by the kill ("before"), and once after `core-tool restore`, the repair the panel runs at
# start ("after"). No fault injection library: the kill's timing is random over whole saves.
#
# usage: scripts/kill-during-save.sh [RUNS] [CORE_TOOL]   (CORE_TOOL: build-test/tests/core-tool by default)
set -u
runs=${1:-200}
tool=$(realpath "${2:-build-test/tests/core-tool}")
[ -x "$tool" ] || { echo "no core-tool at $tool (cmake --build build-test --target core-tool)" >&2; exit 1; }

work=$(mktemp -d /var/tmp/kill-during-save.XXXXXX)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home
unset XDG_CONFIG_HOME
dir=$HOME/.config/norvik-driver
mkdir -p "$HOME"

temporaries() { find "$dir" -maxdepth 1 -regextype posix-extended -regex '.*/\.(config\.json|\.env)\.[A-Za-z0-9]{6}' | wc -l; }
# 0 in step, 1 out of step, 2 config.json does not load
state() { "$tool" in-step; echo $?; }

broken_before=0 out_before=0 temps_before=0 runs_with_temps_before=0
broken_after=0 out_after=0 temps_after=0 runs_with_temps_after=0 rewritten=0
for ((i = 1; i <= runs; i++)); do
    rm -rf "$dir"
    "$tool" save-forever &
    pid=$!
    until [ -f "$dir/.env" ]; do sleep 0.005; done
    sleep "0.$(printf '%03d' $((RANDOM % 600)))"
    kill -9 "$pid"
    wait "$pid" 2>/dev/null

    s=$(state)
    [ "$s" = 2 ] && ((broken_before++))
    [ "$s" = 1 ] && ((out_before++))
    t=$(temporaries)
    ((temps_before += t))
    [ "$t" -gt 0 ] && ((runs_with_temps_before++))

    [ "$("$tool" restore)" = rewritten ] && ((rewritten++))

    s=$(state)
    [ "$s" = 2 ] && ((broken_after++))
    [ "$s" = 1 ] && ((out_after++))
    t=$(temporaries)
    ((temps_after += t))
    [ "$t" -gt 0 ] && ((runs_with_temps_after++))
done

echo "runs: $runs (save loop killed 0-600 ms after its first save, directory on $(df --output=fstype "$HOME" | tail -1))"
echo "before the start-up repair: config.json broken $broken_before, out of step $out_before, runs with temporaries $runs_with_temps_before ($temps_before files)"
echo "after the start-up repair:  config.json broken $broken_after, out of step $out_after, runs with temporaries $runs_with_temps_after ($temps_after files); .env rewritten in $rewritten runs"
[ $((broken_after + out_after + temps_after)) -eq 0 ]
