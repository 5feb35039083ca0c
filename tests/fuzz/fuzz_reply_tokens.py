"""Reply tokens read one after the other, as a connection reads a reply, from bytes that
arrive whole or in receives of any size. The first input byte is the receive size (0: the
whole reply at once); the rest is the reply. Every token read must also give its text."""

from __future__ import annotations

import harness
from fake_socket import FakeSocket
from tokens_support import chunked_recv_buffer

from nivradb import _testing as t
from nivradb.exceptions import Error

# Tokens read from one input at most: enough for every seed, and a bound on the time an
# input of many tiny tokens takes.
MAX_TOKENS = 64
CLOSING = ("SQ_EOT", "SQ_EXIT")

# Error: a malformed reply or one that ends early (the socket then reports a closed peer).
# NotImplementedError: a large-object operation or result type the driver does not know.
# ValueError, OverflowError: a routine result that no Python value can hold (a date of
# year 0, text that does not decode).
REFUSALS = (Error, NotImplementedError, ValueError, OverflowError)


def one_input(data: bytes) -> None:
    if not data:
        return
    size, reply = data[0] or len(data), data[1:]
    chunks = [reply[i : i + size] for i in range(0, len(reply), size)]
    buf = chunked_recv_buffer(FakeSocket(chunks), bytes(8) + b"\x04")
    classes = t.message_type_mapping()
    for _ in range(MAX_TOKENS):
        cls = classes.get(t.read(buf, "uint16"))
        if cls is None:
            return  # the reading loop refuses an unknown code before reading on
        try:
            token = cls()
        except TypeError:
            return  # a request-only token, which cannot be made without its fields
        t.unpack_token(token, buf)
        str(token)
        if cls.__name__ in CLOSING:
            return


def seeds() -> list[bytes]:
    import test_tokens_describe as describe
    import test_tokens_lob as lob
    import test_tokens_reply as reply
    import test_tokens_routine as routine
    from sqliserver import tokens_describe as td
    from sqliserver import tokens_lob as tl
    from sqliserver import tokens_routine as tr

    eot = b"\x00\x0c"
    bodies = [encode(record) for _, record, encode, _ in reply.REPLIES.values()]
    bodies += [td.DESCRIBE.encode(d) for d in describe.DESCRIBES.values()]
    bodies += [td.IDESCRIBE.encode(d, outpar=True) for d in describe.IDESCRIBES.values()]
    bodies += [tl.FILE.encode(f) for f in lob.FILE_REQUESTS.values()]
    bodies.append(tr.FPROUTINE.encode(routine.RESULTS))
    # The data pieces of a large-object reply run up to the closing token: it comes last.
    lob_bodies = [tl.LODATA_REPLY.encode(r) for r in lob.READ_REPLIES.values()]
    replies = [*bodies, *lob_bodies, b"".join(bodies) + lob_bodies[0]]
    return [bytes([size]) + body + eot for size in (0, 1, 3) for body in replies]


SEEDS = seeds()
harness.main(__name__)
