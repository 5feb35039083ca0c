"""Connection and transaction tokens: end of transmission, features, environment,
database, transactions and the transaction state."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

from .tokens import REPLY, REQUEST, TokenCodec, code_only, register
from .wire import Reader, Writer

# The client's environment as SQ_INFO sends it, in order.
INFO_ENV = ((b"DBTEMP", b"/tmp"), (b"SUBQCACHESZ", b"10"))
INFO_WORDS = (6, 38, 12, 4)


def _rollback_w(w: Writer, f: Mapping[str, Any]) -> None:
    w.u16(f.get("reserved", 0))


def _rollback_r(r: Reader) -> dict[str, Any]:
    return {"reserved": r.u16()}


def _dbopen_w(w: Writer, f: Mapping[str, Any]) -> None:
    w.bytes16(f["dbname"]).u16(f.get("reserved", 0))


def _dbopen_r(r: Reader) -> dict[str, Any]:
    return {"dbname": r.bytes16(), "reserved": r.u16()}


def _txstate_w(w: Writer, f: Mapping[str, Any]) -> None:
    w.u16(f["tx_state"] & 0xFFFF)


def _txstate_r(r: Reader) -> dict[str, Any]:
    return {"tx_state": r.i16()}


def _info_w(w: Writer, f: Mapping[str, Any]) -> None:
    for word in f.get("info_words", INFO_WORDS):
        w.u16(word)
    for key, value in f.get("env", INFO_ENV):
        w.bytes16(key).bytes16(value)
    w.raw(b"\x00\x00\x00\x00")


def _info_r(r: Reader) -> dict[str, Any]:
    words = tuple(r.u16() for _ in range(4))
    env = []
    # The environment ends with a zero length where the next key would start.
    while True:
        key = r.bytes16()
        if not key:
            r.take(2)
            break
        env.append((key, r.bytes16()))
    return {"info_words": words, "env": tuple(env)}


def _protocols_w(w: Writer, f: Mapping[str, Any]) -> None:
    w.bytes16(f["protocols"])


def _protocols_r(r: Reader) -> dict[str, Any]:
    return {"protocols": r.bytes16()}


register(
    *code_only("SQ_EOT", 12, REQUEST, REPLY),
    *code_only("SQ_EXIT", 56, REQUEST, REPLY),
    *code_only("SQ_COMMIT", 19),
    *code_only("SQ_BEGIN", 35),
    *code_only("SQ_TXSTATE", 84, REQUEST),
    TokenCodec("SQ_TXSTATE", 84, REPLY, _txstate_w, _txstate_r),
    TokenCodec("SQ_ROLLBACK", 20, REQUEST, _rollback_w, _rollback_r),
    TokenCodec("SQ_DBOPEN", 36, REQUEST, _dbopen_w, _dbopen_r),
    TokenCodec("SQ_INFO", 81, REQUEST, _info_w, _info_r),
    TokenCodec("SQ_PROTOCOLS", 126, REQUEST, _protocols_w, _protocols_r),
    TokenCodec("SQ_PROTOCOLS", 126, REPLY, _protocols_w, _protocols_r),
)
