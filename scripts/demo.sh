#!/usr/bin/env bash
# Builds and installs nivradb, starts the bundled test server in its database mode on a free
# port, runs a short session against it (examples/demo.py) and stops the server.
set -euo pipefail
cd "$(dirname "$0")/.."
# DuckDB 2 needs CPython 3.11+; the 1.5 line on 3.10 needs pytz for time zones.
python3 -m pip install --quiet "scikit-build-core>=0.11" "nanobind>=2.0" \
    "duckdb>=2.0; python_version >= '3.11'" "duckdb>=1.5.6; python_version < '3.11'" \
    "pytz; python_version < '3.11'"
# The build directory is the test command's (scripts/test.sh): the core compiled here is
# the one it links, so that going from one command to the other compiles again only the
# module root and the request lock's source, which holds a test hook (and, once, the
# test-only functions the test build adds to it). The build
# settings go through scikit-build-core's environment variables, which the pip of a fresh
# venv passes on as well.
env NIVRADB_TESTING=OFF SKBUILD_BUILD_DIR="${NIVRADB_BUILD_DIR:-build/test}" \
    python3 -m pip install --quiet --no-build-isolation .

# A password made for this run, handed to the server and the demo through the environment.
NIVRADB_DEMO_PASSWORD="$(python3 -c 'import secrets; print(secrets.token_urlsafe(18))')"
export NIVRADB_DEMO_PASSWORD

log="$(mktemp)"
NIVRADB_SERVER_PASSWORD="$NIVRADB_DEMO_PASSWORD" \
    python3 -m tests.sqliserver.database --user demo --port 0 >"$log" 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; rm -f "$log"' EXIT

port=""
for _ in $(seq 100); do
    port="$(sed -n 's/^port \([0-9][0-9]*\)$/\1/p' "$log")"
    [ -n "$port" ] && break
    kill -0 "$server" 2>/dev/null || { cat "$log"; exit 1; }
    sleep 0.1
done
[ -n "$port" ] || { echo "the test server did not start" >&2; exit 1; }

python3 examples/demo.py --host 127.0.0.1 --port "$port" --user demo
