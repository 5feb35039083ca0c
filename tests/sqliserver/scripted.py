"""The default session: it answers the session and transaction requests as a server does.

`standard_reply` is usable by any session: it answers feature negotiation, the session
information, opening a database, BEGIN, COMMIT, ROLLBACK, the transaction-state question
(also a ping) and the closing `SQ_EXIT`, keeping the session's transaction level, and
gives None for any other request list.
"""

from __future__ import annotations

from dataclasses import dataclass

from .session import Reply, Session, Token
from .stream import StreamState

# SQ_XACTSTAT events.
XACT_BEGIN = 1
XACT_COMMIT = 2
XACT_ROLLBACK = 3
# SQ_TXSTATE answers.
TX_STATE_NONE = 0
TX_STATE_IN_PROGRESS = 1
# The server error of a request that no script and no default answers.
UNANSWERED_CODE = -999

EOT: Token = ("SQ_EOT", {})


@dataclass
class SessionState:
    """What the standard answers remember of one session."""

    level: int = 0  # transaction level: 0 none open
    database: bytes | None = None  # the database last opened
    features: bytes | None = None  # feature bytes the server offers; None: the client's own


def xactstat(event: int, new_level: int, old_level: int) -> Token:
    return ("SQ_XACTSTAT", {"event": event, "new_level": new_level, "old_level": old_level})


def server_error(code: int, text: bytes = b"", isam_code: int = 0, offset: int = 0) -> Token:
    return ("SQ_ERR", {"code": code, "isam_code": isam_code, "offset": offset, "error_info": text})


def standard_reply(requests: list[Token], session: SessionState) -> list[Token] | None:
    names = [name for name, _ in requests]
    first, fields = requests[0] if requests else ("", {})
    if names == ["SQ_EXIT"]:
        return [("SQ_EXIT", {})]
    if names[1:] != ["SQ_EOT"]:
        return None
    if first == "SQ_PROTOCOLS":
        features = fields["protocols"] if session.features is None else session.features
        return [("SQ_PROTOCOLS", {"protocols": features}), EOT]
    if first == "SQ_INFO":
        return [EOT]
    if first == "SQ_DBOPEN":
        session.database = fields["dbname"]
        return [EOT]
    if first == "SQ_BEGIN":
        old, session.level = session.level, 1
        return [xactstat(XACT_BEGIN, session.level, old), EOT]
    if first in ("SQ_COMMIT", "SQ_ROLLBACK"):
        old, session.level = session.level, 0
        event = XACT_COMMIT if first == "SQ_COMMIT" else XACT_ROLLBACK
        return [xactstat(event, 0, old), EOT]
    if first == "SQ_TXSTATE":
        state = TX_STATE_IN_PROGRESS if session.level else TX_STATE_NONE
        return [("SQ_TXSTATE", {"tx_state": state}), EOT]
    return None


class ScriptedSession(Session):
    """Accepts every login and gives the standard answers; any other request list gets a
    server error (the test scripts what it needs on the server)."""

    def __init__(self, features: bytes | None = None) -> None:
        self.state = SessionState(features=features)

    def answer(self, requests: list[Token], state: StreamState) -> Reply:
        reply = standard_reply(requests, self.state)
        if reply is not None:
            return reply
        text = f"no answer scripted for {[name for name, _ in requests]}".encode()
        return [server_error(UNANSWERED_CODE, text), EOT]
