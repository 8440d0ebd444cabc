#!/usr/bin/env bash
# Runs the tests beside a CPU load, to show that they wait for the events they need and not for the machine's
# speed: stress-ng keeps LOAD_WORKERS CPU workers busy (8 by default: with the tests themselves, a load average
# near 10 on 2 cores), the tests start once the load average has risen, and the load average is sampled every
# 10 s while they run.
# Usage: scripts/test-under-load.sh [BUILD_DIR] [ctest options...]   (BUILD_DIR: build-test by default, built)
set -euo pipefail

build=${1:-build-test}
shift || true
workers=${LOAD_WORKERS:-8}
command -v stress-ng >/dev/null || { echo "stress-ng is missing (Debian package stress-ng)" >&2; exit 1; }
[ -f "$build/CTestTestfile.cmake" ] || { echo "$build is not a test build (make test builds build-test)" >&2; exit 1; }

load() { cut -d' ' -f1 /proc/loadavg; }
samples=$(mktemp)
stress-ng --cpu "$workers" --quiet &
stress=$!
sampler=""
cleanup() {
    [ -n "$sampler" ] && kill "$sampler" 2>/dev/null
    kill "$stress" 2>/dev/null
    wait 2>/dev/null || true
    rm -f "$samples"
}
trap cleanup EXIT

# The 1-minute average rises slowly: wait (up to 3 minutes) until it nears the number of workers.
for _ in $(seq 1 180); do
    awk -v l="$(load)" -v w="$workers" 'BEGIN { exit !(l >= w * 0.8) }' && break
    sleep 1
done
echo "load average when the tests start: $(load) ($workers stress-ng CPU workers, $(nproc) cores)"

(while sleep 10; do load >>"$samples"; done) &
sampler=$!
status=0
(cd "$build" && ctest --output-on-failure -j2 "$@") || status=$?
sort -n "$samples" | awk 'NR == 1 { min = $1 } { max = $1; sum += $1; n++ }
    END { if (n) printf "load average while the tests ran: min %s, mean %.1f, max %s (%d samples)\n", min, sum / n, max, n }'
exit "$status"
