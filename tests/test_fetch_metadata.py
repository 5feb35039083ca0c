"""Column metadata: the database type, precision, scale, sizes and nullability of every
kind of described column, the errors for columns without a database type, and the
package's DB-API description built from it."""

from __future__ import annotations

import pickle

import pytest
from describe_support import Col, describe

import nivradb
from nivradb import _testing as t
from nivradb import driver, errors
from nivradb.exceptions import NotSupportedError


def metadata(col: Col) -> object:
    token = describe([col])
    return t.column_metadata(col.name, token_field(token))


def token_field(token: object) -> object:
    state = t.FetchState()
    state.handle_describe(token, is_query=False)
    return state.output_fields[0]


# (type code, extended id, encoded length) -> type, precision, scale, size, buffer size
COLUMNS = [
    # numbers
    ((5, 0, 0x1002), "DB_TYPE_NUMBER", 16, 2, 0, 0),       # DECIMAL(16,2)
    ((5, 0, 0x20FF), "DB_TYPE_NUMBER", 32, 0, 0, 0),       # DECIMAL(32), floating
    ((3, 0, 8), "DB_TYPE_BINARY_FLOAT", 50, 0, 0, 0),      # FLOAT
    ((4, 0, 0x1234), "DB_TYPE_BINARY_FLOAT", 50, 0, 0, 0),  # SMALLFLOAT, whatever its length
    ((2, 0, 4), "DB_TYPE_BINARY_INTEGER", 0, 0, 0, 0),     # INTEGER
    ((1, 0, 2), "DB_TYPE_BINARY_INTEGER", 0, 0, 0, 0),     # SMALLINT
    ((17, 0, 10), "DB_TYPE_BINARY_INTEGER", 0, 0, 0, 0),   # INT8
    ((6, 0, 4), "DB_TYPE_BINARY_INTEGER", 0, 0, 0, 0),     # SERIAL
    ((18, 0, 10), "DB_TYPE_BINARY_INTEGER", 0, 0, 0, 0),   # SERIAL8
    ((52, 0, 8), "DB_TYPE_BINARY_INTEGER", 0, 0, 0, 0),    # BIGINT
    ((53, 0, 8), "DB_TYPE_BINARY_INTEGER", 0, 0, 0, 0),    # BIGSERIAL
    ((52, 27, 8), "DB_TYPE_CURSOR", 0, 0, 0, 0),           # a cursor returned as a value
    # characters: a fixed-length column's size is its whole length
    ((0, 0, 10), "DB_TYPE_CHAR", 0, 0, 10, 60),
    ((0, 0, 300), "DB_TYPE_CHAR", 0, 0, 300, 1800),
    ((15, 0, 0x7FFF), "DB_TYPE_NCHAR", 0, 0, 32767, 196602),
    ((13, 0, 0x1464), "DB_TYPE_VARCHAR", 20, 100, 100, 600),  # VARCHAR(100, 20)
    ((63, 0, 0x00FF), "DB_TYPE_VARCHAR", 0, 0, 255, 1530),
    ((16, 0, 0x0A20), "DB_TYPE_NVARCHAR", 10, 32, 32, 192),
    ((64, 0, 0x0010), "DB_TYPE_NVARCHAR", 0, 0, 16, 96),
    ((43, 0, 2048), "DB_TYPE_LVARCHAR", 0, 0, 2048, 12288),  # its declared size
    ((40, 1, 2000), "DB_TYPE_LVARCHAR", 0, 0, 2000, 12000),  # LVARCHAR(2000) as a UDT
    # DATETIME: fraction digits only for a qualifier that ends in FRACTION(n)
    ((10, 0, 0x130F), "DB_TYPE_TIMESTAMP", 5, 5, 0, 0),    # YEAR TO FRACTION(5)
    ((10, 0, 0x0E0A), "DB_TYPE_TIMESTAMP", 0, 0, 0, 0),    # YEAR TO SECOND
    ((10, 0, 0x066A), "DB_TYPE_TIMESTAMP", 0, 0, 0, 0),    # HOUR TO SECOND
    ((10, 0, 0x096D), "DB_TYPE_TIMESTAMP", 3, 3, 0, 0),    # HOUR TO FRACTION(3)
    ((10, 0, 0x0804), "DB_TYPE_TIMESTAMP", 0, 0, 0, 0),    # YEAR TO DAY
    ((7, 0, 4), "DB_TYPE_DATE", 0, 0, 0, 0),
    ((65, 0, 0x130F), "DB_TYPE_TIMESTAMP_TZ", 0, 0, 0, 0),
    # INTERVAL: year-month exactly when the qualifier starts at YEAR or MONTH
    ((14, 0, 0x0602), "DB_TYPE_INTERVAL_YM", 0, 0, 0, 0),  # YEAR(4) TO MONTH
    ((14, 0, 0x0702), "DB_TYPE_INTERVAL_YM", 0, 0, 0, 0),  # YEAR(5) TO MONTH
    ((14, 0, 0x0322), "DB_TYPE_INTERVAL_YM", 0, 0, 0, 0),  # MONTH(3) TO MONTH
    ((14, 0, 0x0468), "DB_TYPE_INTERVAL_DS", 0, 0, 0, 0),  # HOUR(2) TO MINUTE
    ((14, 0, 0x0D4F), "DB_TYPE_INTERVAL_DS", 0, 0, 0, 0),  # DAY(2) TO FRACTION(5)
    # UDT and the other types
    ((40, 1, 0), "DB_TYPE_LVARCHAR", 0, 0, 0, 0),
    ((40, 25, 0), "DB_TYPE_JSON", 0, 0, 0, 0),
    ((40, 29, 0), "DB_TYPE_CLOB2", 0, 0, 0, 0),
    ((40, 35, 0), "DB_TYPE_RAW", 0, 0, 0, 0),
    ((41, 5, 1), "DB_TYPE_BOOLEAN", 0, 0, 0, 0),
    ((41, 10, 0), "DB_TYPE_BLOB", 0, 0, 0, 0),
    ((41, 11, 0), "DB_TYPE_CLOB", 0, 0, 0, 0),
    ((41, 31, 0), "DB_TYPE_NCLOB", 0, 0, 0, 0),
    ((41, 33, 0), "DB_TYPE_LONG", 0, 0, 0, 0),
    ((45, 0, 1), "DB_TYPE_BOOLEAN", 0, 0, 0, 0),
    ((11, 0, 56), "DB_TYPE_BYTE", 0, 0, 0, 0),
    ((12, 0, 56), "DB_TYPE_TEXT", 0, 0, 0, 0),
]  # fmt: skip


@pytest.mark.parametrize(("column", "type_name", "precision", "scale", "size", "buffer_size"),
                         COLUMNS)
def test_metadata_of_every_column_type(column: tuple, type_name: str, precision: int,
                                       scale: int, size: int, buffer_size: int) -> None:
    col_type, xid, length = column
    meta = metadata(Col("c1", col_type, length, xid))
    assert meta.dbtype is getattr(driver, type_name)
    assert (meta.precision, meta.scale, meta.size, meta.buffer_size) == (
        precision, scale, size, buffer_size)
    assert meta.name == "c1"


def test_nullability_and_the_name_as_given() -> None:
    assert metadata(Col("a", 2, 4, nullable=True)).nulls_allowed is True
    assert metadata(Col("a", 2, 4, nullable=False)).nulls_allowed is False
    field = token_field(describe([Col("x", 2, 4)]))
    assert t.column_metadata("return_col", field).name == "return_col"


@pytest.mark.parametrize(("column", "data_type"),
                         [((40, 0), 40), ((41, 0), 41), ((9, 0), 9), ((44, 0), 44)])
def test_column_without_database_type(column: tuple, data_type: int) -> None:
    with pytest.raises(NotSupportedError) as info:
        metadata(Col("c", column[0], 0, column[1]))
    assert info.value.code == errors.ERR_DATATYPE_NOT_SUPPORTED
    assert info.value.details == {"data_type": data_type}


def test_record_is_read_only_and_pickles() -> None:
    fresh = driver.CyColumnMetaData()
    assert (fresh.precision, fresh.scale, fresh.buffer_size, fresh.size, fresh.nulls_allowed,
            fresh.name, fresh.dbtype) == (0, 0, 0, 0, False, None, None)
    meta = metadata(Col("amount", 5, 0x0C02, nullable=False))
    for field in ("precision", "scale", "buffer_size", "size", "nulls_allowed", "name",
                  "dbtype"):
        with pytest.raises(AttributeError):
            setattr(meta, field, 1)
    back = pickle.loads(pickle.dumps(meta))
    assert (back.name, back.dbtype, back.precision, back.scale, back.nulls_allowed) == (
        "amount", driver.DB_TYPE_NUMBER, 12, 2, False)


@pytest.mark.parametrize(
    ("col", "description"),
    [
        (Col("amount", 5, 0x0C02, nullable=False),
         ("amount", driver.DB_TYPE_NUMBER, None, None, 12, 2, False)),
        (Col("whole", 5, 0x0A00), ("whole", driver.DB_TYPE_NUMBER, None, None, 10, 0, True)),
        (Col("id", 2, 4), ("id", driver.DB_TYPE_BINARY_INTEGER, None, None, None, None, True)),
        (Col("code", 0, 300), ("code", driver.DB_TYPE_CHAR, 300, 1800, None, None, True)),
        (Col("at", 10, 0x130F), ("at", driver.DB_TYPE_TIMESTAMP, None, None, 5, 5, True)),
    ],
)
def test_package_description_tuple(col: Col, description: tuple) -> None:
    meta = nivradb.ColumnMetaData._create_with_cyobj(metadata(col))
    assert meta == description and isinstance(meta, tuple) and len(meta) == 7
    name, type_code, display_size, internal_size, precision, scale, null_ok = meta
    assert (meta.name, meta.type_code, meta.display_size, meta.internal_size, meta.precision,
            meta.scale, meta.null_ok) == description
    assert meta.type is type_code
    assert pickle.loads(pickle.dumps(meta)) == description
