"""A stand-in for a socket that the driver's transport can use in tests."""

from __future__ import annotations

from collections.abc import Iterable


class FakeSocket:
    """Receives hand out the given chunks (at most the size asked, the rest of a chunk on the
    next receive); sends are recorded. Once the chunks run out, a receive returns 0, as from
    a closed peer, or, with `strict`, fails the test that read beyond its data."""

    def __init__(self, chunks: Iterable[bytes] = (), strict: bool = False) -> None:
        self.chunks = [bytes(c) for c in chunks if c]  # what is not received yet
        self.strict = strict
        self.sent = bytearray()
        self.send_sizes: list[int] = []
        self.max_send = 1 << 30  # the most bytes one send takes
        self.closed = False
        self.views: list[memoryview] = []

    def recv_into(self, view: memoryview, nbytes: int) -> int:
        self.views.append(view)
        assert len(view) >= nbytes
        if not self.chunks:
            if self.strict:
                raise AssertionError("receive beyond the data the test provides")
            return 0
        chunk = self.chunks.pop(0)
        if len(chunk) > nbytes:
            self.chunks.insert(0, chunk[nbytes:])
            chunk = chunk[:nbytes]
        view[: len(chunk)] = chunk
        return len(chunk)

    def send(self, data: memoryview) -> int:
        n = min(len(data), self.max_send)
        self.sent += bytes(data[:n])
        self.send_sizes.append(n)
        return n

    def close(self) -> None:
        self.closed = True
