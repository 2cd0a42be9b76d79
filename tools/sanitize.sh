#!/usr/bin/env bash
# Usage: tools/sanitize.sh [3.12|3.13] [pytest args...]
# Builds the extension with AddressSanitizer and UBSan (debug build, its own build
# directory and venv) and runs the test suite under it, with the interpreter's allocator
# in debug mode so that ASan sees every Python allocation.
set -euo pipefail
version=${1:-3.12}
[ $# -gt 0 ] && shift
root=$(cd "$(dirname "$0")/.." && pwd)
export VELMORIX_VENV="$root/.venv-asan-$version"
# A local project is always rebuilt by pip; the sanitized build has a directory of its own.
export VELMORIX_PIP_ARGS="--config-settings=cmake.define.VELMORIX_SANITIZE=ON
    --config-settings=cmake.build-type=Debug
    --config-settings=build-dir=build/asan-{wheel_tag}"
py=$("$root/tools/venv.sh" "$version" | tail -n 1)
preload="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)"
cd "$root"
LD_PRELOAD="$preload" \
ASAN_OPTIONS="detect_leaks=0:abort_on_error=0:halt_on_error=1" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
PYTHONMALLOC=malloc_debug \
VELMORIX_SANITIZED=1 \
    exec "$py" -m pytest -p no:cacheprovider "$root/tests" "$@"
