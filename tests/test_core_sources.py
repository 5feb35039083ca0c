"""The native core's sources: includes follow the layers, error codes exist in the package."""

from __future__ import annotations

import graphlib
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from nivradb import driver, errors

SRC = Path(__file__).resolve().parents[1] / "src"
IMPL = SRC / "driver" / "impl"

# Layers from the top down; a file may include files of its own layer or of a lower one.
# The large-object handle talks to the server through its connection; the connection's
# bind check makes temporary large objects only through the binder handed down to it. The
# module folder holds driver-wide objects (attributes, pickling, defaults, exceptions,
# fixed values) that every layer may use and that use nothing but the loose files.
LAYERS: dict[str, int] = {
    "cursor": 10,
    "lob": 9,
    "connection": 8,
    "protocol": 7,
    "message": 6,
    "var": 5,
    "sqli": 4,
    "sqltype": 3,
    "wire": 2,
    "module": 1,
}
# The driver-wide files that stay loose in impl/: the base of every layer.
LOOSE = {
    "common.hpp",
    "bindings.hpp",
    "module_state.hpp",
    "module_state.cpp",
    "utils.hpp",
    "utils.cpp",
    # Every layer calls Python code, and only through the exit-aware calls kept here.
    "process_watch.hpp",
    "process_watch.cpp",
}
INCLUDE = re.compile(r'^#include "impl/([^"]+)"', re.M)


def _layer(relative: str) -> int:
    folder = relative.split("/", 1)[0]
    if "/" not in relative:
        assert relative in LOOSE, f"{relative} lies loose in impl/: give it a layer folder"
        return 0
    assert folder in LAYERS, f"impl/{folder}/ is not a known layer"
    return LAYERS[folder]


def _includes() -> dict[str, set[str]]:
    found = {}
    for path in sorted(IMPL.rglob("*.[ch]pp")):
        relative = path.relative_to(IMPL).as_posix()
        found[relative] = set(INCLUDE.findall(path.read_text(encoding="utf-8")))
    return found


def test_no_include_runs_up_a_layer_or_in_a_cycle() -> None:
    # Each folder ranks alone: no two folders may include each other.
    assert len(set(LAYERS.values())) == len(LAYERS)
    includes = _includes()
    upward = [
        f"{src} -> {dst}"
        for src, dsts in includes.items()
        for dst in dsts
        if _layer(dst) > _layer(src)
    ]
    assert upward == []
    # Headers form no cycle (one that include guards would hide).
    headers = {
        src: {d for d in dsts if d.endswith(".hpp")}
        for src, dsts in includes.items()
        if src.endswith(".hpp")
    }
    graphlib.TopologicalSorter(headers).prepare()  # CycleError names the cycle
    # The loose files, the base of every layer, rank one way too, each header taken with
    # its source: a source that includes a header whose source includes its own header is
    # a circle.
    loose: dict[str, set[str]] = {}
    for src, dsts in includes.items():
        if "/" not in src:
            unit = src.rsplit(".", 1)[0]
            loose.setdefault(unit, set()).update(
                d.rsplit(".", 1)[0] for d in dsts if "/" not in d and not d.startswith(unit + ".")
            )
    graphlib.TopologicalSorter(loose).prepare()


def test_error_codes_raised_by_the_core_exist_in_the_package() -> None:
    # Every "ERR_..." text of the C++ sources names a code of the package's catalogue
    # (or a module attribute of the driver, such as its message catalogue).
    used = set()
    for path in (SRC / "driver").rglob("*.[ch]pp"):
        used.update(re.findall(r'"(ERR_[A-Z0-9_]+)"', path.read_text(encoding="utf-8")))
    assert "ERR_INVALID_REPLY" in used  # the pattern still finds the call sites
    unknown = sorted(c for c in used if c not in errors._CATALOGUE and not hasattr(driver, c))
    assert unknown == []


def test_the_module_state_holds_no_hooks() -> None:
    # Lower layers reach higher ones only through interfaces handed down to them, never by
    # calling a function that a higher layer registered in the driver-wide state.
    code = re.sub(r"//[^\n]*", "", (IMPL / "module_state.hpp").read_text(encoding="utf-8"))
    hooks = re.findall(r"\(\s*\*\s*\w*\s*\)\s*\(|std::function\b", code)
    assert hooks == []


# The forms in which C++ calls Python code: the C API's calls and imports, its warnings
# and reports of unraisable errors (sys.unraisablehook, the warnings module), and
# nanobind's call of an attribute (`obj.attr("name")(...)`), import and report of an
# unraisable error.
PYTHON_CALL = re.compile(
    r"\bPyObject_(?:Call|Vectorcall)\w*\s*\("
    r"|\bPyImport_\w+\s*\("
    r"|\bPyErr_(?:Warn\w*|WriteUnraisable)\s*\("
    r"|\bimport_\s*\("
    r"|\bdiscard_as_unraisable\s*\("
    r"|\.attr\((?:[^()]|\([^()]*\))*\)\s*\("
)
# Where the core calls Python code itself, and why that is safe there. Everywhere else a
# call goes through call_foreign and its kin (impl/process_watch.hpp), which keep a thread
# that the program's exit finds inside Python code from crashing the process.
PYTHON_CALLS_ALLOWED = {
    "impl/process_watch.cpp": "the exit-aware calls themselves, and the exit's own thread",
    "driver.cpp": "the module's initialisation, run by `import nivradb` before any other call",
    "impl/module/defaults.cpp": "makes the defaults object during the module's initialisation",
    "impl/module/attributes.cpp": "reads `property` once, during the module's initialisation",
}


def _code_without_comments_or_text(path: Path) -> str:
    code = path.read_text(encoding="utf-8")
    code = re.sub(r'"(?:\\.|[^"\\\n])*"', '""', code)
    return re.sub(r"//[^\n]*|/\*.*?\*/", "", code, flags=re.S)


def test_python_code_is_called_only_through_the_exit_aware_calls() -> None:
    found = []
    for path in sorted((SRC / "driver").rglob("*.[ch]pp")):
        relative = path.relative_to(SRC / "driver").as_posix()
        if relative in PYTHON_CALLS_ALLOWED:
            continue
        code = _code_without_comments_or_text(path)
        for match in PYTHON_CALL.finditer(code):
            line = code.count("\n", 0, match.start()) + 1
            found.append(f"{relative}:{line}: {match.group(0)}")
    assert found == [], "\n".join(found)
    # The pattern still finds every form it names.
    sample = (
        'PyObject_CallOneArg(f, x); PyImport_ImportModule(""); m::import_(""); o.attr("")(x);'
        ' PyErr_WarnEx(w, "", 1); PyErr_WriteUnraisable(o); e.discard_as_unraisable(o);'
    )
    assert len(PYTHON_CALL.findall(sample)) == 7


def test_no_code_catches_every_exception() -> None:
    # A `catch (...)` would also catch the unwind by which the interpreter ends a thread at
    # exit, and end the process where it runs inside the handling of another exception;
    # the exit-aware calls stop that unwind with a destructor.
    found = [
        path.relative_to(SRC).as_posix()
        for path in sorted(SRC.rglob("*.[ch]pp"))
        if re.search(r"catch\s*\(\s*\.\.\.\s*\)", _code_without_comments_or_text(path))
    ]
    assert found == [], "\n".join(found)


# nanobind's call of an object (`obj(...)`, `obj.attr("name")(...)`, `str.format`) leaves
# a reference to its call helper in the compiled code; the functions that hold one are
# found in the core's object files of a build (the test build that runs this suite).
NANOBIND_CALL = "nanobind::detail::obj_vectorcall"
# Functions that call through nanobind, and why that is safe there.
NANOBIND_CALLS_ALLOWED = {
    r"nivradb::(setup|bind)_\w+\(": "binds classes and makes module objects at `import nivradb`",
    r"nivradb::define_\w+<|nivradb::\(anonymous namespace\)::define_\w+\(":
        "binds attributes at import",
    r"nivradb::watch_process\(\)": "registers the exit callback at import",
    r"nivradb::Protocol::Protocol\(\)|nivradb::CyConnection::init\(|create_cursor_impl\(":
        "makes objects of the driver's own classes, whose constructors are C++ code",
}  # fmt: skip
FUNCTION_HEADER = re.compile(r"^[0-9a-f]+ <(.+)>:$")


def _core_objects() -> list[tuple[Path, Path]]:
    """(object file, source) of the core, for every object built after its source."""
    found = []
    for obj in sorted((SRC.parent / "build").glob("*/CMakeFiles/*.dir/src/driver/**/*.o")):
        relative = obj.as_posix().split(".dir/", 1)[1].removesuffix(".o")
        source = SRC.parent / relative
        if source.exists() and obj.stat().st_mtime >= source.stat().st_mtime:
            found.append((obj, source))
    return found


def test_nanobind_calls_python_code_only_where_allowed() -> None:
    objects = _core_objects()
    if not objects or shutil.which("objdump") is None:
        pytest.skip("needs a build of the core and objdump")
    unexplained = set()
    for obj, source in objects:
        listing = subprocess.run(
            ["objdump", "-dr", "-C", "--no-show-raw-insn", str(obj)],
            capture_output=True, text=True, check=True,
        ).stdout  # fmt: skip
        function = ""
        for line in listing.splitlines():
            if header := FUNCTION_HEADER.match(line):
                function = header.group(1)
            elif NANOBIND_CALL in line and not any(
                re.search(pattern, function) for pattern in NANOBIND_CALLS_ALLOWED
            ):
                unexplained.add(f"{source.relative_to(SRC)}: {function[:160]}")
    assert sorted(unexplained) == [], "\n".join(sorted(unexplained))
