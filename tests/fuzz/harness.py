"""The driver of every fuzz target in this directory.

A target is a module `fuzz_<name>.py` that defines

    SEEDS: list[bytes]              # starting inputs, taken from the test vectors
    REFUSALS: tuple[type, ...]      # exceptions that are a clean refusal of bad input
    def one_input(data: bytes) -> None

and ends with `harness.main(__name__)`. An input may make `one_input` return or raise one
of REFUSALS; any other exception, a crash or a hang is a finding.

With atheris installed the target runs under libFuzzer, which takes libFuzzer's flags:

    python tests/fuzz/fuzz_reply_tokens.py -max_total_time=3600

Without it, or with NIVRADB_FUZZ_ENGINE=random, a random mutator of the seeds stands in,
with the same two flags -max_total_time=SECONDS and -runs=N. libFuzzer is guided by the
coverage of the target's Python code, and of the core only where the core was built with
the compiler's fuzzing instrumentation; the random mutator keeps every seed and edits
them without guidance. Inputs and findings are kept under build/fuzz/<name>/.
"""

from __future__ import annotations

import os
import random
import signal
import sys
import time
from collections.abc import Callable, Iterator
from pathlib import Path
from types import ModuleType
from typing import Any

FUZZ_DIR = Path(__file__).resolve().parent
TESTS_DIR = FUZZ_DIR.parent
WORK_DIR = TESTS_DIR.parent / "build" / "fuzz"
# The longest one input may take before it counts as a hang.
INPUT_TIMEOUT = 10

# The targets build their seeds from the test suite's vectors and helpers.
if str(TESTS_DIR) not in sys.path:
    sys.path.insert(0, str(TESTS_DIR))


def guarded(module: ModuleType) -> Callable[[bytes], None]:
    """The target's one_input with its clean refusals passed over."""
    refusals: tuple[type[BaseException], ...] = module.REFUSALS
    one_input: Callable[[bytes], None] = module.one_input

    def run(data: bytes) -> None:
        try:
            one_input(data)
        except refusals:
            pass

    return run


def mutations(seeds: list[bytes], rng: random.Random) -> Iterator[bytes]:
    """The seeds, then endless random edits of them: flips, new bytes, cuts, inserts,
    repeats and splices."""
    yield from seeds
    pool = [bytearray(s) for s in seeds] or [bytearray()]
    while True:
        data = bytearray(rng.choice(pool))
        for _ in range(rng.randint(1, 4)):
            kind = rng.randrange(6)
            at = rng.randint(0, len(data))
            if kind == 0 and data:
                data[at % len(data)] ^= 1 << rng.randrange(8)
            elif kind == 1 and data:
                data[at % len(data)] = rng.choice((0, 1, 0x7F, 0x80, 0xFF, rng.randrange(256)))
            elif kind == 2:
                del data[at : at + rng.randint(1, 8)]
            elif kind == 3:
                data[at:at] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 8)))
            elif kind == 4 and data:
                data[at:at] = data[at : at + rng.randint(1, 16)] * rng.randint(1, 4)
            else:
                other = rng.choice(pool)
                data[at:] = other[rng.randint(0, len(other)) :]
        yield bytes(data)


class TargetHangs(TimeoutError):
    """An input ran past its time limit; the alarm saved it before raising this."""


# The target and the input being run while an alarm is armed: what the alarm saves.
_running: tuple[ModuleType, bytes] | None = None


def run_random(
    module: ModuleType, runs: int, seconds: float, seed: int = 0, timeout: float = 0
) -> int:
    """Runs the target over `runs` inputs or for `seconds`, whichever ends first; returns
    the number of inputs run. An input that runs longer than `timeout` seconds (0: no
    bound) counts as a hang. A finding propagates with its input saved."""
    global _running
    run = guarded(module)
    rng = random.Random(seed)
    deadline = time.monotonic() + seconds
    if timeout:
        signal.signal(signal.SIGALRM, on_timeout)
    count = 0
    for data in mutations(list(module.SEEDS), rng):
        if count >= runs or time.monotonic() > deadline:
            break
        _running = (module, data)
        try:
            if timeout:
                signal.setitimer(signal.ITIMER_REAL, timeout)
            try:
                run(data)
            finally:
                if timeout:
                    signal.setitimer(signal.ITIMER_REAL, 0)
        except TargetHangs:
            raise  # saved by the alarm
        except BaseException:
            save_finding(module, data)
            raise
        finally:
            _running = None
        count += 1
    return count


def save_finding(module: ModuleType, data: bytes) -> None:
    path = WORK_DIR / target_name(module) / f"crash-{time.time_ns()}"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    print(f"finding saved to {path}", file=sys.stderr)


def target_name(module: ModuleType) -> str:
    return Path(module.__file__ or "target").stem.removeprefix("fuzz_")


def flag(args: list[str], name: str, default: float) -> float:
    for arg in args:
        if arg.startswith(f"-{name}="):
            return float(arg.split("=", 1)[1])
    return default


def main(module_name: str) -> None:
    if module_name != "__main__":
        return
    module = sys.modules[module_name]
    args = sys.argv[1:]
    work = WORK_DIR / target_name(module)
    corpus, seeds = work / "corpus", work / "seeds"
    for path in (corpus, seeds):
        path.mkdir(parents=True, exist_ok=True)
    for i, data in enumerate(module.SEEDS):
        (seeds / f"seed-{i:04d}").write_bytes(data)
    atheris = None
    if os.environ.get("NIVRADB_FUZZ_ENGINE", "atheris") == "atheris":
        try:
            import atheris  # type: ignore[import-not-found,no-redef]
        except ImportError:
            print("atheris is not installed: running the random mutator", file=sys.stderr)
    if atheris is not None:
        flags = [
            f"-artifact_prefix={work}{os.sep}",
            f"-timeout={INPUT_TIMEOUT}",
            "-use_value_profile=1",
        ]
        # Coverage comes from the target's own Python code; the core is seen only where
        # it was built with the compiler's fuzzing instrumentation.
        target = atheris.instrument_func(module.one_input)
        module.one_input = target
        atheris.Setup([sys.argv[0], *flags, *args, str(corpus), str(seeds)], guarded(module))
        atheris.Fuzz()
        return
    runs = int(flag(args, "runs", sys.maxsize))
    seconds = flag(args, "max_total_time", 60 if runs == sys.maxsize else float("inf"))
    count = run_random(module, runs, seconds, time.time_ns(), INPUT_TIMEOUT)
    print(f"{count} inputs, no finding", file=sys.stderr)


def on_timeout(signum: int, frame: Any) -> None:
    # The alarm may fire anywhere: in the target, or in the harness's own code around it
    # (after the target returned, before the alarm is disarmed), where no handler would
    # see the input. So it saves the input itself, first.
    if _running is not None:
        module, data = _running
        save_finding(module, data)
    raise TargetHangs("the target hangs")
