"""Variables: typing from a type object and from a value, the value array and its growth,
reading and the checked store, create_var with its argument checks, and pickling."""

from __future__ import annotations

import copy
import io
import numbers
import pickle
from datetime import date, datetime, timedelta, timezone
from decimal import Decimal
from pathlib import Path

import pytest

import nivradb
from nivradb import _testing as t
from nivradb import driver, errors
from nivradb.exceptions import Error

REFUSE = object()


class Owner:
    """An owner of variables whose value check records its calls and doubles integers."""

    def __init__(self) -> None:
        calls: list = []

        def check(dbtype: object, value: object) -> object:
            calls.append((dbtype, value))
            if value == "refuse":
                return REFUSE
            if value == "bad":
                raise ValueError("bad value")
            return value * 2 if isinstance(value, int) else value

        # The check holds no reference back to this object: the stub is no garbage
        # collector container, so a cycle through it would never be freed.
        self.calls = calls
        self.stub = t.ValueCheckStub(check, REFUSE)


@pytest.fixture
def owner() -> Owner:
    return Owner()


class IntSub(int):
    pass


@pytest.mark.parametrize(
    ("typ", "type_name"),
    [
        (int, "DB_TYPE_BINARY_INTEGER"), (float, "DB_TYPE_BINARY_FLOAT"),
        (Decimal, "DB_TYPE_NUMBER"), (str, "DB_TYPE_CHAR"), (bytes, "DB_TYPE_BYTE"),
        (bool, "DB_TYPE_BOOLEAN"), (date, "DB_TYPE_DATE"), (datetime, "DB_TYPE_TIMESTAMP"),
        (timedelta, "DB_TYPE_INTERVAL_DS"), (driver.DB_TYPE_CLOB, "DB_TYPE_CLOB"),
        (driver.STRING, "DB_TYPE_VARCHAR"), (driver.NUMBER, "DB_TYPE_NUMBER"),
    ],
)  # fmt: skip
def test_typing_from_a_type(typ: object, type_name: str) -> None:
    var = t.create_var(None, typ)
    assert var._cyobj.dbtype is getattr(driver, type_name)


@pytest.mark.parametrize(
    ("typ", "code", "details"),
    [
        ("text", "ERR_EXPECTING_TYPE", {}),
        (3, "ERR_EXPECTING_TYPE", {}),
        (IntSub, "ERR_PYTHON_TYPE_NOT_SUPPORTED", {"typ": IntSub}),
        (dict, "ERR_PYTHON_TYPE_NOT_SUPPORTED", {"typ": dict}),
    ],
)
def test_typing_from_a_type_refused(typ: object, code: str, details: dict) -> None:
    with pytest.raises(Error) as info:
        t.create_var(None, typ)
    assert (info.value.code, info.value.details) == (getattr(errors, code), details)


def test_typing_from_an_empty_group() -> None:
    var = driver.CyVar()
    with pytest.raises(IndexError):
        t.var_type_from_type(var, driver.ApiType("EMPTY"))
    assert var.dbtype is None


def value_cases(tmp_path: Path) -> list[tuple[object, str]]:
    path = tmp_path / "data.bin"
    path.write_bytes(b"x")
    return [
        (None, "DB_TYPE_VARCHAR"), (True, "DB_TYPE_BOOLEAN"), ("text", "DB_TYPE_VARCHAR"),
        (b"raw", "DB_TYPE_BYTE"), (5, "DB_TYPE_NUMBER"), (5.0, "DB_TYPE_NUMBER"),
        (Decimal(5), "DB_TYPE_NUMBER"), (datetime(2020, 1, 2), "DB_TYPE_TIMESTAMP"),
        (datetime(2020, 1, 2, tzinfo=timezone.utc), "DB_TYPE_TIMESTAMP_TZ"),
        (date(2020, 1, 2), "DB_TYPE_DATE"), (timedelta(1), "DB_TYPE_INTERVAL_DS"),
        (nivradb.IntervalYM(1, 2), "DB_TYPE_INTERVAL_YM"),
        (nivradb.LOB._create_with_cyobj(type("L", (), {"dbtype": driver.DB_TYPE_NCLOB})()),
         "DB_TYPE_NCLOB"),
        (open(path, "rb"), "DB_TYPE_BYTE"),  # noqa: SIM115 - closed by the test
    ]  # fmt: skip


def test_typing_from_values(tmp_path: Path) -> None:
    for value, type_name in value_cases(tmp_path):
        var = driver.CyVar()
        t.var_type_from_value(var, value)
        assert var.dbtype is getattr(driver, type_name), value
        if isinstance(value, io.IOBase):
            value.close()


def test_typing_from_values_refused(tmp_path: Path) -> None:
    var = driver.CyVar()
    with pytest.raises(Error) as info:
        t.var_type_from_value(var, bytearray(b"x"))
    assert info.value.details == {"type_name": "bytearray"}
    path = tmp_path / "data.txt"
    path.write_text("x")
    with open(path) as text_file, pytest.raises(Error) as info:
        t.var_type_from_value(var, text_file)
    assert info.value.code == "ERR_UNUSABLE_FILE_VALUE"
    lob = nivradb.LOB._create_with_cyobj(type("L", (), {"dbtype": "CLOB"})())
    with pytest.raises(TypeError):
        t.var_type_from_value(var, lob)
    assert var.dbtype is None


class _VirtualInt:
    """An integral number only by registration with numbers.Integral."""

    def __index__(self) -> int:
        return 5

    def __int__(self) -> int:
        return 5


numbers.Integral.register(_VirtualInt)


def _claiming(cls: type | None) -> object:
    """A value whose __class__, a property written in Python, names `cls` (or raises)."""

    class Claims:
        @property  # type: ignore[misc]
        def __class__(self) -> type:
            if cls is None:
                raise LookupError("no class to tell")
            return cls

    return Claims()


@pytest.mark.parametrize(
    ("value", "type_name"),
    [
        (_VirtualInt(), "DB_TYPE_NUMBER"),
        (_claiming(Decimal), "DB_TYPE_NUMBER"),
        (_claiming(timedelta), "DB_TYPE_INTERVAL_DS"),
    ],
    ids=["registered", "claims-decimal", "claims-timedelta"],
)
def test_typing_asks_classes_that_answer_in_python(value: object, type_name: str) -> None:
    # An abstract base class answers through its metaclass, a plain class through the
    # value's __class__ when the type alone says no: both as isinstance() would.
    var = driver.CyVar()
    t.var_type_from_value(var, value)
    assert var.dbtype is getattr(driver, type_name)


def test_typing_passes_on_the_error_of_a_class_check() -> None:
    with pytest.raises(LookupError, match="no class to tell"):
        t.var_type_from_value(driver.CyVar(), _claiming(None))


def test_a_typed_variable_keeps_its_type() -> None:
    var = driver.CyVar()
    t.var_type_from_value(var, 7)
    t.var_type_from_value(var, Decimal(1))  # the same type: nothing changes
    with pytest.raises(Error) as info:
        t.var_type_from_value(var, "text")
    assert info.value.code == errors.ERR_MIXED_ELEMENT_TYPES
    assert info.value.details == {"element": "text"}
    assert var.dbtype is driver.DB_TYPE_NUMBER


def test_create_var_fields_and_arguments() -> None:
    var = t.create_var("conn", int, 3, str, repr, 1)
    assert isinstance(var, nivradb.Var) and var.num_elements == 3
    core = var._cyobj
    assert (core.inconverter, core.outconverter, core.convert_nulls) == (str, repr, True)
    assert core.get_all_values() == [None, None, None]
    assert t.var_internals(core)["_conn_impl"] == "conn"
    assert t.create_var(None, int, 0)._cyobj.num_elements == 1  # no element count is one
    for bad, exc, text in [(-1, OverflowError, "can't convert negative value to uint32_t"),
                           (2**32, OverflowError, "value too large to convert to uint32_t"),
                           ("3", TypeError, "an integer is required")]:
        with pytest.raises(exc, match=text):
            t.create_var(None, int, bad)
    with pytest.raises(ZeroDivisionError):
        t.create_var(None, int, 1, None, None, ZeroDivision())


class ZeroDivision:
    def __bool__(self) -> bool:
        raise ZeroDivisionError


def test_a_direct_variable_has_no_values() -> None:
    var = driver.CyVar()
    assert (var.num_elements, var.dbtype, var.convert_nulls, var.inconverter,
            var.outconverter) == (0, None, False, None, None)
    assert var.get_all_values() == []
    with pytest.raises(IndexError, match="position out of range"):
        var.get_value(0)
    with pytest.raises(TypeError, match="not subscriptable"):
        t.var_get_scalar(var, 0)
    for field in ("num_elements", "dbtype", "convert_nulls", "inconverter", "outconverter"):
        with pytest.raises(AttributeError):
            setattr(var, field, None)


def test_positions_are_checked() -> None:
    var = t.create_var(None, int, 3)._cyobj
    assert var.get_value(2) is None
    with pytest.raises(IndexError, match="position out of range"):
        var.get_value(3)
    with pytest.raises(OverflowError, match="negative"):
        var.get_value(-1)
    with pytest.raises(IndexError, match="position out of range"):
        var.set_value(3, 1)


def test_growth_for_a_bind_pass(owner: Owner) -> None:
    var = t.create_var(owner.stub, int, 5)._cyobj
    var.set_value(4, 2)
    t.var_on_reset_bind(var, 3)  # large enough: values stay
    assert (var.num_elements, var.get_value(4)) == (5, 4)
    small = t.create_var(owner.stub, int, 1)._cyobj
    small.set_value(0, 1)
    t.var_on_reset_bind(small, 3)  # grows: every value is dropped
    assert small.get_all_values() == [None, None, None]


def test_checked_store(owner: Owner) -> None:
    var = t.create_var(owner.stub, int, 2, inconverter=lambda v: v + 1)._cyobj
    var.set_value(0, 4)
    assert owner.calls[-1] == (driver.DB_TYPE_BINARY_INTEGER, 5)  # after the inconverter
    assert var.get_value(0) == 10  # the check's value is stored
    with pytest.raises(ValueError, match="bad value"):
        t.create_var(owner.stub, str, 1)._cyobj.set_value(0, "bad")

    plain = t.create_var(owner.stub, str, 1)._cyobj
    plain.set_value(0, "kept")
    assert t.var_check_and_set(plain, 0, "refuse") is False  # refused through the flag
    assert plain.get_value(0) == "kept"
    assert t.var_check_and_set(plain, 0, "new") is True and plain.get_value(0) == "new"

    def failing(value: object) -> object:
        raise KeyError("inconverter")

    guarded = t.create_var(owner.stub, int, 1, inconverter=failing)._cyobj
    with pytest.raises(KeyError):
        guarded.set_value(0, 1)
    assert guarded.get_value(0) is None


@pytest.mark.parametrize(
    ("owner", "exc", "text"),
    [
        (None, AttributeError, "'NoneType' object has no attribute '_check_value'"),
        ("conn", TypeError, "Cannot convert str to nivradb.driver.CyConnection"),
    ],
)
def test_store_without_a_connection(owner: object, exc: type, text: str) -> None:
    var = t.new_var(owner)
    t.var_type_from_type(var, int)
    t.var_finalize_init(var)
    with pytest.raises(exc, match=text):
        var.set_value(0, 1)
    assert var.get_all_values() == [None]


def test_a_copied_variable_keeps_its_connections_check() -> None:
    # A copy is restored from the variable's state: its owner's check is found again.
    conn = driver.CyConnection("nivraxe:HOST=h;SERVICE=1;", "u", "p")
    original = t.create_var(conn, int, 1)._cyobj
    for var in (original, copy.copy(original)):
        assert t.var_internals(var)["_conn_impl"] is conn
        var.set_value(0, 2.7)
        assert var.get_value(0) == 2  # a float bound to an integer type is truncated
        with pytest.raises(Error) as info:
            var.set_value(0, "text")
        assert info.value.code == errors.ERR_UNSUPPORTED_PYTHON_TYPE_FOR_DB_TYPE


def test_package_var_reads_through_the_core() -> None:
    var = t.create_var(None, str, 2)
    assert var.type is driver.DB_TYPE_CHAR
    assert var.values == [None, None] and var.getvalue(1) is None


def test_variable_pickles_its_fields() -> None:
    var = t.create_var(None, float, 2)._cyobj
    back = pickle.loads(pickle.dumps(var))
    assert (back.dbtype, back.num_elements, back.get_all_values()) == (
        driver.DB_TYPE_BINARY_FLOAT, 2, [None, None])
