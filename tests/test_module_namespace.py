"""The module import: classes in their readying order with their bases, the interpreter
modules, the internal references and the order in which the namespace is filled."""

from __future__ import annotations

import configparser
import datetime
import decimal
import io
import subprocess
import sys
from pathlib import Path

import pytest
from class_order import CODECS, REQUESTS, STATE_PICKLED, TOKENS

import nivradb
from nivradb import _testing, driver

# (class, base) in readying order; None: no base of the driver's own.
CLASSES: list[tuple[str, str | None]] = [
    *[(n, None) for n in ("ApiType", "DbType", "CyDefaults", "CyConnection", "CyColumnMetaData",
                          "CyCursor", "CyVar", "BindVar", "CyLob", "Protocol", "OutputField",
                          "InputField", "ColDesc", "ReturnValue", "Sqli")],
    *[(n, "SQ_ERR" if n == "SQ_PUTERR" else "Sqli") for n in TOKENS],
    ("SQLType", None),
    *CODECS,
    ("Message", None),
    *[(n, "Message") for n in REQUESTS],
    ("Buffer", None), ("RecvBuffer", "Buffer"), ("SendBuffer", "Buffer"), ("Transport", None),
    ("LOBColumnDescriptor", None), ("LOBDescriptor", None), ("LOBLocator", None),
]


INTERPRETER_MODULES = ["datetime", "decimal", "inspect", "os", "ssl", "sys", "types", "logging",
                       "threading", "numbers", "re", "math", "io", "socket"]


def test_class_table_is_complete() -> None:
    assert len(CLASSES) == 136
    assert len({name for name, _ in CLASSES}) == 136


def test_every_class_is_published() -> None:
    missing = [name for name, _ in CLASSES if name not in vars(driver)]
    assert missing == []


def test_class_names_modules_and_bases() -> None:
    for name, base in CLASSES:
        cls = vars(driver).get(name)
        if cls is None:
            continue  # reported by test_every_class_is_published
        assert isinstance(cls, type), name
        assert (cls.__module__, cls.__qualname__, cls.__name__) == ("nivradb.driver", name, name)
        expected_base = object if base is None else getattr(driver, base)
        assert cls.__bases__ == (expected_base,), name


def test_classes_are_published_in_readying_order() -> None:
    order = {name: i for i, (name, _) in enumerate(CLASSES)}
    published = [name for name in vars(driver) if name in order]
    assert published == sorted(published, key=order.__getitem__)


def test_namespace_is_filled_in_import_order() -> None:
    names = list(vars(driver))
    flags = [n for n in names if n.startswith("PROTOCOL_")]
    expected = [
        "__builtins__", CLASSES[0][0], CLASSES[-1][0], *INTERPRETER_MODULES, "FileType",
        "DB_TYPE_BINARY_FLOAT", "DB_TYPE_BINARY_DOUBLE", "DB_TYPE_CLOB2", "BINARY", "STRING",
        "DEFAULTS", "init_driver",
        "configparser", "VAR_DATATYPES", "INIT_BUFFER_SIZE", "MAX_BUFFER_SIZE",
        "MAX_SQLCHAR_SIZE", "MIN_SQLINT", "MAX_SQLINT", "MIN_SQLBIGINT", "MAX_SQLBIGINT",
        "DB_TYPE_MAPPING", "ERR_MSG_FORMAT", *flags, "ASF_AMBIG_SEOL", "SLTYPE_CONREJ",
        "SLTYPE_REDIRECT", "sqli_datatye_mapping", "SqliTrace", "sqli_trace", "SQLException",
        *["_restore_" + n for n in STATE_PICKLED], "__test__",
    ]
    positions = [names.index(n) for n in expected]
    assert positions == sorted(positions)


def test_interpreter_modules_and_file_type() -> None:
    for name in INTERPRETER_MODULES:
        assert getattr(driver, name) is sys.modules[name]
    assert driver.FileType is io.IOBase
    assert driver.configparser is configparser
    assert driver.__test__ == {}
    assert vars(driver)["__builtins__"] is sys.modules["builtins"]
    assert driver.__name__ == "nivradb.driver"


def test_the_test_only_module_is_part_of_the_driver() -> None:
    # One core per process: the test-only module has no library of its own, so that its
    # functions work on the driver's own state, classes and type registry.
    assert sys.modules["nivradb._testing"] is _testing is nivradb._testing
    assert not hasattr(_testing, "__file__")
    assert list(Path(driver.__file__).parent.glob("_testing*")) == []
    # Imported by its name first, in a fresh interpreter, it comes with the driver.
    probe = "import nivradb._testing as t, nivradb; print(t is nivradb._testing, t.__name__)"
    fresh = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True)
    assert fresh.stdout.split() == ["True", "nivradb._testing"], fresh.stderr


def test_internal_references_after_import() -> None:
    refs = _testing.internal_refs()
    assert refs["PY_TYPE_BOOL"] is bool
    assert refs["PY_TYPE_DATE"] is datetime.date
    assert refs["PY_TYPE_DATETIME"] is datetime.datetime
    assert refs["PY_TYPE_TIMEDELTA"] is datetime.timedelta
    assert refs["PY_TYPE_DECIMAL"] is decimal.Decimal
    assert refs["C_DEFAULTS"] is driver.DEFAULTS
    assert refs["SYS_BYTE_ORDER"] == (2 if sys.byteorder == "big" else 1)


@pytest.mark.parametrize(
    "name",
    ["C_DEFAULTS", "PY_TYPE_BOOL", "PY_TYPE_CURSOR", "AUTOCOMMIT_STMTS", "AUTOBEGIN_STMTS",
     "NOT_AUTOCOMMIT_AUTOBEGIN_STMTS", "PROTOCOL_HEADER", "final_protocol_header",
     "get_protocol_header", "sqli_message_type_mapping", "converter_dict", "db_type_by_num",
     "db_type_by_nivra_name", "db_type_by_nivra_type_num", "_in_destructor", "SYS_BYTE_ORDER"],
)
def test_internal_names_are_not_published(name: str) -> None:
    assert not hasattr(driver, name)


def test_failed_import_names_its_step() -> None:
    # Run apart: the import must fail, here for want of one of the interpreter's modules.
    code = (
        "import sys, traceback\n"
        "sys.modules['ssl'] = None\n"
        "try:\n"
        "    import nivradb.driver\n"
        "except ImportError as err:\n"
        "    print(''.join(traceback.format_exception(err.__cause__ or err)))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True).stdout
    assert "in init nivradb.driver" in out
    assert "ssl" in out


@pytest.mark.parametrize(("byteorder", "expected"), [("big", 2), ("little", 1), ("other", 1)])
def test_byte_order_follows_sys_byteorder(byteorder: str, expected: int) -> None:
    # Run apart: the byte order is taken once, at import.
    code = (
        f"import sys; sys.byteorder = {byteorder!r}\n"
        "from nivradb import _testing\n"
        "print(_testing.internal_refs()['SYS_BYTE_ORDER'])\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True).stdout
    assert out.strip() == str(expected)


def test_import_issues_no_warning() -> None:
    subprocess.run([sys.executable, "-W", "error", "-c", "import nivradb.driver"], check=True)


def test_package_is_bound() -> None:
    assert driver.errors is nivradb.errors
    assert driver.exceptions is nivradb.exceptions
