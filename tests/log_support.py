"""For tests that read the trace: a logging handler that keeps the messages it is given,
and the hex dump layout written out independently of the driver."""

from __future__ import annotations

import logging


class Capture(logging.Handler):
    def __init__(self) -> None:
        super().__init__(logging.DEBUG)
        self.messages: list[str] = []

    def emit(self, record: logging.LogRecord) -> None:
        self.messages.append(record.getMessage())


RULE = "=" * 56


def reference_dump(data: bytes) -> str:
    """The dump layout written out independently of the driver."""
    lines = []
    for offset in range(0, len(data), 16):
        piece = " ".join(f"{b:02x}" for b in data[offset : offset + 16])
        lines.append(f"{offset:06x}: {piece:<48}")
    return f"{RULE}\n" + "\n".join(lines) + f"\n{RULE}"
