"""The connection string: its scanner, and the reading of the keys the connection knows.
The input is the string's text (UTF-8, undecodable bytes replaced)."""

from __future__ import annotations

import harness

from nivradb import _testing as t
from nivradb.exceptions import Error

SCHEME = "nivraxe:"

# Error: a string that is not well formed, or lacks HOST or SERVICE. ValueError,
# OverflowError: a number key whose value is no number, or too large.
REFUSALS = (Error, ValueError, OverflowError)


def one_input(data: bytes) -> None:
    text = data.decode("utf-8", "replace")
    t.dsn_pairs(text[len(SCHEME) :])
    # A trace file key would switch the trace on and create files: scanned, not applied.
    if "TRACE_FILE" not in text:
        t.check_dsn(text, t.DsnFields())


def seeds() -> list[bytes]:
    import test_connection_string as dsn

    # An error case is the text after "nivraxe:HOST=h;", or a whole string after a "!".
    errors = [tail[1:] if tail.startswith("!") else SCHEME + "HOST=h;" + tail
              for tail, *_ in dsn.ERROR_CASES]  # fmt: skip
    cases = [*dsn.PATTERN_CASES, *errors, *(text for text, _ in dsn.SLIPS)]
    cases.append(
        "nivraxe:HOST=db;SERVICE=9088;NIVRASYSSERVER=s;DATABASE=d;PROTOCOL=onsocssl;"
        "USE_PUT=1;USE_NEWBATCH=0;TUPLE_SIZE=8192;CONNECT_TIMEOUT=1.5;READ_TIMEOUT=2;"
        "KEEPALIVE=1;DBDATE=Y4MD-;"
    )
    return [case.encode("utf-8") for case in cases]


SEEDS = seeds()
harness.main(__name__)
