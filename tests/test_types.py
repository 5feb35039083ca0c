"""Database type objects, their registries and lookups, and the type groups."""

from __future__ import annotations

import pickle
from collections.abc import Iterator

import pytest

import nivradb
from nivradb import _testing as t
from nivradb import driver
from nivradb.exceptions import NotSupportedError

# constant: (num, server name, server type code, internal type, extended id)
BUILT_IN = {
    "DB_TYPE_BINARY_FLOAT": (2007, "FLOAT", 3, 11, 0),
    "DB_TYPE_BINARY_INTEGER": (2009, "INTEGER", 2, 1, 0),
    "DB_TYPE_BLOB": (2019, "BLOB", 41, 10, 10),
    "DB_TYPE_BOOLEAN": (2022, "BOOLEAN", 41, 5, 5),
    "DB_TYPE_CHAR": (2003, "CHAR", 0, 3, 0),
    "DB_TYPE_CLOB": (2017, "CLOB", 41, 10, 11),
    "DB_TYPE_CURSOR": (2021, "CURSOR", 52, 12, 27),
    "DB_TYPE_DATE": (2011, "DATE", 7, 6, 0),
    "DB_TYPE_INTERVAL_DS": (2015, "INTERVAL DAY TO SECOND", 14, 9, 0),
    "DB_TYPE_INTERVAL_YM": (2016, "INTERVAL YEAR TO MONTH", 14, 9, 0),
    "DB_TYPE_LONG": (2024, "LONG", 41, 3, 33),
    "DB_TYPE_NCHAR": (2004, "NCHAR", 15, 3, 0),
    "DB_TYPE_NCLOB": (2018, "NCLOB", 41, 10, 31),
    "DB_TYPE_NUMBER": (2010, "DECIMAL", 5, 2, 0),
    "DB_TYPE_NVARCHAR": (2002, "NVARCHAR", 16, 3, 0),
    "DB_TYPE_RAW": (2006, "RAW", 40, 4, 35),
    "DB_TYPE_ROWID": (2005, "ROWID", 2006, 1, 0),
    "DB_TYPE_TIMESTAMP": (2012, "TIMESTAMP", 10, 7, 0),
    "DB_TYPE_TIMESTAMP_TZ": (2013, "TIMESTAMP WITH TIME ZONE", 65, 8, 0),
    "DB_TYPE_TIMESTAMP_LTZ": (2014, "TIMESTAMP WITH LOCAL TIME ZONE", 1001, 8, 0),
    "DB_TYPE_VARCHAR": (2001, "VARCHAR", 13, 3, 0),
    "DB_TYPE_BYTE": (2034, "BYTE", 11, 4, 0),
    "DB_TYPE_TEXT": (2035, "TEXT", 12, 3, 0),
    "DB_TYPE_LVARCHAR": (2031, "LVARCHAR", 40, 3, 1),
    "DB_TYPE_JSON": (2027, "JSON", 40, 3, 25),
    "DB_TYPE_CLOB2": (2026, "CLOB2", 40, 3, 29),
}


@pytest.fixture
def registries() -> Iterator[tuple[list, dict, dict]]:
    """The three registries, restored after a test that adds types at run time."""
    by_num, by_name, by_key = t.db_type_registries()
    saved = (list(by_num), dict(by_name), dict(by_key))
    yield by_num, by_name, by_key
    by_num[:] = saved[0]
    by_name.clear()
    by_name.update(saved[1])
    by_key.clear()
    by_key.update(saved[2])


def test_built_in_objects_carry_their_fields() -> None:
    for constant, (num, nivra_name, code, internal, ext) in BUILT_IN.items():
        obj = getattr(driver, constant)
        assert t.db_type_fields(obj) == (num, constant, nivra_name, code, internal, ext)
        assert (obj.num, obj.name) == (num, constant)
        assert repr(obj) == f"<DbType {constant}>"


def test_aliases_are_the_same_objects() -> None:
    assert driver.DB_TYPE_BINARY_DOUBLE is driver.DB_TYPE_BINARY_FLOAT
    assert driver.DB_TYPE_LONG_NVARCHAR is driver.DB_TYPE_LONG
    assert repr(driver.DB_TYPE_BINARY_DOUBLE) == "<DbType DB_TYPE_BINARY_FLOAT>"


def test_attributes_are_read_only() -> None:
    with pytest.raises(AttributeError):
        driver.DB_TYPE_VARCHAR.num = 1  # type: ignore[misc]
    with pytest.raises(AttributeError):
        driver.DB_TYPE_VARCHAR.nivra_name  # noqa: B018  (not visible from Python)


def test_registries_after_import() -> None:
    by_num, by_name, by_key = t.db_type_registries()
    assert len(by_num) == 37
    empty = [i for i, v in enumerate(by_num) if v is None]
    assert empty == [0, 8, 20, 23, 25, 28, 29, 30, 32, 33, 36]
    assert len(by_name) == 30 and "NUMBER" not in by_name
    assert len(by_key) == 25
    # The two intervals share a key; the later one holds it.
    assert by_key[14 * 256] is driver.DB_TYPE_INTERVAL_YM


@pytest.mark.parametrize(
    ("num", "expected"),
    [(2001, "DB_TYPE_VARCHAR"), (2015, "DB_TYPE_INTERVAL_DS"), (2035, "DB_TYPE_TEXT")],
)
def test_from_num(num: int, expected: str) -> None:
    assert t.db_type_from_num(num) is getattr(driver, expected)


@pytest.mark.parametrize(
    ("num", "slot"), [(2008, 8), (2020, 20), (2037, 37), (0, 0), (1999, 4294967295)]
)
def test_from_num_misses_report_the_slot(num: int, slot: int) -> None:
    with pytest.raises(NotSupportedError, match=f"number {slot} is not"):
        t.db_type_from_num(num)


@pytest.mark.parametrize(
    ("code", "ext", "expected"),
    [(40, 1, "DB_TYPE_LVARCHAR"), (41, 10, "DB_TYPE_BLOB"), (13, 0, "DB_TYPE_VARCHAR"),
     (14, 0, "DB_TYPE_INTERVAL_YM")],
)
def test_from_server_code_and_extended_id(code: int, ext: int, expected: str) -> None:
    assert t.db_type_from_nivra_num_and_extended(code, ext) is getattr(driver, expected)


def test_from_server_code_miss_names_the_code() -> None:
    with pytest.raises(NotSupportedError, match="number 40 is not"):
        t.db_type_from_nivra_num_and_extended(40, 0)


@pytest.mark.parametrize(
    ("name", "expected"),
    [("REAL", "DB_TYPE_BINARY_FLOAT"), ("DOUBLE PRECISION", "DB_TYPE_BINARY_FLOAT"),
     ("FLOAT", "DB_TYPE_BINARY_FLOAT"), ("BIGINT", "DB_TYPE_BINARY_INTEGER"),
     ("SMALLINT", "DB_TYPE_BINARY_INTEGER"), ("VARCHAR", "DB_TYPE_VARCHAR"),
     ("DECIMAL", "DB_TYPE_NUMBER"), ("INTERVAL DAY TO SECOND", "DB_TYPE_INTERVAL_DS")],
)
def test_from_server_name(name: str, expected: str) -> None:
    assert t.db_type_from_nivra_name(name) is getattr(driver, expected)


def test_from_server_name_miss_and_unhashable(monkeypatch: pytest.MonkeyPatch) -> None:
    calls: list[tuple[str, dict]] = []

    def fake_raise_err(code: str, **details: object) -> None:
        calls.append((code, details))
        raise NotSupportedError(code)

    monkeypatch.setattr(nivradb.errors, "_raise_err", fake_raise_err)
    with pytest.raises(NotSupportedError):
        t.db_type_from_nivra_name("varchar")
    assert calls == [("ERR_NIVRAXE_TYPE_NAME_NOT_SUPPORTED", {"name": "varchar"})]
    with pytest.raises(TypeError):
        t.db_type_from_nivra_name([])


GROUPS = {
    "BINARY": ["DB_TYPE_BYTE", "DB_TYPE_BLOB", "DB_TYPE_RAW"],
    "DATETIME": ["DB_TYPE_TIMESTAMP", "DB_TYPE_DATE", "DB_TYPE_TIMESTAMP_LTZ",
                 "DB_TYPE_TIMESTAMP_TZ"],
    "NUMBER": ["DB_TYPE_NUMBER", "DB_TYPE_BINARY_DOUBLE", "DB_TYPE_BINARY_FLOAT",
               "DB_TYPE_BINARY_INTEGER"],
    "ROWID": ["DB_TYPE_ROWID"],
    "STRING": ["DB_TYPE_VARCHAR", "DB_TYPE_NVARCHAR", "DB_TYPE_CHAR", "DB_TYPE_NCHAR",
               "DB_TYPE_LONG", "DB_TYPE_LVARCHAR", "DB_TYPE_CLOB", "DB_TYPE_NCLOB"],
}


def test_groups_and_their_members() -> None:
    for name, members in GROUPS.items():
        group = getattr(driver, name)
        assert group.name == name and repr(group) == f"<ApiType {name}>"
        assert t.api_type_members(group) == tuple(getattr(driver, m) for m in members)
        assert hash(group) == hash(name)
    grouped = {m for members in GROUPS.values() for m in members}
    for constant in BUILT_IN:
        obj = getattr(driver, constant)
        in_groups = [g for g in GROUPS if getattr(driver, g) == obj]
        assert in_groups == ([g for g in GROUPS if constant in GROUPS[g]])
        if constant not in grouped:
            assert in_groups == []


def test_group_comparisons() -> None:
    assert driver.STRING == driver.DB_TYPE_VARCHAR
    assert driver.DB_TYPE_VARCHAR == driver.STRING
    assert driver.NUMBER == driver.DB_TYPE_BINARY_DOUBLE
    assert not (driver.STRING != driver.DB_TYPE_VARCHAR)
    assert driver.STRING != driver.DB_TYPE_NUMBER
    assert not (driver.STRING == driver.DB_TYPE_TEXT)
    assert not (driver.STRING == "STRING")
    assert driver.STRING == driver.STRING
    assert driver.DB_TYPE_CHAR != driver.DB_TYPE_NCHAR
    with pytest.raises(TypeError):
        driver.STRING < driver.NUMBER  # noqa: B015


def test_group_constructor() -> None:
    empty = driver.ApiType("EMPTY")
    assert empty != driver.DB_TYPE_VARCHAR and t.api_type_members(empty) == ()
    assert driver.ApiType(name="X").name == "X"
    assert driver.ApiType(None).name is None
    with pytest.raises(TypeError):
        driver.ApiType()
    with pytest.raises(TypeError, match="Expected unicode, got bytes"):
        driver.ApiType(b"X")


def test_pickling_restores_the_module_constants() -> None:
    for obj in (driver.DB_TYPE_VARCHAR, driver.DB_TYPE_BINARY_DOUBLE, driver.NUMBER):
        assert pickle.loads(pickle.dumps(obj)) is obj
    assert driver.DB_TYPE_VARCHAR.__reduce__() == "DB_TYPE_VARCHAR"
    assert driver.NUMBER.__reduce__() == "NUMBER"
    with pytest.raises(TypeError):
        driver.NUMBER.__reduce__(1)


def test_constructor_registers_a_new_type(registries: tuple[list, dict, dict]) -> None:
    by_num, by_name, by_key = registries
    new = driver.DbType(2008, "DB_TYPE_X", "XTYPE", 99, internal_type=3, extended_id=2)
    assert by_num[8] is new and by_name["XTYPE"] is new and by_key[99 * 256 + 2] is new
    assert t.db_type_from_num(2008) is new
    zero = driver.DbType(0, None, None, 98, 1)
    assert by_num[0] is zero and by_name[None] is zero
    assert repr(zero) == "<DbType None>"
    first = driver.DbType(2000, "DB_TYPE_Y", "YTYPE", 97, 1)
    assert by_num[0] is first and t.db_type_fields(first)[0] == 2000


@pytest.mark.parametrize(
    ("args", "error", "text"),
    [
        ((2008, "N", "X", -1, 1), OverflowError, "can't convert negative value to uint32_t"),
        ((2008, "N", "X", 2**24, 1), OverflowError, "value too large to convert to uint32_t"),
        ((70000, "N", "X", 1, 1), OverflowError, "value too large to convert to uint16_t"),
        ((-1, "N", "X", 1, 1), OverflowError, "can't convert negative value to uint16_t"),
        ((2008, "N", "X", 1, 256), OverflowError, "value too large to convert to uint8_t"),
        ((2008, b"N", "X", 1, 1), TypeError, "Expected unicode, got bytes"),
        ((2008, "N", "X", object(), 1), TypeError, "unsupported operand"),
        ((2008, "N", "X", "1", 1), TypeError, "str"),
        ((2008, "N", 5, 1, 1), TypeError, "Expected unicode, got int"),
        ((2037, "N", "X", 1, 1), IndexError, "out of range"),
        ((1990, "N", "X", 1, 1), IndexError, "out of range"),
    ],
)
def test_constructor_refuses_bad_fields(
    registries: tuple[list, dict, dict], args: tuple, error: type, text: str
) -> None:
    by_num, by_name, by_key = registries
    before = (list(by_num), dict(by_name), dict(by_key))
    with pytest.raises(error, match=text):
        driver.DbType(*args)
    assert (list(by_num), dict(by_name), dict(by_key)) == before
