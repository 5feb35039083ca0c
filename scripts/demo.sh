#!/usr/bin/env bash
# Builds and installs nivradb, then runs a short demonstration of the driver.
set -euo pipefail
cd "$(dirname "$0")/.."
python3 -m pip install --quiet "scikit-build-core>=0.10" "nanobind>=2.0"
python3 -m pip install --quiet --no-build-isolation -Cbuild-dir=build/release .
python3 examples/demo.py
