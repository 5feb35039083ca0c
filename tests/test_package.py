"""The package layer: error codes and exceptions, the server error wrapper, the binding of
the package to the core, and the DB-API entry points."""

from __future__ import annotations

import ast
import asyncio
import importlib.metadata
import os
import subprocess
import sys
import types
from pathlib import Path

import pytest

import nivradb
from nivradb import _testing, driver, errors, exceptions

# Every code the core raises, with the keyword details it passes.
RAISED_CODES = {
    "ERR_CONNECTION_CLOSED": {},
    "ERR_SESSION_CLOSED_BY_SERVER": {},
    "ERR_NOT_CONNECTED": {"state": "lost"},
    "ERR_CONNECT_REJECT": {},
    "ERR_CONNECT_GROUP": {
        "group_name": "g1", "file_name": "/etc/sqlhosts", "error": "s1: refused\ns2: refused"
    },
    "ERR_GROUP_NOT_FOUND": {"group_name": "g1", "file_name": "/etc/sqlhosts", "note": ""},
    "ERR_INVALID_DSN": {"reason": "its last piece is not closed by a ';'"},
    "ERR_SETTING_TOO_LONG": {"key": "DATABASE", "size": 65536, "limit": 65535},
    "ERR_LOGIN_TOO_LONG": {"limit": 65535},
    "ERR_UNUSABLE_FILE": {"key": "TRACE_FILE", "file_name": "/no/t.log", "error": "gone"},
    "ERR_MISS_DSN_ARG": {"arg": "SERVICE"},
    "ERR_PARSE_SQLHOSTS": {"file_name": "/etc/sqlhosts", "line": 3, "reason": "1 field(s)"},
    "ERR_DSN_KEY_CASE": {"given": "ca_file", "key": "CA_FILE"},
    "ERR_TLS_SETTINGS_WITHOUT_TLS": {"keys": "VERIFY_MODE, CA_FILE", "protocol": "'ssl'"},
    "ERR_PARSE_SQLHOSTS_EXT": {"error": "TLSCACertificateFile not found"},
    "ERR_UNKNOWN_MESSAGE_TYPE": {"msg_type": 23},
    "ERR_DATATYPE_NOT_SUPPORTED": {"data_type": 40},
    "ERR_EXTEND_TYPE_NOT_SUPPORTED": {"extend_id": 1, "data_type": "SQLUDTFIXED"},
    "ERR_NIVRAXE_TYPE_NOT_SUPPORTED": {"num": 8},
    "ERR_NIVRAXE_TYPE_NAME_NOT_SUPPORTED": {"name": "POINT"},
    "ERR_DATA_TOO_LONG_FOR_DB_TYPE": {"type_name": "SQLCHAR"},
    "ERR_INVALID_VALUE_FOR_DB_TYPE": {"type_name": "BOOLEAN"},
    "ERR_VALUE_OUT_OF_RANGE": {"type_name": "INTEGER"},
    "ERR_INCONSISTENT_DATATYPES": {"input_type": "DB_TYPE_DATE", "output_type": "DB_TYPE_BLOB"},
    "ERR_INVALID_NUMBER": {},
    "ERR_NUMBER_WITH_INVALID_EXPONENT": {},
    "ERR_NUMBER_NOT_FINITE": {},
    "ERR_UNSUPPORTED_PYTHON_TYPE_FOR_DB_TYPE": {"py_type_name": "dict",
                                                "db_type_name": "SQLCHAR"},
    "ERR_PYTHON_TYPE_NOT_SUPPORTED": {"typ": dict},
    "ERR_PYTHON_VALUE_NOT_SUPPORTED": {"type_name": "bytearray"},
    "ERR_UNSUPPORTED_TYPE_SET": {"db_type_name": "DB_TYPE_CURSOR"},
    "ERR_MIXED_ELEMENT_TYPES": {"element": "x"},
    "ERR_EXPECTING_TYPE": {},
    "ERR_EXPECTING_VAR": {"handler": "the input type handler h", "returned_type": "int"},
    "ERR_BATCH_VALUE_OF_OTHER_TYPE": {
        "py_type_name": "date",
        "first_type_name": "int",
        "db_type_name": "DB_TYPE_NUMBER",
    },
    "ERR_INCORRECT_VAR_ARRAYSIZE": {"var_arraysize": 3, "required_arraysize": 5},
    "ERR_VAR_COUNT": {"variables": 2, "parameters": 1},
    "ERR_NO_STATEMENT": {},
    "ERR_STATEMENT_HOLDS_NUL": {"position": 15},
    "ERR_TEXT_IS_NULL_IMAGE": {},
    "ERR_EXECUTEMANY_NOT_SUPPORTED": {},
    "ERR_WRONG_EXECUTE_PARAMETERS_TYPE": {},
    "ERR_WRONG_EXECUTEMANY_PARAMETERS_TYPE": {},
    "ERR_WRONG_EXECUTEMANY_PARAMETERS_COUNT": {},
    "ERR_WRONG_SCROLL_MODE": {"scroll_mode": None},
    "ERR_UNUSABLE_FILE_VALUE": {"file": "the file 'a.txt'", "need": "open it"},
    "ERR_DML_RETURNING_NO_COLUMN": {},
    "ERR_LOB_ALREADY_OPEN": {},
    "ERR_LOB_ALREADY_CLOSE": {},
    "ERR_LOB_OF_WRONG_TYPE": {"actual_type_name": "DB_TYPE_BLOB",
                              "expected_type_name": "DB_TYPE_CLOB"},
}


@pytest.mark.parametrize(("code", "details"), RAISED_CODES.items())
def test_every_code_raises_a_database_api_error(code: str, details: dict) -> None:
    value = getattr(errors, code)
    with pytest.raises(exceptions.Error) as info:
        errors.raise_error(value, **details)
    err = info.value
    assert err.code == value and err.details == details
    assert err.message and "{" not in err.message  # every placeholder was filled
    for detail in details.values():
        if isinstance(detail, (str, int)) and detail is not None:
            assert str(detail) in err.message
    with pytest.raises(type(err)):
        errors._raise_err(value, **details)


def test_exception_hierarchy() -> None:
    assert issubclass(exceptions.Warning, Exception)
    assert issubclass(exceptions.Error, Exception)
    for name in ("InterfaceError", "DatabaseError"):
        assert getattr(exceptions, name).__bases__ == (exceptions.Error,)
    for name in ("DataError", "OperationalError", "IntegrityError", "InternalError",
                 "ProgrammingError", "NotSupportedError"):
        assert getattr(exceptions, name).__bases__ == (exceptions.DatabaseError,)
        assert getattr(nivradb, name) is getattr(exceptions, name)


def test_unknown_code_and_missing_detail_still_raise() -> None:
    with pytest.raises(exceptions.InternalError, match="ERR_NOT_A_CODE"):
        errors.raise_error("ERR_NOT_A_CODE")
    with pytest.raises(exceptions.InterfaceError, match="{arg}"):
        errors.raise_error(errors.ERR_MISS_DSN_ARG)


def test_server_error_reaches_the_user_with_text_and_offset() -> None:
    text = str(driver.SQLException(-206, "orders", -111, 14))
    wrapper = errors.ErrorWrapper(message=text, offset=14)
    err = wrapper.exc_type(wrapper)
    assert isinstance(err, exceptions.DatabaseError)
    assert str(err) == err.message
    assert err.message == "ERROR: -206: The specified table (orders) is not in the database."
    assert err.offset == 14


@pytest.fixture
def rebind():
    yield
    driver.init_driver(nivradb)


def fake_package(**overrides: object) -> types.SimpleNamespace:
    attrs = dict(errors=errors, exceptions=exceptions, Cursor=nivradb.Cursor,
                 ColumnMetaData=nivradb.ColumnMetaData, IntervalYM=nivradb.IntervalYM,
                 LOB=nivradb.LOB, AsyncLOB=nivradb.AsyncLOB, Var=nivradb.Var)
    attrs.update(overrides)
    return types.SimpleNamespace(**attrs)


def test_init_driver_binds_the_package(rebind) -> None:
    refs = _testing.internal_refs()
    assert (refs["PY_TYPE_CURSOR"], refs["PY_TYPE_FETCHINFO"], refs["PY_TYPE_INTERVAL_YM"],
            refs["PY_TYPE_LOB"], refs["PY_TYPE_ASYNCLOB"], refs["PY_TYPE_VAR"]) == (
        nivradb.Cursor, nivradb.ColumnMetaData, nivradb.IntervalYM, nivradb.LOB,
        nivradb.AsyncLOB, nivradb.Var)
    assert driver.init_driver(package=fake_package(Cursor=None)) is None
    assert _testing.internal_refs()["PY_TYPE_CURSOR"] is None


class Meta(type):
    """A metaclass other than type."""


class WithMeta(metaclass=Meta):
    """A class made with another metaclass than type."""


@pytest.mark.parametrize(("bad", "type_name"), [(len, "builtin_function_or_method"),
                                                (WithMeta, "Meta"), (5, "int")])
def test_init_driver_stops_at_the_first_bad_class(rebind, bad: object, type_name: str) -> None:
    _testing.set_package_refs_to_none()
    other_errors = types.ModuleType("other_errors")
    with pytest.raises(TypeError, match=f"^Expected type, got {type_name}$"):
        driver.init_driver(fake_package(errors=other_errors, LOB=bad))
    refs = _testing.internal_refs()
    assert driver.errors is other_errors
    assert refs["PY_TYPE_INTERVAL_YM"] is nivradb.IntervalYM
    assert refs["PY_TYPE_LOB"] is None and refs["PY_TYPE_VAR"] is None


def test_core_before_init_driver() -> None:
    # Run apart, under a bare package, so that the package's own init_driver call never runs.
    code = (
        "import sys, types\n"
        "pkg = types.ModuleType('nivradb')\n"
        f"pkg.__path__ = [{os.path.dirname(driver.__file__)!r}]\n"
        "sys.modules['nivradb'] = pkg\n"
        "from nivradb import driver, _testing\n"
        "refs = _testing.internal_refs()\n"
        "names = ('CURSOR', 'FETCHINFO', 'INTERVAL_YM', 'LOB', 'ASYNCLOB', 'VAR')\n"
        "print(all(refs['PY_TYPE_' + n] is None for n in names))\n"
        "print(hasattr(driver, 'errors'), hasattr(driver, 'exceptions'))\n"
        "try:\n"
        "    _testing.db_type_for_column(9, 0, 0)\n"
        "except NameError as err:\n"
        "    print(err)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True).stdout.splitlines()
    assert out == ["True", "False False", "name 'errors' is not defined"]


def test_init_driver_needs_every_attribute(rebind) -> None:
    package = fake_package()
    del package.Var
    with pytest.raises(AttributeError):
        driver.init_driver(package)


@pytest.mark.parametrize(
    "args, settings, argument, type_name",
    [
        ((b"nivraxe:HOST=h;SERVICE=1;", "user", "pw"), {}, "dsn", "bytes"),
        (("nivraxe:HOST=h;SERVICE=1;", None, "pw"), {}, "user", "NoneType"),
        (("nivraxe:HOST=h;SERVICE=1;", "user", 1234), {}, "password", "int"),
        (("nivraxe:HOST=h;SERVICE=1;", "user", "pw"), {"client_locale": 8}, "client_locale", "int"),
    ],
)
def test_connect_takes_text_arguments_only(
    args: tuple, settings: dict, argument: str, type_name: str
) -> None:
    with pytest.raises(nivradb.InterfaceError) as info:
        nivradb.connect(*args, **settings)
    assert info.value.code == "ERR_CONNECT_ARGUMENT_TYPE"
    assert str(info.value) == (
        f"the {argument} argument of connect() must be a str, not {type_name}"
    )


def test_connect_takes_str_subclasses_as_their_text() -> None:
    class Text(str):
        def __str__(self) -> str:
            return "something else"

    # The string reaches the connection string's checks (its SERVICE is no port).
    with pytest.raises(nivradb.InterfaceError) as info:
        nivradb.connect(
            Text("nivraxe:HOST=h;SERVICE=x;"), Text("u"), Text("p"), client_locale=Text("utf-8")
        )
    assert info.value.code == "ERR_INVALID_DSN_VALUE"
    assert info.value.details["key"] == "SERVICE"


class FakeLob:
    dbtype = "DB_TYPE_BLOB"

    def get_max_amount(self) -> int:
        return 4294967295

    def read(self, offset: int, amount: int) -> bytes:
        return b"abcdef"[offset - 1:offset - 1 + amount]


def test_wrappers_delegate_to_the_core_object() -> None:
    lob = nivradb.LOB._create_with_cyobj(FakeLob())
    assert (lob.type, lob.read(), lob.read(2, 3)) == ("DB_TYPE_BLOB", b"abcdef", b"bcd")
    async_lob = nivradb.AsyncLOB._create_with_cyobj(FakeLob())
    assert asyncio.run(async_lob.read(3)) == b"cdef"
    var = nivradb.Var._create_with_cyobj(types.SimpleNamespace(num_elements=4, dbtype=None))
    assert var.num_elements == 4
    meta = nivradb.ColumnMetaData._create_with_cyobj(types.SimpleNamespace(
        name="id", dbtype="INT", size=11, buffer_size=4, precision=10, scale=0,
        nulls_allowed=0))
    assert meta == ("id", "INT", 11, 4, 10, 0, False)
    assert nivradb.IntervalYM(2, 3) == nivradb.IntervalYM(years=2, months=3)


def test_module_globals() -> None:
    assert (nivradb.apilevel, nivradb.threadsafety, nivradb.paramstyle) == ("2.0", 1, "qmark")
    assert nivradb.__version__ == importlib.metadata.version("nivradb")
    assert nivradb.DEFAULTS is driver.DEFAULTS
    if hasattr(driver, "STRING"):
        assert nivradb.STRING is driver.STRING


class FakeCursorImpl:
    def __init__(self, scrollable: bool) -> None:
        self.scrollable = scrollable
        self.arraysize = 1
        self.rows = [(1,), (2,), (3,)]
        self.closed = False

    def execute_statement(self, cursor: object, statement: str, parameters: object = None) -> None:
        self.statement = (statement, parameters)

    def is_query(self) -> bool:
        return True

    has_result = True

    def fetch_next_row(self, cursor: object) -> tuple | None:
        return self.rows.pop(0) if self.rows else None

    def fetch_rows(self, cursor: object, max_rows: int, fill_replies: bool = False,
                   ) -> list[tuple]:
        taken, self.rows = self.rows[:max_rows], self.rows[max_rows:]
        return taken

    def close(self, in_del: bool = False) -> None:
        self.closed = True


class FakeConnectionImpl:
    def __init__(self, dsn: str, user: str, password: str) -> None:
        self.args = (dsn, user, password)
        self.client_locale = None
        self.autocommit = True
        self.connected = False

    def connect(self) -> None:
        self.connected = True

    def create_cursor_impl(self, scrollable: bool) -> FakeCursorImpl:
        return FakeCursorImpl(scrollable)

    def commit(self) -> None:
        self.ended = "commit"

    def rollback(self) -> None:
        self.ended = "rollback"

    def close(self, in_del: bool = False) -> None:
        self.connected = False


def test_connection_and_cursor_drive_the_core(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(driver, "CyConnection", FakeConnectionImpl)
    with nivradb.connect("nivraxe:HOST=h;SERVICE=1;", "u", "pw") as conn:
        impl = conn._impl
        assert impl.connected and impl.client_locale == "utf-8"
        assert "pw" not in vars(conn).values()  # the password stays with the core
        cur = conn.cursor()
        assert cur.connection is conn and isinstance(cur, nivradb.Cursor)
        assert cur.execute("select n from t where n > ?", [0]) is cur
        assert (cur.fetchone(), cur.fetchmany(1), cur.fetchall()) == ((1,), [(2,)], [(3,)])
        cur.close()
        assert cur._cyobj.closed
        with pytest.raises(exceptions.InterfaceError, match="cursor is closed"):
            cur.execute("select 1")
    assert not impl.connected and impl.ended == "commit"
    with pytest.raises(exceptions.InterfaceError):
        conn.cursor()
    with pytest.raises(RuntimeError), nivradb.connect("nivraxe:", "u", "pw") as conn:
        impl = conn._impl
        raise RuntimeError("the block fails")
    assert not impl.connected and impl.ended == "rollback"


def test_importing_the_package_loads_no_typing_module() -> None:
    # Annotations are for type checkers; at run time they cost an import of typing.
    # Site hooks of other installed packages may load typing before any import: only what
    # `import nivradb` adds is counted.
    code = ("import sys; before = 'typing' in sys.modules; import nivradb; "
            "print(before or 'typing' not in sys.modules)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "True"


def test_no_two_package_modules_import_each_other() -> None:
    # Imports made for type checkers only count too: a cycle is a cycle for the reader.
    package = Path(nivradb.__file__).parent
    names = {path.stem for path in package.glob("*.py")}
    imports: dict[str, set[str]] = {}
    for path in package.glob("*.py"):
        found = set()
        for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
            if isinstance(node, ast.ImportFrom) and node.level == 1:
                found |= {node.module} if node.module else {a.name for a in node.names}
        imports[path.stem] = {name for name in found if name in names}

    def reaches(start: str, goal: str, seen: set[str]) -> bool:
        return any(nxt == goal or (nxt not in seen and reaches(nxt, goal, seen | {nxt}))
                   for nxt in imports[start])

    cycles = sorted(name for name in imports if name != "__init__" and reaches(name, name, set()))
    assert cycles == []


def test_package_exports_every_database_type_of_the_core_in_its_order() -> None:
    core = [n for n in vars(driver) if n.startswith("DB_TYPE_")]
    groups = ["BINARY", "DATETIME", "NUMBER", "ROWID", "STRING"]
    exported = [n for n in nivradb.__all__ if n.startswith("DB_TYPE_") or n in groups]
    assert exported == core + groups
    for name in core + groups:
        assert getattr(nivradb, name) is getattr(driver, name), name
