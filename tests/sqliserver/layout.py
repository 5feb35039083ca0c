"""Declarative token layouts: one description of a token body gives its writer and reader.

A layout is the record class of the body (a dataclass: its fields, their defaults, the
Python-visible form) and the body's entries in wire order. Each entry says how one field
(or a hidden word: a count, a length, a constant, a word split into bit fields) travels;
`Layout` compiles the entries once, merging runs of plain integers into one precompiled
struct, and then

- `write(out, source, ctx)` appends the body taken from a record or a mapping of its
  fields (missing fields take their defaults);
- `read(r, ctx)` reads the body as a mapping of its fields, `read_record` as a record.

`ctx` carries what the body does not say about itself (features the connection
negotiated, sizes known from earlier tokens); a condition or a size may read it.

Hidden counts and lengths are named after the field they measure with a leading ``#``:
conditions may test them (``when=field_is("#input_fields", bool)``).
"""

from __future__ import annotations

import dataclasses
import struct
from collections.abc import Callable, Iterable, Mapping, Sequence
from typing import Any

from .wire import Reader, ShortRead

Get = Callable[[str], Any]
Ctx = Mapping[str, Any]
Cond = Callable[[Get, Ctx], bool]


def field_is(name: str, test: Callable[[Any], bool]) -> Cond:
    """The entry travels when the named field (or hidden count) passes `test`."""
    return lambda get, ctx: bool(test(get(name)))


def field_in(name: str, values: Iterable[Any]) -> Cond:
    allowed = frozenset(values)
    return lambda get, ctx: get(name) in allowed


def option(name: str) -> Cond:
    """The entry travels when the context option `name` is true."""
    return lambda get, ctx: bool(ctx.get(name))


def _short(r: Reader, size: int) -> ShortRead:
    return ShortRead(f"need {size} bytes at offset {r.pos}, have {r.remaining}")


def _take(r: Reader, n: int, pad: bool) -> bytes:
    end = r.pos + n
    if n < 0 or end + (n & 1 if pad else 0) > len(r.data):
        raise _short(r, n + (n & 1 if pad else 0))
    out = r.data[r.pos : end]
    r.pos = end + (n & 1 if pad else 0)
    return out


class Entry:
    """One part of a body in wire order. `names` are the record fields it fills."""

    names: tuple[str, ...] = ()
    fmt: str | None = None  # struct code of a plain integer field (such entries merge)
    when: Cond | None = None

    def read(self, r: Reader, vals: dict[str, Any], ctx: Ctx) -> None:
        raise NotImplementedError

    def write(self, out: bytearray, get: Get, ctx: Ctx) -> None:
        raise NotImplementedError


class Int(Entry):
    """A big-endian integer field. With `wrap`, values of either sign are written in
    two's complement of the field's width (the read value is that of `fmt`). `auto`
    gives the value written when the field is None; `written` the value always written
    (the field then reports what the reader found)."""

    def __init__(
        self,
        name: str,
        fmt: str,
        when: Cond | None = None,
        wrap: bool = False,
        auto: Callable[[Get], int] | None = None,
        written: Callable[[Get], int] | None = None,
    ) -> None:
        self.names, self.when, self.auto, self.written = (name,), when, auto, written
        self.fmt = None if wrap or auto or written else fmt
        self._s = struct.Struct(">" + fmt)
        self._mask = (1 << (8 * self._s.size)) - 1 if wrap else None
        self._w = struct.Struct(">" + fmt.upper()) if wrap else self._s

    def read(self, r: Reader, vals: dict[str, Any], ctx: Ctx) -> None:
        try:
            (vals[self.names[0]],) = self._s.unpack_from(r.data, r.pos)
        except struct.error:
            raise _short(r, self._s.size) from None
        r.pos += self._s.size

    def write(self, out: bytearray, get: Get, ctx: Ctx) -> None:
        value = self.written(get) if self.written is not None else get(self.names[0])
        if value is None and self.auto is not None:
            value = self.auto(get)
        out += self._w.pack(value & self._mask if self._mask is not None else value)


class IntRun(Entry):
    """Neighbouring integer fields under one condition, packed by one struct."""

    def __init__(self, ints: Sequence[Int]) -> None:
        self.names = tuple(i.names[0] for i in ints)
        self.when = ints[0].when
        self._s = struct.Struct(">" + "".join(i.fmt or "" for i in ints))

    def read(self, r: Reader, vals: dict[str, Any], ctx: Ctx) -> None:
        try:
            vals.update(zip(self.names, self._s.unpack_from(r.data, r.pos)))  # noqa: B905
        except struct.error:
            raise _short(r, self._s.size) from None
        r.pos += self._s.size

    def write(self, out: bytearray, get: Get, ctx: Ctx) -> None:
        out += self._s.pack(*[get(n) for n in self.names])


class Bytes(Entry):
    """Bytes after their 16- or 32-bit length, one zero byte after an odd length."""

    def __init__(self, name: str, fmt: str, when: Cond | None = None) -> None:
        self.names, self.when = (name,), when
        self._s = struct.Struct(">" + fmt)

    def read(self, r: Reader, vals: dict[str, Any], ctx: Ctx) -> None:
        try:
            (n,) = self._s.unpack_from(r.data, r.pos)
        except struct.error:
            raise _short(r, self._s.size) from None
        r.pos += self._s.size
        vals[self.names[0]] = _take(r, n, True)

    def write(self, out: bytearray, get: Get, ctx: Ctx) -> None:
        data = get(self.names[0]) or b""
        out += self._s.pack(len(data))
        out += data
        if len(data) & 1:
            out.append(0)


class Fixed(Entry):
    """Exactly `size` bytes: the data cut or filled with zero bytes; with `pad`, one
    zero byte after an odd size."""

    def __init__(self, name: str, size: int, pad: bool = False, when: Cond | None = None) -> None:
        self.names, self.size, self.pad, self.when = (name,), size, pad, when

    def read(self, r: Reader, vals: dict[str, Any], ctx: Ctx) -> None:
        vals[self.names[0]] = _take(r, self.size, self.pad)

    def write(self, out: bytearray, get: Get, ctx: Ctx) -> None:
        out += (get(self.names[0]) or b"")[: self.size].ljust(self.size, b"\x00")
        if self.pad and self.size & 1:
            out.append(0)


class Raw(Entry):
    """Bytes whose length the body states elsewhere: `size(get, ctx)` gives it when
    reading; the writer writes the value as it is (with `pad`, one zero byte after an
    odd length). With `optional`, an empty value writes nothing and a zero size leaves
    the field at its default."""

    def __init__(
        self,
        name: str,
        size: Callable[[Get, Ctx], int],
        pad: bool = False,
        when: Cond | None = None,
        optional: bool = False,
    ) -> None:
        self.names, self.size, self.pad, self.when = (name,), size, pad, when
        self.optional = optional

    def read(self, r: Reader, vals: dict[str, Any], ctx: Ctx) -> None:
        n = self.size(vals.__getitem__, ctx)
        if n or not self.optional:
            vals[self.names[0]] = _take(r, n, self.pad)

    def write(self, out: bytearray, get: Get, ctx: Ctx) -> None:
        data = get(self.names[0]) or b""
        out += data
        if self.pad and len(data) & 1:
            out.append(0)


class Count(Entry):
    """A hidden count or byte length of another field, named ``#field`` while reading."""

    def __init__(self, of: str, fmt: str) -> None:
        self.of, self.key = of, "#" + of
        self._s = struct.Struct(">" + fmt)

    def read(self, r: Reader, vals: dict[str, Any], ctx: Ctx) -> None:
        try:
            (vals[self.key],) = self._s.unpack_from(r.data, r.pos)
        except struct.error:
            raise _short(r, self._s.size) from None
        r.pos += self._s.size

    def write(self, out: bytearray, get: Get, ctx: Ctx) -> None:
        out += self._s.pack(len(get(self.of) or ()))


class Const(Entry):
    """A hidden word of a fixed value (or one taken from other fields). The reader checks
    it when the layout gives a `mismatch` message, else skips it."""

    def __init__(
        self,
        fmt: str,
        value: int | bytes | Callable[[Get], Any],
        mismatch: str | None = None,
        when: Cond | None = None,
    ) -> None:
        self.value, self.mismatch, self.when = value, mismatch, when
        self._s = struct.Struct(">" + fmt)

    def _expected(self, get: Get) -> Any:
        return self.value(get) if callable(self.value) else self.value

    def read(self, r: Reader, vals: dict[str, Any], ctx: Ctx) -> None:
        try:
            (found,) = self._s.unpack_from(r.data, r.pos)
        except struct.error:
            raise _short(r, self._s.size) from None
        r.pos += self._s.size
        if self.mismatch is not None and found != self._expected(vals.__getitem__):
            raise ValueError(self.mismatch)

    def write(self, out: bytearray, get: Get, ctx: Ctx) -> None:
        out += self._s.pack(self._expected(get))


class Bits(Entry):
    """One integer word shared by several fields. `parts` maps each field to its mask, a
    shift, or an inverted flag: a field holds ``(word & mask) >> shift``; a flag field
    holds whether its bit is clear."""

    def __init__(
        self,
        fmt: str,
        parts: Mapping[str, int | tuple[int, int] | tuple[int, str]],
        when: Cond | None = None,
    ) -> None:
        self.when = when
        self._s = struct.Struct(">" + fmt)
        self._parts: list[tuple[str, int, int, bool]] = []
        for name, spec in parts.items():
            mask, extra = spec if isinstance(spec, tuple) else (spec, 0)
            inverted = extra == "clear"
            self._parts.append((name, mask, 0 if inverted else int(extra), inverted))
        self.names = tuple(p[0] for p in self._parts)

    def read(self, r: Reader, vals: dict[str, Any], ctx: Ctx) -> None:
        try:
            (word,) = self._s.unpack_from(r.data, r.pos)
        except struct.error:
            raise _short(r, self._s.size) from None
        r.pos += self._s.size
        for name, mask, shift, inverted in self._parts:
            vals[name] = not word & mask if inverted else (word & mask) >> shift

    def write(self, out: bytearray, get: Get, ctx: Ctx) -> None:
        word = 0
        for name, mask, shift, inverted in self._parts:
            value = get(name)
            word |= (0 if value else mask) if inverted else (value << shift) & mask
        out += self._s.pack(word)


class Items(Entry):
    """A list of sub-records of `layout`, as many as the hidden count ``#name`` (or the
    field `count_field`) says. `share` hands fields of this record to each item's
    context under other names; `each(get, ctx, index)` gives one item's context."""

    def __init__(
        self,
        name: str,
        layout: Layout,
        count_field: str | None = None,
        share: Mapping[str, str] | None = None,
        when: Cond | None = None,
        each: Callable[[Get, Ctx, int], Ctx] | None = None,
    ) -> None:
        self.names, self.layout, self.when, self.each = (name,), layout, when, each
        self.count_key = count_field or "#" + name
        self.share = dict(share or {})

    def _ctx(self, get: Get, ctx: Ctx) -> Ctx:
        if not self.share:
            return ctx
        return {**ctx, **{key: get(name) for key, name in self.share.items()}}

    def read(self, r: Reader, vals: dict[str, Any], ctx: Ctx) -> None:
        get = vals.__getitem__
        sub = self._ctx(get, ctx)
        read = self.layout.read_record if ctx.get("records") else self.layout.read
        count = vals[self.count_key]
        if self.each is None:
            vals[self.names[0]] = [read(r, sub) for _ in range(count)]
        else:
            vals[self.names[0]] = [read(r, self.each(get, sub, i)) for i in range(count)]

    def write(self, out: bytearray, get: Get, ctx: Ctx) -> None:
        sub = self._ctx(get, ctx)
        for i, item in enumerate(get(self.names[0]) or ()):
            self.layout.write(out, item, sub if self.each is None else self.each(get, sub, i))


class IntList(Entry):
    """A list of plain integers, as many as the field `count_field` says."""

    def __init__(self, name: str, fmt: str, count_field: str) -> None:
        self.names, self.count_field = (name,), count_field
        self._fmt = fmt

    def read(self, r: Reader, vals: dict[str, Any], ctx: Ctx) -> None:
        count = vals[self.count_field]
        s = struct.Struct(f">{count}{self._fmt}")
        try:
            vals[self.names[0]] = list(s.unpack_from(r.data, r.pos))
        except struct.error:
            raise _short(r, s.size) from None
        r.pos += s.size

    def write(self, out: bytearray, get: Get, ctx: Ctx) -> None:
        values = get(self.names[0]) or ()
        out += struct.pack(f">{len(values)}{self._fmt}", *values)


class Check(Entry):
    """Nothing travels: the reader calls `check(get, ctx)`, which raises ValueError when
    what was read so far contradicts the context."""

    def __init__(self, check: Callable[[Get, Ctx], None]) -> None:
        self.check = check

    def read(self, r: Reader, vals: dict[str, Any], ctx: Ctx) -> None:
        self.check(vals.__getitem__, ctx)

    def write(self, out: bytearray, get: Get, ctx: Ctx) -> None:
        pass


class Derived(Entry):
    """A field that does not travel: the reader computes it from the fields read."""

    def __init__(self, name: str, compute: Callable[[Get], Any]) -> None:
        self.names, self.compute = (name,), compute

    def read(self, r: Reader, vals: dict[str, Any], ctx: Ctx) -> None:
        vals[self.names[0]] = self.compute(vals.__getitem__)

    def write(self, out: bytearray, get: Get, ctx: Ctx) -> None:
        pass


class Custom(Entry):
    """A field whose wire form is irregular: `read(r, get, ctx)` returns its value,
    `write(out, value, get, ctx)` appends it."""

    def __init__(
        self,
        name: str,
        read: Callable[[Reader, Get, Ctx], Any],
        write: Callable[[bytearray, Any, Get, Ctx], None],
        when: Cond | None = None,
    ) -> None:
        self.names, self.when = (name,), when
        self._read, self._write = read, write

    def read(self, r: Reader, vals: dict[str, Any], ctx: Ctx) -> None:
        vals[self.names[0]] = self._read(r, vals.__getitem__, ctx)

    def write(self, out: bytearray, get: Get, ctx: Ctx) -> None:
        self._write(out, get(self.names[0]), get, ctx)


# Field entries by wire form.
def u8(name: str, **kw: Any) -> Int:
    return Int(name, "B", **kw)


def u16(name: str, **kw: Any) -> Int:
    return Int(name, "H", **kw)


def u32(name: str, **kw: Any) -> Int:
    return Int(name, "I", **kw)


def u64(name: str, **kw: Any) -> Int:
    return Int(name, "Q", **kw)


def i16(name: str, **kw: Any) -> Int:
    return Int(name, "h", **kw)


def i32(name: str, **kw: Any) -> Int:
    return Int(name, "i", **kw)


def bytes16(name: str, when: Cond | None = None) -> Bytes:
    return Bytes(name, "H", when)


def bytes32(name: str, when: Cond | None = None) -> Bytes:
    return Bytes(name, "I", when)


def count_of(name: str) -> Callable[[Get], int]:
    """The default of a count field: the length of the list it counts."""
    return lambda get: len(get(name) or ())


def _defaults(cls: type) -> dict[str, Callable[[], Any]]:
    out: dict[str, Callable[[], Any]] = {}
    for f in dataclasses.fields(cls):
        if f.default is not dataclasses.MISSING:
            out[f.name] = lambda v=f.default: v
        elif f.default_factory is not dataclasses.MISSING:
            out[f.name] = f.default_factory
    return out


def _merged(entries: Sequence[Entry]) -> list[Entry]:
    out: list[Entry] = []
    run: list[Int] = []
    for e in [*entries, None]:
        if isinstance(e, Int) and e.fmt is not None and (not run or run[0].when is e.when):
            run.append(e)
            continue
        if run:
            out.append(run[0] if len(run) == 1 else IntRun(run))
            run = []
        if isinstance(e, Int) and e.fmt is not None:
            run.append(e)
        elif e is not None:
            out.append(e)
    return out


class Layout:
    """The compiled layout of one body (or sub-record) of record class `cls`.

    Fields of `cls` that no entry fills are options: they do not travel; the writer takes
    them from its record (a mapping without them: from the context), the reader from its
    context (`PUT`'s ``fixed_size``); a record read holds the options it was read with. Fields in
    `omit_unread` are left out of a mapping read when their entry did not travel. `needs`
    names context options a reader cannot do without."""

    def __init__(
        self, cls: type, *entries: Entry, needs: Sequence[str] = (), omit_unread: Sequence[str] = ()
    ) -> None:
        self.cls = cls
        self.entries = _merged(entries)
        self.needs = tuple(needs)
        defaults = _defaults(cls)
        names = [f.name for f in dataclasses.fields(cls)]
        filled = {n for e in entries for n in e.names}
        unknown = filled - set(names)
        if unknown:
            raise TypeError(f"{cls.__name__}: the layout names unknown fields {unknown}")
        self.fields = tuple(n for n in names if n in filled)
        self.options = tuple(n for n in names if n not in filled)
        self._omit = frozenset(omit_unread)
        self._defaults = {n: d for n, d in defaults.items() if n in filled and n not in self._omit}
        self._all_defaults = defaults
        # A body whose entries all travel, each filling fields, reads straight into the
        # mapping it gives (the hot tokens: rows, fetches, completions).
        self._direct = (
            not self.needs
            and not self.options
            and not self._omit
            and all(e.when is None and e.names for e in self.entries)
        )
        self._reads = tuple(e.read for e in self.entries)

    def _getter(self, source: Any, ctx: Ctx) -> Get:
        defaults, options = self._all_defaults, self.options
        if isinstance(source, Mapping):

            def get(name: str) -> Any:
                if name in source:
                    return source[name]
                if name[0] == "#":
                    return len(get(name[1:]) or ())
                if name in options and name in ctx:
                    return ctx[name]
                return defaults[name]() if name in defaults else None

            return get

        def get_attr(name: str) -> Any:
            if name[0] == "#":
                return len(getattr(source, name[1:]) or ())
            return getattr(source, name)

        return get_attr

    def write(self, out: bytearray, source: Any, ctx: Ctx = {}) -> None:  # noqa: B006
        get = self._getter(source, ctx)
        for e in self.entries:
            if e.when is None or e.when(get, ctx):
                e.write(out, get, ctx)

    def _read_values(self, r: Reader, ctx: Ctx) -> dict[str, Any]:
        if self.needs:
            missing = [n for n in self.needs if n not in ctx]
            if missing:
                raise ValueError(f"{self.cls.__name__}: reading it needs {', '.join(missing)}")
        vals: dict[str, Any] = {}
        for name in self.options:
            default = self._all_defaults.get(name)
            vals[name] = ctx[name] if name in ctx else (default() if default else None)
        get = vals.__getitem__
        for e in self.entries:
            if e.when is None or e.when(get, ctx):
                e.read(r, vals, ctx)
        for name, default in self._defaults.items():
            if name not in vals:
                vals[name] = default()
        return vals

    def read(self, r: Reader, ctx: Ctx = {}) -> dict[str, Any]:  # noqa: B006
        if self._direct:
            out: dict[str, Any] = {}
            for read in self._reads:
                read(r, out, ctx)
            return out
        vals = self._read_values(r, ctx)
        if self._omit:
            return {n: vals[n] for n in self.fields if n in vals}
        return {n: vals[n] for n in self.fields}

    def read_record(self, r: Reader, ctx: Ctx = {}) -> Any:  # noqa: B006
        vals = self._read_values(r, {**ctx, "records": True})
        return self.cls(**{n: vals[n] for n in (*self.fields, *self.options) if n in vals})
