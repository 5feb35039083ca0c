#!/usr/bin/env bash
# Builds nivradb with its test-only module and runs the whole test suite, spread over the
# machine's cores by pytest-xdist (pass -n 0 to run it in one process). pytest args are
# passed on. A test that runs longer than five minutes fails instead of holding the run.
set -euo pipefail
cd "$(dirname "$0")/.."
# DuckDB 2 needs CPython 3.11+; the 1.5 line on 3.10 needs pytz for time zones.
python3 -m pip install --quiet "scikit-build-core>=0.11" "nanobind>=2.0" "pytest>=7" \
    "pytest-xdist>=3" "pytest-timeout>=2" "trustme>=1.1" "mypy>=2.3" \
    "duckdb>=2.0; python_version >= '3.11'" "duckdb>=1.5.6; python_version < '3.11'" \
    "pytz; python_version < '3.11'"
# The build settings go through scikit-build-core's environment variables rather than
# pip's -C option, which the pip of a fresh Python 3.10 venv lacks. NIVRADB_CMAKE_DEFINE
# adds CMake settings (CI turns warnings into errors with NIVRADB_WERROR=ON).
# The build folder is handed on to the tests: the source checks read its object files.
export NIVRADB_BUILD_DIR="${NIVRADB_BUILD_DIR:-build/test}"
env NIVRADB_TESTING=ON SKBUILD_BUILD_DIR="$NIVRADB_BUILD_DIR" \
    ${NIVRADB_CMAKE_DEFINE:+"SKBUILD_CMAKE_DEFINE=$NIVRADB_CMAKE_DEFINE"} \
    python3 -m pip install --quiet --no-build-isolation .
python3 -m pytest -q -n auto --timeout=300 "$@"
