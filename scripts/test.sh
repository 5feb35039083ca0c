#!/usr/bin/env bash
# Builds nivradb with its test-only module and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
python3 -m pip install --quiet "scikit-build-core>=0.10" "nanobind>=2.0" "pytest>=7" "trustme>=1.1" "duckdb>=1.1"
NIVRADB_TESTING=ON python3 -m pip install --quiet --no-build-isolation \
    -Cbuild-dir=build/test .
python3 -m pytest -q "$@"
