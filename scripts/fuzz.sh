#!/usr/bin/env bash
# Runs every fuzz target under tests/fuzz for a bounded time each: 10 seconds, or the
# number of seconds given as the first argument. Needs the driver and its test-only module
# installed (scripts/test.sh; scripts/test-sanitizers.sh --fuzz runs this against the
# sanitizer build). atheris drives the targets when it can be installed, else their random
# mutator does. The targets run side by side, NIVRADB_FUZZ_JOBS at a time (default: one
# per core); each one's output is printed when it ends. A finding fails the run; its input
# is kept under build/fuzz/<target>/. NIVRADB_FUZZ_PYTHON names the interpreter (python3).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
py=${NIVRADB_FUZZ_PYTHON:-python3}
jobs=${NIVRADB_FUZZ_JOBS:-$(nproc)}
if [ "${NIVRADB_FUZZ_ENGINE:-}" != random ]; then
    "$py" -m pip install --quiet atheris ||
        echo "fuzz: atheris cannot be installed here; the random mutator runs instead" >&2
fi

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
run_target() {
    local target=$1 log=$logs/$(basename "$1").log status=0
    "$py" "$target" -max_total_time="$seconds" -print_final_stats=1 >"$log" 2>&1 || status=$?
    # One write of the whole summary, so that targets ending together do not mix lines.
    {
        echo "fuzz: $target for ${seconds}s: $([ "$status" = 0 ] && echo ok || echo "FAILED ($status)")"
        tail -n 25 "$log"
    } >"$log.summary"
    cat "$log.summary" >&2
    return "$status"
}

failed=0
running=0
for target in tests/fuzz/fuzz_*.py; do
    if [ "$running" -ge "$jobs" ]; then
        wait -n || failed=1
        running=$((running - 1))
    fi
    run_target "$target" &
    running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
    wait -n || failed=1
    running=$((running - 1))
done
exit "$failed"
