"""Built-in constants and tables, the column-type lookup and the protocol feature header."""

from __future__ import annotations

import subprocess
import sys

import pytest

from nivradb import _testing, driver, errors
from nivradb.exceptions import NotSupportedError

LIMITS = {
    "INIT_BUFFER_SIZE": 8192,
    "MAX_BUFFER_SIZE": 8388608,
    "MAX_SQLCHAR_SIZE": 65534,
    "MIN_SQLINT": -2147483647,
    "MAX_SQLINT": 2147483647,
    "MIN_SQLBIGINT": -9223372036854775807,
    "MAX_SQLBIGINT": 9223372036854775807,
    "ASF_AMBIG_SEOL": 3,
    "SLTYPE_CONREJ": 3,
    "SLTYPE_REDIRECT": 13,
}

# DB_TYPE_MAPPING in the order its entries are made.
MAPPING = [
    (1, 2009), (2, 2009), (17, 2009), (52, 2009), (6, 2009), (18, 2009), (53, 2009),
    (4, 2007), (3, 2007), (5, 2010), (0, 2003), (15, 2004), (13, 2001), (16, 2002),
    (63, 2001), (64, 2002), (43, 2031), (2004, 2027), (2005, 2026), (2007, 2024),
    (2008, 2006), (7, 2011), (10, 2012), (65, 2013), (14, 2015), ("INTERVAL_YM", 2016),
    (2000, 2019), (2001, 2017), (2002, 2018), (11, 2034), (12, 2035), (45, 2022), (2003, 2021),
]

# The flags of each header byte, bit 0 first, and the byte they make.
FLAGS = [
    ("PROTOCOL_BYTE_1", 0xFF, "KYVER9_0302 BWT723VER KYVER9_0301 KYVER9_03 KYVER9_02 KYVER "
     "BWT722VER ASFVER", "11111111"),
    ("PROTOCOL_BYTE_2", 0xFC, "KYVER9_0309 KYVER9_0308 KYVER9_0307 KYVER9_0306 KYVER9_0305 "
     "KYVER9_0304 RMG730VER KYVER9_0303", "00111111"),
    ("PROTOCOL_BYTE_3", 0x7F, "KYVER7_00 KYVER6_00 KYVER5_01 KYVER5_00 KYVER4_10 ZHL8_40 "
     "ZHL8_31 KYVER9_0310", "11111110"),
    ("PROTOCOL_BYTE_4", 0xFC, "KYVER9_0312 KYVER9_0311 KYVER9_00 KYVER8_00 KYVER7_31 KYVER7_21 "
     "KYVER7_10 KYVER7_01", "00111111"),
    ("PROTOCOL_BYTE_5", 0x3C, "KYVER9_0320 KYVER9_0319 KYVER9_0318 KYVER9_0317 KYVER9_0316 "
     "KYVER9_0315 KYVER9_0314 KYVER9_0313", "00111100"),
    ("PROTOCOL_BYTE_6", 0x8C, "KYVER9_0327 KYVER9_0326 KYVER9_0325 KYVER9_0324 KYVER9_0323 "
     "KYVER9_0322 KYVER7_31GW KYVER9_0321", "00110001"),
    ("PROTOCOL_BYTE_7", 0xAA, "KYVER9_0335 KYVER9_0334 KYVER9_0333 KYVER9_0332 KYVER9_0331 "
     "KYVER9_0330 KYVER9_0329 KYVER9_0328", "01010101"),
    ("PROTOCOL_BYTE_8", 0x97, "KYVER9_0343 KYVER9_0342 KYVER9_0341 UNUSED_0804 KYVER9_0339 "
     "UNUSED_0806 UNUSED_0807 KYVER9_0336", "11101001"),
    ("PROTOCOL_BYTE_9", 0x15, "UNUSED_0901 UNUSED_0902 KYVER12_OUTPAR UNUSED_0904 KYVER12_32K "
     "UNUSED_0906 UNUSED_0907 UNUSED_0908", "10101000"),
]


def test_limits_and_login_constants() -> None:
    for name, value in LIMITS.items():
        assert getattr(driver, name) == value, name
        assert type(getattr(driver, name)) is int


def test_var_datatypes_and_statement_sets() -> None:
    assert driver.VAR_DATATYPES == [13, 16, 63, 64, 40]
    refs = _testing.internal_refs()
    assert refs["AUTOCOMMIT_STMTS"] == (14, 15, 29)
    assert refs["AUTOBEGIN_STMTS"] == (55,)
    assert refs["NOT_AUTOCOMMIT_AUTOBEGIN_STMTS"] == (6, 4, 33, 5, 32, 159, 56, 2, 3, 55)


def test_db_type_mapping_entries_in_order() -> None:
    assert list(driver.DB_TYPE_MAPPING.items()) == MAPPING


@pytest.mark.parametrize(
    ("type_code", "extended_id", "length", "key"),
    [
        (40, 1, 0, 43), (40, 25, 0, 2004), (40, 29, 0, 2005), (40, 35, 0, 2008), (40, 2, 0, 40),
        (41, 5, 0, 45), (41, 10, 0, 2000), (41, 11, 0, 2001), (41, 31, 0, 2002),
        (41, 33, 0, 2007), (41, 1, 0, 41),
        # An interval is year-month exactly when its qualifier starts at YEAR or MONTH,
        # whatever its digit count: YEAR(4) TO MONTH, MONTH(3) TO MONTH, YEAR(5) TO MONTH;
        # HOUR(2) TO MINUTE and DAY(2) TO FRACTION(5) are day-second.
        (14, 0, 0x0602, "INTERVAL_YM"), (14, 0, 0x0322, "INTERVAL_YM"),
        (14, 0, 0x0702, "INTERVAL_YM"), (14, 0, 0x0468, 14), (14, 0, 0x0B4F, 14),
        (41, 0x1000A, 0, 41), (52, 0x1001B, 0, 52),
        (52, 27, 0, 2003), (52, 0, 0, 52),
        (2, 27, 0, 2), (13, 1, 4, 13), (9, 0, 0, 9),
    ],
)
def test_column_type_key(type_code: int, extended_id: int, length: int, key: object) -> None:
    assert _testing.column_type_key(type_code, extended_id, length) == key


@pytest.mark.parametrize(("type_code", "extended_id"), [(40, 2), (9, 0), (44, 0), (41, 0)])
def test_unmapped_column_is_not_supported(type_code: int, extended_id: int) -> None:
    with pytest.raises(NotSupportedError) as info:
        _testing.db_type_for_column(type_code, extended_id, 0)
    assert info.value.code == errors.ERR_DATATYPE_NOT_SUPPORTED
    assert str(type_code) in str(info.value)


def test_column_lookup_reads_the_mapping_at_use(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(driver, "DB_TYPE_MAPPING", {})
    with pytest.raises(NotSupportedError) as info:
        _testing.db_type_for_column(2, 0, 4)
    assert info.value.details == {"data_type": 2}
    # A number that names no database type is refused by the type lookup.
    monkeypatch.setattr(driver, "DB_TYPE_MAPPING", {2: 2008})
    with pytest.raises(NotSupportedError) as info:
        _testing.db_type_for_column(2, 0, 4)
    assert info.value.code == errors.ERR_NIVRAXE_TYPE_NOT_SUPPORTED
    assert info.value.details == {"num": 8}


@pytest.mark.parametrize(
    ("type_code", "extended_id", "length", "type_name"),
    [
        (41, 10, 0, "DB_TYPE_BLOB"), (14, 0, 0x0602, "DB_TYPE_INTERVAL_YM"),
        (14, 0, 0x0468, "DB_TYPE_INTERVAL_DS"), (52, 27, 0, "DB_TYPE_CURSOR"),
        (52, 0, 0, "DB_TYPE_BINARY_INTEGER"), (40, 1, 0, "DB_TYPE_LVARCHAR"),
        (45, 0, 0, "DB_TYPE_BOOLEAN"),
    ],
)
def test_column_resolves_to_its_database_type(
    type_code: int, extended_id: int, length: int, type_name: str
) -> None:
    found = _testing.db_type_for_column(type_code, extended_id, length)
    assert found is getattr(driver, type_name)


@pytest.mark.parametrize(("tuple_name", "byte", "flags", "bits"), FLAGS)
def test_protocol_flags_and_byte_tuples(tuple_name: str, byte: int, flags: str,
                                        bits: str) -> None:
    names = ["PROTOCOL_" + f for f in flags.split()]
    values = tuple(int(b) for b in bits)
    assert tuple(getattr(driver, n) for n in names) == values
    assert getattr(driver, tuple_name) == values
    assert sum(v << i for i, v in enumerate(values)) == byte
    # Each byte's flags come right before its tuple in the namespace.
    ns = list(vars(driver))
    start = ns.index(names[0])
    assert ns[start:start + 9] == [*names, tuple_name]


def test_protocol_header_and_its_negotiated_copy() -> None:
    refs = _testing.internal_refs()
    offer = bytes.fromhex("FF FC 7F FC 3C 8C AA 97 15")
    assert type(refs["PROTOCOL_HEADER"]) is bytes
    assert refs["PROTOCOL_HEADER"] == offer
    final = refs["final_protocol_header"]
    assert type(final) is bytearray
    assert _testing.internal_refs()["final_protocol_header"] is final
    # Any login in this process narrows the negotiated copy, so its starting value is read
    # in a fresh interpreter.
    probe = "from nivradb import _testing as t; print(t.internal_refs()['final_protocol_header'])"
    fresh = subprocess.run(
        [sys.executable, "-c", probe], capture_output=True, text=True, check=True
    )
    assert fresh.stdout.strip() == repr(bytearray(offer))
    assert len([n for n in vars(driver) if n.startswith("PROTOCOL_")]) == 72 + 9


def test_header_is_computed_once(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(driver, "PROTOCOL_KYVER9_0302", 0)
    monkeypatch.setattr(driver, "PROTOCOL_BYTE_1", (0,) * 8)
    assert _testing.internal_refs()["PROTOCOL_HEADER"][0] == 0xFF


@pytest.mark.parametrize(
    ("tuples", "expected"),
    [
        (((0, 0, 1, 1, 1, 1, 1, 1), (1, 0, 1, 0, 1, 0, 0, 0)), b"\xfc\x15"),
        (((1,) * 9,), b"\xff"),  # only the low eight bits are kept
        ((), b""),
        (((),), b"\x00"),
    ],
)
def test_get_protocol_header(tuples: tuple, expected: bytes) -> None:
    assert _testing.get_protocol_header(tuples) == expected
