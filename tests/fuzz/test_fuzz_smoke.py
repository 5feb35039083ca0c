"""A short run of every fuzz target in this directory: its seeds and a few hundred random
edits of them, so that the targets keep working and the suite (also under the memory
checkers) sees hostile input. Long runs: see harness.py."""

from __future__ import annotations

import importlib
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
