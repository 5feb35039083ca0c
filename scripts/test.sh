#!/usr/bin/env bash
# Builds nivradb with its test-only module and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
# A fresh venv's pip may be too old for the -C options below.
python3 -m pip install --quiet --upgrade pip
# DuckDB 2 needs CPython 3.11+; the 1.5 line on 3.10 needs pytz for time zones.
python3 -m pip install --quiet "scikit-build-core>=0.10" "nanobind>=2.0" "pytest>=7" "trustme>=1.1" \
    "duckdb>=2.0; python_version >= '3.11'" "duckdb>=1.5.6; python_version < '3.11'" \
    "pytz; python_version < '3.11'"
NIVRADB_TESTING=ON python3 -m pip install --quiet --no-build-isolation \
    -Cbuild-dir=build/test .
python3 -m pytest -q "$@"
