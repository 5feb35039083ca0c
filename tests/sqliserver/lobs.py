"""Smart large objects on the test server: the routine look-up by signature, the routine
calls (create, open, stat, truncate, close) and the transfers that read and write an
object's bytes.

`LobStore` keeps the objects (their bytes by locator) and the open descriptors of every
connection of one server; its `answer(requests, owner)` gives the reply to a large-object
request list, or None for any other list, so any session can call it first and fall back
to its own answers. `LargeObjectSession` is the scripted session with the store in front,
`CatalogueLobSession` the statement catalogue's session; the database mode keeps one store
per session.

What the store checks, answering a server error when it fails: the signature is one of
the five routines; a call names a routine by the database name and handle its look-up
gave, with exactly that routine's arguments (types, UDT names, creation specification and
empty locator images); a locator or descriptor is known (and, for a descriptor, open and
the caller's own); a streamed write delivers exactly the bytes its header announced.

A store made with `closed_limit` (the database mode's) stays bounded however many objects
its clients make: an object no descriptor holds open is kept for a later open by its
locator, but once the closed objects hold more than `closed_limit` bytes the ones closed
longest ago are given back (the last one closed always stays). A row's value (`row_object`)
is kept once, in an object no client is given, for as long as `still_held` says that the
database holds the value: a locator fetched in a row reads as long as its row is there,
however many objects came after it. Each fetch gets a locator of its own that reads that one
object until the client first writes or truncates through it; then it gets its own copy, so
a write through one fetched locator never shows through another, and fetching a value again
costs no copy of it.
With `keep_calls` false the store keeps no record of what was done. The default keeps
everything, for tests to inspect.
"""

from __future__ import annotations

import hashlib
import struct
import threading
from collections.abc import Callable, Hashable
from dataclasses import dataclass, field
from typing import Any

from .catalogue import Catalogue, CatalogueSession
from .scripted import EOT, ScriptedSession, server_error
from .session import Reply, Token
from .stream import StreamState
from .tokens_lob import LODATA_OPTYPE_READ, LODATA_OPTYPE_WRITE_STREAM
from .tokens_routine import ReturnValue

SIGNATURES = {
    b"function nivrasys.qzx_lo_create(qzx_lo_spec,integer,blob)": "create",
    b"function nivrasys.qzx_lo_open(blob ,integer)": "open",
    b"function nivrasys.qzx_lo_stat(int, qzx_lo_stat)": "stat",
    b"function nivrasys.qzx_lo_truncate(integer, int8)": "truncate",
    b"function nivrasys.qzx_lo_close(integer)": "close",
}
ROUTINE_DATABASE = b"sysmaster"
ROUTINE_HANDLES = {"create": 0x101, "open": 0x102, "stat": 0x103, "truncate": 0x104, "close": 0x105}

# Server error codes of the answers that refuse a request.
ROUTINE_NOT_FOUND = -674
BAD_ROUTINE_CALL = -9800
BAD_LOCATOR = -9801
BAD_DESCRIPTOR = -9802
BAD_TRANSFER = -9803

# Bind value type codes and the UDT names of the routines' structured arguments.
INTEGER, INT8, SENDRECV = 2, 17, 44
SPEC_MAGIC = b"\xed\xfe\xda\xda"
SPEC_BODY_SIZE = 212
LOCATOR_SIZE = 72
STATUS_SIZE = 32  # the status structure after its own length: the size at bytes 4 to 11
OPEN_MODE = 8
LOCATOR_MARK = b"LOB"  # what the locators of this store begin with, then the object's number
# A locator fetched in a row carries, after the number of the object of its row value, this
# byte and a number of its own: no object is stored under it until it is written.
ROW_LOCATOR_MARK = 1
ROW_LOCATOR_FORM = struct.Struct(">3sIBI")
REPLY_PIECE = 32000  # a read's reply pieces when the request names no chunk size

# Expected arguments of each routine: (type code, UDT name or None) in order.
ARGUMENTS: dict[str, list[tuple[int, bytes | None]]] = {
    "create": [(SENDRECV, b"qzx_lo_spec"), (INTEGER, None), (SENDRECV, b"blob")],
    "open": [(SENDRECV, b"blob"), (INTEGER, None)],
    "stat": [(INTEGER, None), (SENDRECV, b"qzx_lo_stat")],
    "truncate": [(INTEGER, None), (INT8, None)],
    "close": [(INTEGER, None)],
}


class Refused(Exception):
    """A request the store answers with a server error."""

    def __init__(self, code: int, text: str) -> None:
        super().__init__(text)
        self.code = code


def int_result(value: int) -> ReturnValue:
    return ReturnValue(INTEGER, 0, 0x0A00, struct.pack(">i", value))


def udt_result(data: bytes) -> ReturnValue:
    """A send/receive value: a null flag, then the bytes after their 32-bit length."""
    return ReturnValue(SENDRECV, 0, 0, b"\x00" + struct.pack(">I", len(data)) + data)


def locator_image(locator: bytes) -> bytes:
    """The locator as the client holds it: its 32-bit length, then its bytes."""
    return struct.pack(">I", len(locator)) + locator


def object_locator(number: int) -> bytes:
    """The locator of the store's object `number`."""
    return (LOCATOR_MARK + struct.pack(">I", number)).ljust(LOCATOR_SIZE, b"\x00")


def row_digest(data: bytes) -> str:
    """What names a row value among the values a database holds: the engine's md5 of it
    (the hexadecimal text), of a BLOB's bytes as of a CLOB's UTF-8 text."""
    return hashlib.md5(data).hexdigest()


def status_structure(size: int) -> bytes:
    return b"\x00" * 4 + struct.pack("<Q", size) + b"\x00" * (STATUS_SIZE - 12)


@dataclass
class Descriptor:
    locator: bytes
    owner: Hashable


@dataclass
class LobStore:
    """The large objects of one test server, shared by its connections."""

    dbname: bytes = ROUTINE_DATABASE
    handles: dict[str, int] = field(default_factory=lambda: dict(ROUTINE_HANDLES))
    objects: dict[bytes, bytearray] = field(default_factory=dict)  # locator -> contents
    descriptors: dict[int, Descriptor] = field(default_factory=dict)  # open descriptors
    calls: list[tuple[Any, ...]] = field(default_factory=list)  # what was done, in order
    first_descriptor: int = 1
    keep_calls: bool = True  # whether `calls` records what was done
    closed_limit: int | None = None  # bytes of closed objects kept (None: every object)
    # Given the digests (row_digest) of row values, the ones the database still holds; the
    # objects made for those stay beyond `closed_limit`. None: the database holds none.
    still_held: Callable[[set[str]], set[str]] | None = None
    _closed: dict[bytes, None] = field(default_factory=dict)  # by the time they were closed
    _closed_bytes: int = 0
    _held_bytes: int = 0  # what the closed objects whose value the database holds took
    _row_objects: dict[str, bytes] = field(default_factory=dict)  # row value digest -> locator
    _row_digests: dict[bytes, str] = field(default_factory=dict)  # and back
    # Fetched locators whose own copy, written by the client, was given back while their row
    # value's object stays, by that object: they read nothing, not the row value again.
    _given_back: dict[bytes, set[bytes]] = field(default_factory=dict)
    _next_object: int = 1
    _next_descriptor: int = 0
    _lock: threading.Lock = field(default_factory=threading.Lock)

    # -- the test's side -------------------------------------------------------------------

    def add(self, data: bytes) -> bytes:
        """Stores a new object and returns its locator image, as a row carries it."""
        with self._lock:
            locator = self._new_locator()
            self.objects[locator] = bytearray(data)
            self._now_closed(locator)
        return locator_image(locator)

    def row_object(self, data: bytes) -> bytes:
        """A new locator image that reads a row's value `data`: of the object kept for an
        equal value before, while it is kept, else of a new one. No other locator names the
        same object, so a write through it changes nothing another fetch handed out."""
        digest = row_digest(data)
        with self._lock:
            value = self._row_objects.get(digest)
            if value is None:
                value = self._new_locator()
                self.objects[value] = bytearray(data)
                self._row_objects[digest] = value
                self._row_digests[value] = digest
                self._now_closed(value)
            elif value in self._closed:  # handed out again: as if closed just now
                del self._closed[value]
                self._closed[value] = None
            number = self._next_object
            self._next_object += 1
            _, value_number, _, _ = ROW_LOCATOR_FORM.unpack_from(value)
            fetched = ROW_LOCATOR_FORM.pack(LOCATOR_MARK, value_number, ROW_LOCATOR_MARK, number)
        return locator_image(fetched.ljust(LOCATOR_SIZE, b"\x00"))

    def contents(self, image: bytes) -> bytes:
        """The bytes of the object of a locator image (as the client holds it)."""
        with self._lock:
            key = self._target(image[4:])
            if key is None:
                raise KeyError(image[4:])
            return bytes(self.objects[key])

    def open_descriptors(self) -> dict[int, bytes]:
        with self._lock:
            return {fd: locator_image(d.locator) for fd, d in self.descriptors.items()}

    def release(self, owner: Hashable) -> None:
        """The connection `owner` has ended: its descriptors are closed."""
        with self._lock:
            for fd in [fd for fd, d in self.descriptors.items() if d.owner == owner]:
                self._close_descriptor(fd)

    def clear(self) -> None:
        """Gives back every object and descriptor (the store's one session has ended)."""
        with self._lock:
            self.objects.clear()
            self.descriptors.clear()
            self._closed.clear()
            self._closed_bytes = self._held_bytes = 0
            self._row_objects.clear()
            self._row_digests.clear()
            self._given_back.clear()

    # -- what stays ------------------------------------------------------------------------

    def _target(self, locator: bytes) -> bytes | None:
        """The key in `objects` of what `locator` reads: its own object, else, for a locator
        fetched in a row and not written through, the object of that row value while it is
        kept; None for a locator of nothing kept."""
        if locator in self.objects:
            return locator
        value = self._row_value(locator)
        if value is None or locator in self._given_back.get(value, ()):
            return None
        return value

    def _row_value(self, locator: bytes) -> bytes | None:
        """For a locator fetched in a row, the key of its row value's object while kept."""
        if len(locator) != LOCATOR_SIZE:
            return None
        mark, value_number, kind, _ = ROW_LOCATOR_FORM.unpack_from(locator)
        if mark != LOCATOR_MARK or kind != ROW_LOCATOR_MARK:
            return None
        value = object_locator(value_number)
        return value if value in self._row_digests else None

    def _is_open(self, key: bytes) -> bool:
        return any(self._target(d.locator) == key for d in self.descriptors.values())

    def _own_object(self, locator: bytes) -> bytearray:
        """The object that a write through `locator` changes: a fetched locator still reading
        its row value's object first gets its own copy, which that object does not see."""
        key = self._target(locator)
        assert key is not None  # an open descriptor pins what it reads
        if key == locator:
            return self.objects[locator]
        self.objects[locator] = bytearray(self.objects[key])
        if not self._is_open(key):
            self._now_closed(key)
        return self.objects[locator]

    def _note(self, *call: Any) -> None:
        if self.keep_calls:
            self.calls.append(call)

    def _now_closed(self, locator: bytes) -> None:
        """`locator`'s object has no open descriptor left: it is kept while the objects
        closed after it leave room under `closed_limit`."""
        if self.closed_limit is None or locator in self._closed:
            return
        if self._is_open(locator):
            return
        self._closed[locator] = None
        self._closed_bytes += len(self.objects[locator])
        self._trim(self.closed_limit)

    def _trim(self, limit: int) -> None:
        """Gives back the objects closed longest ago while the closed ones hold more than
        `limit` bytes besides those whose row value the database holds; the database is
        asked again only once that much more was closed since it was asked last."""
        if self._closed_bytes <= limit + self._held_bytes:
            return
        held = self._held_objects()
        self._held_bytes = sum(len(self.objects[locator]) for locator in held)
        newest = next(reversed(self._closed))
        for locator in list(self._closed):
            if self._closed_bytes - self._held_bytes <= limit:
                break
            if locator not in held and locator != newest:
                self._give_back(locator)

    def _held_objects(self) -> set[bytes]:
        """The closed objects made for row values that the database still holds."""
        digests = self._row_digests
        by_digest = {digests[loc]: loc for loc in self._closed if loc in digests}
        if not by_digest or self.still_held is None:
            return set()
        return {by_digest[d] for d in self.still_held(set(by_digest)) if d in by_digest}

    def _read_object(self, locator: bytes) -> bytearray:
        key = self._target(locator)
        assert key is not None  # an open descriptor pins what it reads
        return self.objects[key]

    def _give_back(self, locator: bytes) -> None:
        del self._closed[locator]
        self._closed_bytes -= len(self.objects.pop(locator))
        value = self._row_value(locator)
        if value is not None:
            self._given_back.setdefault(value, set()).add(locator)
        self._given_back.pop(locator, None)
        self._not_a_row_value(locator)

    def _not_a_row_value(self, locator: bytes) -> None:
        """`locator`'s object no longer holds the row value it was made for."""
        digest = self._row_digests.pop(locator, None)
        if digest is not None:
            del self._row_objects[digest]

    def _now_open(self, locator: bytes) -> None:
        locator = self._target(locator) or locator
        if locator in self._closed:
            del self._closed[locator]
            self._closed_bytes -= len(self.objects[locator])

    def _close_descriptor(self, fd: int) -> None:
        key = self._target(self.descriptors.pop(fd).locator)
        if key is not None:
            self._now_closed(key)

    # -- answers ---------------------------------------------------------------------------

    def answer(self, requests: list[Token], owner: Hashable = None) -> list[Token] | None:
        """The reply to a large-object request list; None for any other list."""
        names = [name for name, _ in requests]
        try:
            with self._lock:
                if names == ["SQ_GETROUTINE", "SQ_EOT"]:
                    return self._lookup(requests[0][1])
                if names == ["SQ_EXFPROUTINE", "SQ_BIND", "SQ_EOT"]:
                    return self._call(requests[0][1], requests[1][1], owner)
                if names == ["SQ_LODATA", "SQ_EOT"]:
                    return self._transfer(requests[0][1], owner)
        except Refused as e:
            return [server_error(e.code, str(e).encode()), EOT]
        return None

    def _new_locator(self) -> bytes:
        number = self._next_object
        self._next_object += 1
        return object_locator(number)

    def _lookup(self, fields: dict[str, Any]) -> list[Token]:
        routine = SIGNATURES.get(fields["signature"])
        self._note("lookup", routine)
        if routine is None:
            raise Refused(ROUTINE_NOT_FOUND, f"routine not found: {fields['signature']!r}")
        return [("SQ_GETROUTINE", {"dbname": self.dbname, "handle": self.handles[routine]}), EOT]

    def _call(self, call: dict[str, Any], bind: dict[str, Any], owner: Hashable) -> list[Token]:
        by_handle = {handle: name for name, handle in self.handles.items()}
        routine = by_handle.get(call["handle"])
        if routine is None or call["dbname"] != self.dbname:
            raise Refused(BAD_ROUTINE_CALL, f"no routine {call['dbname']!r} {call['handle']}")
        values = bind["values"]
        expected = ARGUMENTS[routine]
        if call["params_count"] != len(expected) or bind["count"] != len(expected):
            raise Refused(BAD_ROUTINE_CALL, f"{routine}: wrong argument count")
        for value, (type_code, udt_name) in zip(values, expected, strict=True):
            if value["type"] != type_code or value.get("udt_name", udt_name) != udt_name:
                raise Refused(BAD_ROUTINE_CALL, f"{routine}: wrong argument {value}")
        args = [v["value"] for v in values]
        self._note(routine, *args)
        result = getattr(self, "_" + routine)(args, owner)
        return [("SQ_FPROUTINE", {"return_values": result}), EOT]

    def _descriptor(self, fd: int, owner: Hashable) -> Descriptor:
        found = self.descriptors.get(fd)
        if found is None or found.owner != owner:
            raise Refused(BAD_DESCRIPTOR, f"descriptor {fd} is not open")
        return found

    def _open_descriptor(self, locator: bytes, owner: Hashable) -> int:
        fd = self.first_descriptor + self._next_descriptor
        self._next_descriptor += 1
        self._now_open(locator)
        self.descriptors[fd] = Descriptor(locator, owner)
        return fd

    def _create(self, args: list[Any], owner: Hashable) -> list[ReturnValue]:
        spec, mode, empty = args
        if len(spec) != SPEC_BODY_SIZE or not spec.startswith(SPEC_MAGIC):
            raise Refused(BAD_ROUTINE_CALL, "create: not a creation specification")
        if mode != OPEN_MODE or empty != bytes(LOCATOR_SIZE):
            raise Refused(BAD_ROUTINE_CALL, "create: wrong open mode or locator")
        locator = self._new_locator()
        self.objects[locator] = bytearray()
        return [udt_result(locator), int_result(self._open_descriptor(locator, owner))]

    def _open(self, args: list[Any], owner: Hashable) -> list[ReturnValue]:
        locator, mode = args
        if self._target(locator) is None:
            raise Refused(BAD_LOCATOR, "no such large object")
        if mode != OPEN_MODE:
            raise Refused(BAD_ROUTINE_CALL, f"open: mode {mode}")
        return [int_result(self._open_descriptor(locator, owner))]

    def _stat(self, args: list[Any], owner: Hashable) -> list[ReturnValue]:
        fd, status = args
        if status != b"\x00\x00":
            raise Refused(BAD_ROUTINE_CALL, "stat: not an empty status structure")
        size = len(self._read_object(self._descriptor(fd, owner).locator))
        return [udt_result(status_structure(size))]

    def _truncate(self, args: list[Any], owner: Hashable) -> list[ReturnValue]:
        fd, new_size = args
        locator = self._descriptor(fd, owner).locator
        if new_size < 0:
            raise Refused(BAD_ROUTINE_CALL, f"truncate: size {new_size}")
        data = self._own_object(locator)
        del data[new_size:]
        data.extend(bytes(new_size - len(data)))
        return [int_result(0)]

    def _close(self, args: list[Any], owner: Hashable) -> list[ReturnValue]:
        (fd,) = args
        self._descriptor(fd, owner)
        self._close_descriptor(fd)
        return [int_result(0)]

    def _transfer(self, header: dict[str, Any], owner: Hashable) -> list[Token]:
        fd, offset, total = header["lo_fd"], header["offset"], header["total_size"]
        locator = self._descriptor(fd, owner).locator
        if header["optype"] == LODATA_OPTYPE_READ:
            data = self._read_object(locator)
            part = bytes(data[offset : offset + total])
            self._note("read", fd, offset, total)
            step = header["chunk_size"] or REPLY_PIECE
            pieces = [part[i : i + step] for i in range(0, len(part), step)]
            reply = {"optype": LODATA_OPTYPE_READ, "total_size": len(part), "pieces": pieces}
            return [("SQ_LODATA", reply), EOT]
        if header["optype"] == LODATA_OPTYPE_WRITE_STREAM:
            written = b"".join(header["pieces"])
            self._note("write", fd, offset, total, [len(p) for p in header["pieces"]])
            if len(written) != total:
                raise Refused(BAD_TRANSFER, f"write announced {total} bytes, sent {len(written)}")
            data = self._own_object(locator)
            if offset > len(data):
                data.extend(bytes(offset - len(data)))
            data[offset : offset + total] = written
            return [EOT]
        raise Refused(BAD_TRANSFER, f"transfer operation {header['optype']}")


class CatalogueLobSession(CatalogueSession):
    """The catalogue session with a large-object store answering first: rows can carry
    locators of the store's objects (`LobStore.add`)."""

    def __init__(self, catalogue: Catalogue, store: LobStore) -> None:
        super().__init__(catalogue)
        self.lobs = store

    def answer(self, requests: list[Token], state: StreamState) -> Reply:
        reply = self.lobs.answer(requests, owner=self)
        return reply if reply is not None else super().answer(requests, state)

    def close(self) -> None:
        self.lobs.release(self)


class LargeObjectSession(ScriptedSession):
    """The scripted session with a large-object store answering first."""

    def __init__(self, store: LobStore, features: bytes | None = None) -> None:
        super().__init__(features)
        self.lobs = store

    def answer(self, requests: list[Token], state: StreamState) -> Reply:
        reply = self.lobs.answer(requests, owner=self)
        return reply if reply is not None else super().answer(requests, state)

    def close(self) -> None:
        self.lobs.release(self)
