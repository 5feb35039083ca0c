"""What type checkers and help() see of the package: the stub of the compiled core names
what the core has, a user's script type-checks with the package's own types, and every
public member carries a docstring."""

from __future__ import annotations

import ast
import inspect
import pydoc
import re
import subprocess
import sys
import textwrap
import types
from pathlib import Path

import pytest

import nivradb
from nivradb import driver

PACKAGE = Path(nivradb.__file__).parent
REGENERATE = "bash scripts/stubgen.sh (after bash scripts/test.sh)"


def stub_names(body: list[ast.stmt]) -> set[str]:
    """The public names that the statements of a stub's module or class body define (the
    names it imports are the stub's own)."""
    names: set[str] = set()
    for node in body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names.add(node.target.id)
        elif isinstance(node, ast.Assign):
            names |= {t.id for t in node.targets if isinstance(t, ast.Name)}
    return {name for name in names if not name.startswith("_")}


def public(namespace: dict[str, object]) -> set[str]:
    """The public names of a namespace of the core, without the modules and the classes of
    other modules that it refers to (``FileType`` is ``io.IOBase``)."""
    return {
        name
        for name, value in namespace.items()
        if not name.startswith("_")
        and not isinstance(value, types.ModuleType)
        and not (isinstance(value, type) and not value.__module__.startswith("nivradb"))
    }


def test_the_core_stub_names_what_the_core_has() -> None:
    stub = ast.parse((PACKAGE / "driver.pyi").read_text(encoding="utf-8"))
    assert stub_names(stub.body) == public(vars(driver)), f"regenerate the stub: {REGENERATE}"
    for node in stub.body:
        if isinstance(node, ast.ClassDef):
            core_class = getattr(driver, node.name)
            assert stub_names(node.body) == public(vars(core_class)), (
                f"{node.name}: regenerate the stub: {REGENERATE}"
            )


USER_SCRIPT = """
    import nivradb

    with nivradb.connect("nivraxe:HOST=127.0.0.1;SERVICE=9088;", "u", "p") as conn:
        cur = conn.cursor()
        cur.execute("select id, name from t where id > ?", (1,))
        reveal_type(cur.fetchone())
        reveal_type(cur.fetchmany(2))
        reveal_type(cur.fetchall())
        for row in cur:
            reveal_type(row)
        reveal_type(cur.description)
        reveal_type(cur.lastrowid)
        reveal_type(conn.autocommit)
        var = cur.var(nivradb.DB_TYPE_VARCHAR)
        reveal_type(var.getvalue())
        reveal_type(nivradb.DEFAULTS.arraysize)
        try:
            conn.commit()
        except nivradb.IntegrityError as e:
            reveal_type(e.code)
        # The README's idioms: execute returns the cursor for every statement.
        for name, price in cur.execute("select name, price from fruit where price > ?", (1,)):
            reveal_type(name)
        reveal_type(cur.execute("delete from fruit"))
        reveal_type(cur.executemany("insert into fruit values (?, ?)", [(2, "pear")]))
        reveal_type(cur.execute("select 1").fetchall())
        reveal_type(conn.createlob(nivradb.DB_TYPE_BLOB))
        reveal_type(conn.createlob(nivradb.DB_TYPE_CLOB).read())  # no narrowing needed
"""

EXPECTED_TYPES = [
    "tuple[Any, ...] | None",
    "list[tuple[Any, ...]]",
    "list[tuple[Any, ...]]",
    "tuple[Any, ...]",
    "list[nivradb.types.ColumnMetaData] | None",
    "int | None",
    "bool",
    "Any",
    "int",
    "str | int | None",
    "Any",
    "nivradb.cursor.Cursor",
    "nivradb.cursor.Cursor",
    "list[tuple[Any, ...]]",
    "nivradb.lob.LOB",
    "bytes | str",
]

# Calls that fail at run time, which a checker refuses: values given as a str (its
# characters are not parameters), a LOB of a type that is no database type.
MISUSES = [
    'cur.execute("select name from fruit where name = ?", "apple")',
    'cur.executemany("insert into fruit values (?)", ["apple", "pear"])',
    'conn.createlob("BLOB")',
]


def mypy(tmp_path: Path, *scripts: Path, strict: bool = False) -> tuple[list[str], int, str]:
    """mypy's report lines on the scripts, its exit status and its whole output."""
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", str(tmp_path / "cache"),
         "--python-executable", sys.executable, *(["--strict"] if strict else []),
         *map(str, scripts)],
        capture_output=True, text=True, timeout=120, cwd=tmp_path,
    )  # fmt: skip
    return result.stdout.splitlines(), result.returncode, result.stdout + result.stderr


def test_a_type_checker_sees_the_package_types(tmp_path: Path) -> None:
    pytest.importorskip("mypy")
    script = tmp_path / "user_script.py"
    script.write_text(textwrap.dedent(USER_SCRIPT), encoding="utf-8")
    lines, status, output = mypy(tmp_path, script)
    revealed = [line.split('Revealed type is "', 1)[1][:-1] for line in lines if "Revealed" in line]
    errors = [line for line in lines if ": error:" in line]
    assert errors == [] and status == 0, output
    assert revealed == EXPECTED_TYPES


# Typed code that uses a created large object as what it is, without narrowing its type.
STRICT_SCRIPT = """
    import nivradb


    def stored(conn: nivradb.Connection, data: bytes) -> bytes:
        with conn.createlob(nivradb.DB_TYPE_BLOB) as lob:
            lob.write(data)
            assert lob.size() == len(data)
            back = lob.read()
        return back if isinstance(back, bytes) else back.encode()
"""


def test_a_strict_checker_takes_a_created_large_object_as_it_is(tmp_path: Path) -> None:
    pytest.importorskip("mypy")
    script = tmp_path / "strict_script.py"
    script.write_text(textwrap.dedent(STRICT_SCRIPT), encoding="utf-8")
    lines, status, output = mypy(tmp_path, script, strict=True)
    assert status == 0 and not [line for line in lines if ": error:" in line], output


def test_the_readme_example_and_the_demo_check_and_misuses_are_refused(tmp_path: Path) -> None:
    pytest.importorskip("mypy")
    root = Path(__file__).resolve().parent.parent
    readme = (root / "README.md").read_text(encoding="utf-8")
    example = tmp_path / "readme_example.py"
    example.write_text(readme.split("```python\n", 1)[1].split("```", 1)[0], encoding="utf-8")
    lines, status, output = mypy(tmp_path, example, root / "examples" / "demo.py")
    assert status == 0 and not [line for line in lines if ": error:" in line], output
    opening = 'import nivradb\nconn = nivradb.connect("nivraxe:", "u", "p")\ncur = conn.cursor()\n'
    script = tmp_path / "misuses.py"
    script.write_text(opening + "\n".join(MISUSES) + "\n", encoding="utf-8")
    lines, status, output = mypy(tmp_path, script)
    first = opening.count("\n") + 1
    refused = {int(line.split(":")[1]) for line in lines if ": error:" in line}
    assert refused == set(range(first, first + len(MISUSES))), output


@pytest.mark.parametrize(
    "cls",
    [nivradb.Connection, nivradb.Cursor, nivradb.LOB, nivradb.AsyncLOB, nivradb.Var,
     nivradb.ColumnMetaData, nivradb.IntervalYM],
    ids=lambda cls: cls.__name__,
)  # fmt: skip
def test_help_describes_every_public_member(cls: type) -> None:
    assert inspect.getdoc(cls)
    names = [name for name in dir(cls) if not name.startswith("_")] + ["__enter__"]
    undocumented = [
        name for name in names if hasattr(cls, name) and not inspect.getdoc(getattr(cls, name))
    ]
    assert undocumented == []


def test_help_describes_every_callable_of_the_module() -> None:
    objects = [getattr(nivradb, name) for name in nivradb.__all__]
    undocumented = [
        obj
        for obj in objects
        if callable(obj)
        and getattr(obj, "__module__", "").startswith("nivradb")
        and not inspect.getdoc(obj)
    ]
    assert undocumented == []


# What help() shows in place of a text of the package's own: a class named privately (a
# base or a class in the method resolution order), and the interpreter's default text of
# a slot the class fills.
HELP_SLIPS = re.compile(r"\b_[A-Z]\w*|Initialize self|Implement next")


@pytest.mark.parametrize("cls", [nivradb.Connection, nivradb.Cursor], ids=lambda c: c.__name__)
def test_help_shows_the_class_and_its_own_texts(cls: type) -> None:
    shown = pydoc.render_doc(cls, renderer=pydoc.plaintext)
    assert HELP_SLIPS.findall(shown) == []
