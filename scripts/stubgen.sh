#!/usr/bin/env bash
# Writes src/nivradb/driver.pyi, the stub that type checkers read for the compiled core,
# from the nivradb.driver installed in this environment (after `bash scripts/test.sh`).
# tests/test_typing.py fails when the stub and the core name different things.
set -euo pipefail
cd "$(dirname "$0")/.."
stub=src/nivradb/driver.pyi
python3 -m nanobind.stubgen --quiet --module nivradb.driver --output-file "$stub"
# The core's attributes are properties whose functions take the object as their first
# argument; the generator marks those functions static, which checkers then read as
# functions rather than values. The marks go.
python3 - "$stub" <<'PY'
import re
import sys
from pathlib import Path

path = Path(sys.argv[1])
text = path.read_text(encoding="utf-8")
text = re.sub(r"(\n +@(?:property|\w+\.setter|\w+\.deleter))\n +@staticmethod", r"\1", text)
text = re.sub(r"(def \w+\()self: \w+", r"\1self", text)
path.write_text(text, encoding="utf-8")
PY
