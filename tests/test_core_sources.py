"""The native core's sources: includes follow the layers, error codes exist in the package."""

from __future__ import annotations

import filecmp
import graphlib
import os
import re
import shutil
import subprocess
from collections.abc import Callable, Collection
from pathlib import Path
from typing import NoReturn

import pytest

from nivradb import driver, errors

ROOT = Path(__file__).resolve().parents[1]
SRC = ROOT / "src"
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
    # isinstance, which may answer in Python code, on the exit-aware calls.
    "instance_checks.hpp",
    "instance_checks.cpp",
}


def _layer(relative: str) -> int:
    folder = relative.split("/", 1)[0]
    if "/" not in relative:
        assert relative in LOOSE, f"{relative} lies loose in impl/: give it a layer folder"
        return 0
    assert folder in LAYERS, f"impl/{folder}/ is not a known layer"
    return LAYERS[folder]


def _build_dir() -> Path | None:
    """The build of the core that this test run imported: the folder that scripts/test.sh
    names (NIVRADB_BUILD_DIR, or SKBUILD_BUILD_DIR as the build sees it), else the build
    folder under build/ whose module is the one imported."""
    module = Path(driver.__file__)
    named = os.environ.get("NIVRADB_BUILD_DIR") or os.environ.get("SKBUILD_BUILD_DIR")
    if named:
        build = ROOT / named
        built = list(build.glob("driver*" + "".join(module.suffixes)))
        assert built and filecmp.cmp(built[0], module, shallow=False), (
            f"the module imported ({module}) is not the one built in {build}"
        )
        return build
    for cache in sorted(ROOT.glob("build/**/CMakeCache.txt")):
        built = list(cache.parent.glob("driver*" + "".join(module.suffixes)))
        if built and filecmp.cmp(built[0], module, shallow=False):
            return cache.parent
    return None


def _missing(reason: str) -> NoReturn:
    # CI always builds the core first: a check that finds nothing to read there fails.
    if os.environ.get("CI") or os.environ.get("NIVRADB_BUILD_DIR"):
        pytest.fail(reason)
    pytest.skip(reason)


def _cache_value(build: Path, name: str) -> str | None:
    """A setting of the build's CMake cache (a `NAME:TYPE=value` line)."""
    for line in (build / "CMakeCache.txt").read_text(encoding="utf-8").splitlines():
        key, _, value = line.partition("=")
        if key.split(":", 1)[0] == name:
            return value
    return None


def _under_impl(paths: list[str], base: Path) -> set[str]:
    """The files under impl/ among `paths` as a compiler names them (absolute, or relative to
    `base`, `..` and all), relative to impl/."""
    found = set()
    for path in paths:
        full = Path(os.path.realpath(base / path))
        if full.is_relative_to(IMPL):
            found.add(full.relative_to(IMPL).as_posix())
    return found


def _rules(listing: str) -> list[tuple[str, list[str]]]:
    """The rules of a make-style dependency list (`target: first second \\` and so on)."""
    joined = listing.replace("\\\n", " ")
    rules = []
    for rule in re.split(r"\n(?=\S)", joined.strip()):
        target, _, prerequisites = rule.partition(": ")
        rules.append((target, prerequisites.split()))
    return rules


def _object_includes(build: Path) -> dict[str, set[str]]:
    """For each source under impl/ compiled in `build`, the files under impl/ that its object
    was made of: every header it included, directly or not, however it was spelled, as the
    build's compiler listed them. Ninja keeps those lists in its own log; other build tools
    leave the compiler's files (-MD) beside the objects."""
    lists: dict[str, list[str]] = {}
    if (build / "build.ninja").exists():
        ninja = _cache_value(build, "CMAKE_MAKE_PROGRAM") or "ninja"
        listing = subprocess.run(
            [ninja, "-C", str(build), "-t", "deps"], capture_output=True, text=True, check=True
        ).stdout
        for line in listing.splitlines():
            if not line.startswith(" "):
                lists[target := line.split(": #deps", 1)[0]] = []
            elif line.strip():
                lists[target].append(line.strip())
    else:
        for made in build.glob("CMakeFiles/*.dir/src/driver/impl/**/*.o.d"):
            for _, paths in _rules(made.read_text(encoding="utf-8")):
                lists[made.relative_to(build).as_posix().removesuffix(".d")] = paths
    found = {}
    for target, paths in lists.items():
        _, marker, source = target.partition(".dir/src/driver/impl/")
        if marker and source.endswith(".o") and (IMPL / source.removesuffix(".o")).exists():
            found[source.removesuffix(".o")] = _under_impl(paths, build)
    return found


def _header_includes(build: Path) -> dict[str, set[str]]:
    """For each header under impl/, the files under impl/ that it includes, directly or not:
    the build's compiler lists them for the header taken alone (headers outside the project
    are left unread, as if missing; none of them includes one of the project's)."""
    compiler = _cache_value(build, "CMAKE_CXX_COMPILER") or "c++"
    headers = sorted(str(path) for path in IMPL.rglob("*.hpp"))
    listing = subprocess.run(
        [compiler, "-std=c++20", "-x", "c++", "-MM", "-MG", "-nostdinc", "-nostdinc++",
         "-DNIVRADB_TESTING", f"-I{SRC / 'driver'}", f"-I{SRC}", *headers],
        capture_output=True, text=True, check=True, cwd=ROOT,
    ).stdout  # fmt: skip
    found = {}
    for _, (header, *included) in _rules(listing):
        found[(ROOT / header).relative_to(IMPL).as_posix()] = _under_impl(included, ROOT)
    return found


def test_no_include_runs_up_a_layer_or_in_a_cycle() -> None:
    # Each folder ranks alone: no two folders may include each other.
    assert len(set(LAYERS.values())) == len(LAYERS)
    for path in IMPL.rglob("*"):
        if path.is_file():
            _layer(path.relative_to(IMPL).as_posix())
    # What the compiler included, not what the include lines say: each source's object and
    # each header taken alone, with everything that they pull in.
    build = _build_dir()
    if build is None:
        _missing("no build of the core under build/")
    sources = {p.relative_to(IMPL).as_posix() for p in IMPL.rglob("*.cpp")}
    includes = _object_includes(build)
    if not includes or sources - includes.keys():
        _missing(f"no dependency lists in {build} for {sorted(sources - includes.keys())}")
    includes.update(_header_includes(build))
    upward = [
        f"{src} -> {dst}"
        for src, dsts in sorted(includes.items())
        for dst in sorted(dsts)
        if _layer(dst) > _layer(src)
    ]
    assert upward == [], "\n".join(upward)
    # Headers form no cycle (one that include guards would hide): no two headers each
    # include the other, directly or not.
    cycles = [
        f"{src} <-> {dst}"
        for src, dsts in sorted(includes.items())
        for dst in sorted(dsts)
        if src.endswith(".hpp") and src < dst and src in includes.get(dst, ())
    ]
    assert cycles == [], "\n".join(cycles)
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
    graphlib.TopologicalSorter(loose).prepare()  # CycleError names the cycle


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


# The C API's entry points that run Python code by what they are for: calls and imports,
# running code, isinstance and issubclass (a class of another metaclass than `type`, such as
# an abstract base class, answers in Python code), codecs looked up by name (any codec but
# the interpreter's own C ones is Python code: PyUnicode_DecodeUTF8 and its kin stay
# direct), warnings and the reports of errors (sys.unraisablehook, sys.excepthook, the
# warnings module). Not listed: the value protocols (str(), len(), attributes, comparison),
# which run a value's own special methods.
PYTHON_ENTRY = (
    r"PyObject_(?:Call|Vectorcall)\w*|PyObject_Is(?:Instance|Subclass)"
    r"|PyImport_\w+|PyRun_\w+|PyEval_(?:EvalCode\w*|Call\w*)"
    r"|PyUnicode_(?:Decode|Encode|AsEncodedString|FromEncodedObject|As(?:De|En)coded\w+)"
    r"|PyCodec_\w+|PyErr_(?:Warn\w*|WriteUnraisable|Print\w*|Display)"
)
# The forms in which C++ calls Python code: those entry points, and nanobind's import, call
# of an attribute (`obj.attr("name")(...)`), isinstance against a class object and report
# of an unraisable error.
PYTHON_CALL = re.compile(
    rf"\b(?:{PYTHON_ENTRY})\s*\("
    r"|\bimport_\s*\("
    r"|\bnb::isinstance\s*\("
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


def _driver_matches(
    pattern: re.Pattern[str], allowed: Collection[str], code_of: Callable[[Path], str]
) -> list[str]:
    """Every match of `pattern` in the driver's sources outside the `allowed` files, as
    "file:line: text", in the code that `code_of` reads from each file."""
    found = []
    for path in sorted((SRC / "driver").rglob("*.[ch]pp")):
        relative = path.relative_to(SRC / "driver").as_posix()
        if relative in allowed:
            continue
        code = code_of(path)
        for match in pattern.finditer(code):
            line = code.count("\n", 0, match.start()) + 1
            found.append(f"{relative}:{line}: {match.group(0)}")
    return found


def test_python_code_is_called_only_through_the_exit_aware_calls() -> None:
    found = _driver_matches(PYTHON_CALL, PYTHON_CALLS_ALLOWED, _code_without_comments_or_text)
    assert found == [], "\n".join(found)
    # The pattern still finds every form it names, and leaves the C codecs alone.
    sample = (
        'PyObject_CallOneArg(f, x); PyImport_ImportModule(""); m::import_(""); o.attr("")(x);'
        ' PyErr_WarnEx(w, "", 1); PyErr_WriteUnraisable(o); e.discard_as_unraisable(o);'
        " PyObject_IsInstance(v, c); PyObject_IsSubclass(c, b); nb::isinstance(v, c);"
        ' PyUnicode_Decode(p, n, "", ""); PyUnicode_AsEncodedString(s, "", "");'
        ' PyCodec_Encode(s, "", ""); PyRun_SimpleString("");'
    )
    assert len(PYTHON_CALL.findall(sample)) == 14
    direct = 'PyUnicode_DecodeUTF8(p, n, ""); PyUnicode_AsUTF8AndSize(s, &n); nb::isinstance<T>(v);'
    assert PYTHON_CALL.findall(direct) == []


# The ways around those calls that name no entry point: the builtins reached through a
# module's `__builtins__` (builtin() reads them), a C function taken out of a method
# descriptor or a built-in function to be called as it is, and an attribute set through the
# C API or the setattr built-in, which runs a property's setter or a class's __setattr__
# (Python code, say the TLS context's) where set_attr_foreign() would not stop the exit's
# unwind.
AROUND_THE_CALLS = re.compile(
    r"__builtins__|\bPy(?:Method|Wrapper)Descr\w*|\bd_(?:method|wrapped)\b"
    r'|\bPyCFunction_(?:Get|GET_)\w+|\bPyObject_(?:Generic)?SetAttr\w*|\bnb::setattr\b|"setattr"'
)
# Besides the files allowed to call Python code directly, those that set attributes of the
# driver's own module or classes at import, whose setters are C code.
AROUND_ALLOWED = {
    "impl/wire/protocol_header.cpp": "sets the driver module's constants at `import nivradb`",
    "impl/cursor/cursor_bindings.cpp": "binds an operation onto the connection class at import",
    "impl/cursor/row_iterator.cpp": (
        "gives its own row source type's `__next__` wrapper a text at import, keeping the slot"
    ),
}


def test_python_code_is_reached_only_through_the_exit_aware_calls() -> None:
    def code_without_comments(path: Path) -> str:
        # Texts kept: "setattr" is a text.
        return re.sub(r"//[^\n]*|/\*.*?\*/", "", path.read_text(encoding="utf-8"), flags=re.S)

    allowed = {*PYTHON_CALLS_ALLOWED, *AROUND_ALLOWED}
    found = _driver_matches(AROUND_THE_CALLS, allowed, code_without_comments)
    assert found == [], "\n".join(found)
    sample = (
        'module_attr("__builtins__"); PyMethodDescrObject* d; d->d_method->ml_meth;'
        " PyCFunction_GetFunction(f); PyObject_SetAttrString(o, n, v); nb::setattr(o, n, v);"
        ' b.attr("setattr")'
    )
    assert len(AROUND_THE_CALLS.findall(sample)) == 7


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


# What the compiler made of the sources is checked too: a call of one of the entry points
# above, or of nanobind's call helper (which `obj(...)`, `obj.attr("name")(...)` and
# `str.format` leave behind), is a relocation in the function that makes it, whatever the
# source spelled. The core's object files of the build under test are read.
CALL_TARGET = re.compile(
    rf"\bR_X86_64_\w+\s+((?:{PYTHON_ENTRY})\b|nanobind::detail::obj_vectorcall\w*"
    r"|.*\bnanobind::detail::api<[^>]*>::operator\(\)<.*)"
)
# nanobind's call operator itself, which a build that inlines less keeps as a function of
# its own in each object file: the calls of it are what counts.
CALL_HELPER = re.compile(r"\bnanobind::detail::api<[^>]*>::operator\(\)<")
# The object file whose every function may call Python code: the exit-aware calls.
OBJECT_ALLOWED = "driver/impl/process_watch.cpp"
# Elsewhere, the functions that do, named whole (a lambda bound as an operation inside one
# of them is a function of its own), and why that is safe there.
_AT_IMPORT = "runs once, at `import nivradb`, before any other call"
_BINDS = "binds classes, attributes and module objects at `import nivradb`"
_OWN_CLASS = "makes an object of the driver's own classes, whose constructors are C++ code"
FUNCTIONS_ALLOWED = {
    "nanobind_driver_exec": _AT_IMPORT,
    "{anonymous}::check_interpreter_version": _AT_IMPORT,
    "{anonymous}::import_module": _AT_IMPORT,
    "nivradb::builtin_property": "reads `property` once, during the module's initialisation",
    "nivradb::setup_db_types": _BINDS,
    "nivradb::setup_defaults": _BINDS,
    "nivradb::setup_trace": _BINDS,
    "nivradb::bind_connection_class": _BINDS,
    "nivradb::bind_connection_session": _BINDS,
    "nivradb::bind_cursor_class": _BINDS,
    "nivradb::bind_lob_class": _BINDS,
    "nivradb::bind_message_classes": _BINDS,
    "nivradb::bind_defaults_class": _BINDS,
    "nivradb::{anonymous}::define_message_attributes": _BINDS,
    "nivradb::define_attribute": _BINDS,
    "nivradb::Protocol::Protocol": _OWN_CLASS,
    "nivradb::CyConnection::init": _OWN_CLASS,
    "nivradb::{anonymous}::create_cursor_impl": _OWN_CLASS,
}
FUNCTION_HEADER = re.compile(r"^[0-9a-f]+ <(.+)>:$")


def _function_name(demangled: str) -> str:
    """The qualified name of a function as objdump -C shows it, without its return type,
    template arguments and parameters: `nivradb::setup_trace` for
    `nivradb::setup_trace(nanobind::module_&)`; a lambda inside it keeps its place,
    `nivradb::setup_trace::{lambda#1}::operator()`."""
    name = demangled.replace("(anonymous namespace)", "{anonymous}")
    name = re.sub(r"\)\s*(?:const|volatile|&|&&|\s)*$", ")", name)
    for opening, closing in ("<>", "()"):
        while True:  # innermost groups first, until none is left
            shorter = re.sub(rf"\{opening}[^{opening}{closing}]*\{closing}", "", name)
            if shorter == name:
                break
            name = shorter
    name = name.replace("operator", "operator()") if name.endswith("operator") else name
    return name.rsplit(" ", 1)[-1]  # the return type of a template goes


def _core_objects(build: Path) -> list[tuple[Path, Path]]:
    """(object file, source) of the core in `build`, for every source there still is."""
    found = []
    for obj in sorted(build.glob("CMakeFiles/*.dir/src/driver/**/*.o")):
        relative = obj.as_posix().split(".dir/", 1)[1].removesuffix(".o")
        if (source := ROOT / relative).exists():
            found.append((obj, source))
    return found


def _calls_outside_the_allowed(obj: Path) -> set[str]:
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}  # a sanitizer's runtime
    listing = subprocess.run(
        ["objdump", "-dr", "-C", "--no-show-raw-insn", str(obj)],
        capture_output=True, text=True, check=True, env=env,
    ).stdout  # fmt: skip
    found, function = set(), ""
    for line in listing.splitlines():
        if header := FUNCTION_HEADER.match(line):
            function = header.group(1)
        elif (
            (call := CALL_TARGET.search(line))
            and not CALL_HELPER.search(function)
            and _function_name(function) not in FUNCTIONS_ALLOWED
        ):
            found.add(f"{function[:160]} calls {call.group(1)[:120]}")
    return found


def test_the_compiled_core_calls_python_code_only_where_allowed() -> None:
    build = _build_dir()
    objects = _core_objects(build) if build else []
    missing = None
    if not objects:
        missing = f"no object files of the core in {build or 'a build under build/'}"
    elif shutil.which("objdump") is None:
        missing = "no objdump on this machine"
    if missing:
        _missing(missing)
    unexplained = set()
    for obj, source in objects:
        if source.relative_to(SRC).as_posix() == OBJECT_ALLOWED:
            continue
        unexplained.update(
            f"{source.relative_to(SRC)}: {found}" for found in _calls_outside_the_allowed(obj)
        )
    assert sorted(unexplained) == [], "\n".join(sorted(unexplained))


@pytest.mark.parametrize(
    ("demangled", "name"),
    [
        ("nivradb::setup_trace(nanobind::module_&)", "nivradb::setup_trace"),
        (
            "nivradb::setup_trace(nanobind::module_&)::{lambda(nanobind::handle)#2}::operator()"
            "(nanobind::handle) const",
            "nivradb::setup_trace::{lambda#2}::operator()",
        ),
        (
            "void nivradb::define_attribute<nivradb::(anonymous namespace)::f(int)::{lambda(int)"
            "#1}>(nanobind::class_<nivradb::CyCursor>&, char const*)",
            "nivradb::define_attribute",
        ),
        ("nivradb::(anonymous namespace)::create_cursor_impl(nanobind::handle)",
         "nivradb::{anonymous}::create_cursor_impl"),
        ("nivradb::Protocol::Protocol()", "nivradb::Protocol::Protocol"),
    ],
)  # fmt: skip
def test_functions_are_named_whole(demangled: str, name: str) -> None:
    # A lambda bound as an operation is never taken for the function it is written in.
    assert _function_name(demangled) == name
