#!/usr/bin/env bash
# Builds the extension with AddressSanitizer and UndefinedBehaviorSanitizer
# into build-sanitize/ (GCC).  Prints the environment a Python process needs
# to load it: the ASan runtime must come first in the process, so it is
# preloaded into the interpreter (which is not itself instrumented).
#
#   tools/sanitize.sh            build only
#   eval "$(tools/sanitize.sh --env)"   build, then export the run environment
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${TESSUL_SANITIZE_BUILD:-$root/build-sanitize}"
jobs="${TESSUL_JOBS:-2}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSUL_SANITIZE=ON \
    -DPython_EXECUTABLE="$(command -v python3)" >&2
cmake --build "$build" -j "$jobs" >&2

if [ "${1:-}" = "--env" ]; then
    asan="$(g++ -print-file-name=libasan.so)"
    ubsan="$(g++ -print-file-name=libubsan.so)"
    # Leaks: the interpreter itself keeps memory at exit that LeakSanitizer
    # would report, so leak checking is off; growth is measured by the RSS test.
    echo "export LD_PRELOAD='$asan $ubsan'"
    echo "export ASAN_OPTIONS='detect_leaks=0:abort_on_error=1:halt_on_error=1:strict_string_checks=1:detect_stack_use_after_return=0'"
    echo "export UBSAN_OPTIONS='halt_on_error=1:print_stacktrace=1'"
    echo "export PYTHONPATH='$build:$root/python'"
    echo "export TESSUL_SANITIZED=1"
fi
