"""For tests that read the trace: a logging handler that keeps the messages it is given,
the trace switched on around a test, and the hex dump layout written out independently of
the driver."""

from __future__ import annotations

import logging
from collections.abc import Iterator
from contextlib import contextmanager

from nivradb import driver


class Capture(logging.Handler):
    def __init__(self) -> None:
        super().__init__(logging.DEBUG)
        self.messages: list[str] = []

    def emit(self, record: logging.LogRecord) -> None:
        self.messages.append(record.getMessage())


@contextmanager
def traced() -> Iterator[list[str]]:
    """The trace switched on; the messages of its records."""
    trace, capture = driver.sqli_trace, Capture()
    saved = trace.disabled
    trace.disabled = False
    trace.logger.addHandler(capture)
    try:
        yield capture.messages
    finally:
        trace.logger.removeHandler(capture)
        trace.disabled = saved


RULE = "=" * 56


def reference_dump(data: bytes) -> str:
    """The dump layout written out independently of the driver."""
    lines = []
    for offset in range(0, len(data), 16):
        piece = " ".join(f"{b:02x}" for b in data[offset : offset + 16])
        lines.append(f"{offset:06x}: {piece:<48}")
    return f"{RULE}\n" + "\n".join(lines) + f"\n{RULE}"
