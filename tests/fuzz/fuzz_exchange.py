"""Whole replies through a connection: a logged-in session whose socket plays the input
as the server's reply to one request. The first input byte picks the request, the second
the size of each receive (0: the whole reply at once)."""

from __future__ import annotations

import harness
from exchange_support import run, session

from nivradb import driver
from nivradb.exceptions import Error

REQUESTS = (
    driver.PingMessage,
    driver.BeginMessage,
    driver.CommitMessage,
    driver.RollbackMessage,
    driver.TxStateMessage,
    driver.InfoMessage,
    driver.ProtocolMessage,
    driver.EotMessage,
)

# Error: a malformed or cut reply (a large-object operation or a value the driver cannot
# read among them), a server error, an unknown token code or the code of a request-only
# token. Nothing else may leave an exchange.
REFUSALS = (Error,)


def one_input(data: bytes) -> None:
    if len(data) < 2:
        return
    request, size, answer = REQUESTS[data[0] % len(REQUESTS)], data[1], data[2:]
    size = size or len(answer) or 1
    conn, _ = session([answer[i : i + size] for i in range(0, len(answer), size)])
    run(conn, request)


def seeds() -> list[bytes]:
    import test_message_exchange as exchange
    from exchange_support import EOT, EXIT, reply, tok

    replies = [
        EOT,
        EXIT,
        reply(tok("SQ_TXSTATE", tx_state=1)),
        reply(exchange.XACT),
        exchange.commit_reply(),
        *(b"".join(chunks) for chunks, *_ in exchange.BROKEN_REPLIES),
    ]
    return [bytes([i, size]) + r for i in range(len(REQUESTS)) for size in (0, 3) for r in replies]


SEEDS = seeds()
harness.main(__name__)
