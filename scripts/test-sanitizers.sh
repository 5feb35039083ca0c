#!/usr/bin/env bash
# Builds the driver and its test-only module a second time with AddressSanitizer and
# UndefinedBehaviorSanitizer, into a virtual environment of their own (build/sanitize),
# and runs the whole test suite under them. Any sanitizer report fails the run. The normal
# build and install (scripts/test.sh) are left as they are. Pass pytest args after it.
set -euo pipefail
cd "$(dirname "$0")/.."

out=build/sanitize
venv=$out/venv
flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"

[ -x "$venv/bin/python" ] || python3 -m venv "$venv"
py=$venv/bin/python
"$py" -m pip install --quiet "scikit-build-core>=0.10" "nanobind>=2.0"
# The package with its test requirements.
NIVRADB_TESTING=ON "$py" -m pip install --quiet --no-build-isolation \
    -Cbuild-dir="$out/cmake" -Ccmake.build-type=RelWithDebInfo \
    -Ccmake.define.CMAKE_CXX_FLAGS="$flags" \
    -Ccmake.define.CMAKE_MODULE_LINKER_FLAGS="$flags" ".[test]"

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
LD_PRELOAD="${preload# }" \
    PYTHONMALLOC=malloc \
    ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$py" -m pytest -q -p no:cacheprovider --capture=sys "$@"
