"""A benchmark's server in a process of its own, so that its CPU is not the client's."""

from __future__ import annotations

import multiprocessing
import socket
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from typing import Any


@contextmanager
def served(serve: Callable[..., None], *args: Any) -> Iterator[int]:
    """Runs serve(listener, *args) in a child process on a free port of 127.0.0.1 and
    yields the port; the process is stopped on leaving."""
    listener = socket.create_server(("127.0.0.1", 0))
    server = multiprocessing.Process(target=serve, args=(listener, *args), daemon=True)
    server.start()
    try:
        yield listener.getsockname()[1]
    finally:
        server.terminate()
        server.join()
        listener.close()
