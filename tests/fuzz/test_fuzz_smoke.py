"""A short run of every fuzz target in this directory: its seeds and a few hundred random
edits of them, so that the targets keep working and the suite (also under the memory
checkers) sees hostile input. Long runs: see harness.py."""

from __future__ import annotations

import importlib
import signal
import time
import types
from pathlib import Path

import harness
import pytest

TARGETS = sorted(p.stem for p in Path(__file__).parent.glob("fuzz_*.py"))
RUNS = 400


@pytest.mark.parametrize("name", TARGETS)
def test_target_survives_its_seeds_and_their_edits(name: str) -> None:
    module = importlib.import_module(name)
    # Seeds include the test vectors of refused input, but a target that refuses every
    # seed has lost track of its input layout.
    refused = 0
    for seed in module.SEEDS:
        try:
            module.one_input(seed)
        except module.REFUSALS:
            refused += 1
    assert refused < len(module.SEEDS)
    runs = len(module.SEEDS) + RUNS
    assert harness.run_random(module, runs, float("inf")) == runs


def _hanging_target(tmp_path: Path, monkeypatch: pytest.MonkeyPatch, one_input: object) -> object:
    module = types.ModuleType("fuzz_hang_probe")
    module.__file__ = str(tmp_path / "fuzz_hang_probe.py")
    module.SEEDS = [b"the input"]  # type: ignore[attr-defined]
    module.REFUSALS = ()  # type: ignore[attr-defined]
    module.one_input = one_input  # type: ignore[attr-defined]
    monkeypatch.setattr(harness, "WORK_DIR", tmp_path)
    return module


@pytest.mark.parametrize("where", ["in the target", "in the harness after the target"])
def test_an_input_past_its_time_limit_is_kept(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, where: str
) -> None:
    if where == "in the target":
        module = _hanging_target(tmp_path, monkeypatch, lambda data: time.sleep(5))
    else:
        # The alarm fires just as the harness disarms it, after the target returned.
        module = _hanging_target(tmp_path, monkeypatch, lambda data: None)
        real = signal.setitimer

        def late_alarm(which: int, seconds: float, *rest: float) -> object:
            result = real(which, seconds, *rest)
            if seconds == 0:
                harness.on_timeout(signal.SIGALRM, None)
            return result

        monkeypatch.setattr(signal, "setitimer", late_alarm)
    with pytest.raises(TimeoutError, match="the target hangs"):
        harness.run_random(module, 1, float("inf"), timeout=0.05)
    saved = list((tmp_path / "hang_probe").glob("crash-*"))
    assert [p.read_bytes() for p in saved] == [b"the input"]
