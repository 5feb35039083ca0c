#!/usr/bin/env bash
# Runs every fuzz target under tests/fuzz for a bounded time each: 10 seconds, or the
# number of seconds given as the first argument. Needs the driver and its test-only module
# installed (scripts/test.sh). atheris drives the targets when it can be installed, else
# their random mutator does. A finding fails the run; its input is kept under
# build/fuzz/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
python3 -m pip install --quiet atheris ||
    echo "fuzz: atheris cannot be installed here; the random mutator runs instead" >&2
for target in tests/fuzz/fuzz_*.py; do
    echo "fuzz: $target for ${seconds}s" >&2
    python3 "$target" -max_total_time="$seconds" -print_final_stats=1 2>&1 | tail -n 25
done
