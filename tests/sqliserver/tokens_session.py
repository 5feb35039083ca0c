"""Connection and transaction tokens: end of transmission, features, environment,
database, transactions and the transaction state."""

from __future__ import annotations

from dataclasses import dataclass

from .layout import Ctx, Custom, Get, Layout, bytes16, i16, u16
from .tokens import REPLY, REQUEST, TokenCodec, code_only, register
from .wire import Reader

# The client's environment as SQ_INFO sends it, in order.
INFO_ENV = ((b"DBTEMP", b"/tmp"), (b"SUBQCACHESZ", b"10"))
INFO_WORDS = (6, 38, 12, 4)


@dataclass
class Reserved:
    reserved: int = 0


@dataclass
class DbOpen:
    dbname: bytes = b""
    reserved: int = 0


@dataclass
class TxState:
    tx_state: int = 0


@dataclass
class Info:
    info_words: tuple[int, ...] = INFO_WORDS
    env: tuple[tuple[bytes, bytes], ...] = INFO_ENV


@dataclass
class Protocols:
    protocols: bytes = b""


def _read_words(r: Reader, get: Get, ctx: Ctx) -> tuple[int, ...]:
    return tuple(r.u16() for _ in range(len(INFO_WORDS)))


def _write_words(out: bytearray, words: tuple[int, ...], get: Get, ctx: Ctx) -> None:
    for word in words:
        out += word.to_bytes(2, "big")


def _read_env(r: Reader, get: Get, ctx: Ctx) -> tuple[tuple[bytes, bytes], ...]:
    env = []
    # The environment ends with a zero length where the next key would start, then a
    # zero word.
    while True:
        key = r.bytes16()
        if not key:
            r.take(2)
            return tuple(env)
        env.append((key, r.bytes16()))


def _write_env(out: bytearray, env: tuple[tuple[bytes, bytes], ...], get: Get, ctx: Ctx) -> None:
    for pair in env:
        for data in pair:
            out += len(data).to_bytes(2, "big") + data + (b"\x00" if len(data) % 2 else b"")
    out += bytes(4)


register(
    *code_only("SQ_EOT", 12, REQUEST, REPLY),
    *code_only("SQ_EXIT", 56, REQUEST, REPLY),
    *code_only("SQ_COMMIT", 19),
    *code_only("SQ_BEGIN", 35),
    *code_only("SQ_TXSTATE", 84, REQUEST),
    # A state is written from either sign and read as signed.
    TokenCodec("SQ_TXSTATE", 84, REPLY, Layout(TxState, i16("tx_state", wrap=True))),
    TokenCodec("SQ_ROLLBACK", 20, REQUEST, Layout(Reserved, u16("reserved"))),
    TokenCodec("SQ_DBOPEN", 36, REQUEST, Layout(DbOpen, bytes16("dbname"), u16("reserved"))),
    TokenCodec(
        "SQ_INFO",
        81,
        REQUEST,
        Layout(
            Info,
            Custom("info_words", _read_words, _write_words),
            Custom("env", _read_env, _write_env),
        ),
    ),
    TokenCodec("SQ_PROTOCOLS", 126, REQUEST, Layout(Protocols, bytes16("protocols"))),
    TokenCodec("SQ_PROTOCOLS", 126, REPLY, Layout(Protocols, bytes16("protocols"))),
)
