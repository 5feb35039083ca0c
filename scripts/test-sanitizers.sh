#!/usr/bin/env bash
# Builds the driver and its test-only module a second time with AddressSanitizer and
# UndefinedBehaviorSanitizer, into a virtual environment of their own (build/sanitize),
# and runs the whole test suite under them, spread over the cores by pytest-xdist. Any
# sanitizer report fails the run. The normal build and install (scripts/test.sh) are left
# as they are. Pass pytest args after it.
#
#   --fuzz SECONDS   after the suite, runs every fuzz target for SECONDS against this
#                    build (scripts/fuzz.sh): a memory error that does not crash the
#                    process is seen only here.
#   --no-suite       skips the suite (with --fuzz: fuzzing alone).
set -euo pipefail
cd "$(dirname "$0")/.."

fuzz_seconds=""
suite=1
while [ $# -gt 0 ]; do
    case "$1" in
        --fuzz) fuzz_seconds=$2; shift 2 ;;
        --no-suite) suite=""; shift ;;
        *) break ;;
    esac
done

out=build/sanitize
venv=$out/venv
flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"

[ -x "$venv/bin/python" ] || python3 -m venv "$venv"
py=$venv/bin/python
# The build requirements, which --no-build-isolation below takes from this environment.
"$py" -m pip install --quiet "scikit-build-core>=0.11" "nanobind>=2.0"
# The package with its test requirements. -O1 with line tables only (-g1): the checks
# find the same faults as at -O2, the reports still name file and line, and the build
# takes far less time than with full debug information. The settings go through
# scikit-build-core's environment variables (no pip -C option: old pips lack it).
defines="CMAKE_CXX_FLAGS=$flags;CMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
defines="$defines;CMAKE_MODULE_LINKER_FLAGS=$flags${NIVRADB_CMAKE_DEFINE:+;$NIVRADB_CMAKE_DEFINE}"
NIVRADB_TESTING=ON SKBUILD_BUILD_DIR="$out/cmake" SKBUILD_CMAKE_BUILD_TYPE=RelWithDebInfo \
    SKBUILD_CMAKE_DEFINE="$defines" "$py" -m pip install --quiet --no-build-isolation ".[test]"

# The interpreter itself is not instrumented: the ASan runtime of the compiler that built
# the modules must be loaded before anything else, and the C++ runtime with it, so that
# the runtime's hook on thrown exceptions finds the function it wraps.
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$out/cmake/CMakeCache.txt")
preload=""
for lib in libasan.so libstdc++.so; do
    path=$("$cxx" -print-file-name="$lib")
    if [ ! -e "$path" ]; then
        echo "test-sanitizers: $cxx has no $lib" >&2
        exit 1
    fi
    preload="$preload $path"
done

# Python objects go through malloc, so a use after free of one is seen too. Leak
# detection is off: the interpreter keeps much of what it allocated until exit. pytest
# captures only at the Python level, so that a report (written to file descriptor 2 just
# before the process ends) is shown.
export LD_PRELOAD="${preload# }"
export PYTHONMALLOC=malloc
export NIVRADB_BUILD_DIR="$out/cmake"  # the build whose object files the source checks read
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
if [ -n "$suite" ]; then
    "$py" -m pytest -q -p no:cacheprovider --capture=sys -n auto --timeout=600 "$@"
fi
if [ -n "$fuzz_seconds" ]; then
    # The random mutator: libFuzzer (atheris) beside the preloaded ASan runtime sees no
    # coverage, shrinks the seeds to a single input and runs a few dozen inputs a second,
    # while the mutator keeps every seed.
    NIVRADB_FUZZ_PYTHON="$py" NIVRADB_FUZZ_ENGINE="${NIVRADB_FUZZ_ENGINE:-random}" \
        bash scripts/fuzz.sh "$fuzz_seconds"
fi
