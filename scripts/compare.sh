#!/usr/bin/env bash
# Runs the speed comparison (benchmarks/compare.py) on this machine, arguments passed on:
# installs Debian's PostgreSQL when it is missing, psycopg 3, asyncpg and DuckDB from PyPI,
# builds nivradb as scripts/test.sh does, then runs the comparison.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! compgen -G "/usr/lib/postgresql/*/bin/initdb" >/dev/null; then
    apt-get update -q
    apt-get install -y -q postgresql
fi
python3 -m pip install --quiet "scikit-build-core>=0.11" "nanobind>=2.0" \
    "psycopg[binary]>=3.1" "asyncpg>=0.29" \
    "duckdb>=2.0; python_version >= '3.11'" "duckdb>=1.5.6; python_version < '3.11'" \
    "pytz; python_version < '3.11'"
NIVRADB_TESTING=ON SKBUILD_BUILD_DIR=build/test \
    python3 -m pip install --quiet --no-build-isolation .
python3 benchmarks/compare.py "$@"
