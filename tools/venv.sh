#!/usr/bin/env bash
# Usage: tools/venv.sh 3.12|3.13
# Makes (or refreshes) .venv-<version> with velmorix built from this checkout and its
# test dependencies, pinned by constraints.txt. Prints the venv's python on the last line.
# The build and install are skipped when nothing that goes into them changed since the
# last install into that venv (BUILD_INPUTS below, the interpreter and VELMORIX_PIP_ARGS);
# VELMORIX_REBUILD=1 rebuilds all the same (after a compiler or system library changed).
# VELMORIX_VENV overrides the venv's directory; VELMORIX_PIP_ARGS adds pip arguments
# (the sanitizer build passes its CMake settings that way).
set -euo pipefail
version=${1:?usage: tools/venv.sh 3.12|3.13}
root=$(cd "$(dirname "$0")/.." && pwd)

find_python() {
    local v=$1 full
    if command -v pyenv >/dev/null 2>&1; then
        full=$(pyenv versions --bare 2>/dev/null | grep -E "^${v//./\\.}(\.[0-9]+)?$" | sort -V | tail -n 1 || true)
        if [ -n "$full" ] && [ -x "$(pyenv prefix "$full")/bin/python$v" ]; then
            echo "$(pyenv prefix "$full")/bin/python$v"
            return
        fi
    fi
    command -v "python$v" || { echo "python$v not found (pyenv or PATH)" >&2; exit 1; }
}

# What the wheel and its dependencies are made from (CMakeLists.txt compiles src/ only;
# README.md is the package's description). Files elsewhere, such as tests or a script a
# user keeps in the checkout, do not make the next start rebuild.
BUILD_INPUTS=(CMakeLists.txt pyproject.toml constraints.txt README.md src tools/venv.sh)

# A file deleted since the last install drops out of the listing, which changes the
# digest as well; a missing input is left for the build to report.
build_digest() {
    {
        "$venv/bin/python" -c 'import sys; print(sys.executable, sys.version)'
        echo "${VELMORIX_PIP_ARGS:-}"
        (cd "$root" && find "${BUILD_INPUTS[@]}" -type f -print0 2>/dev/null | sort -z |
            xargs -0r sha256sum --) || true
    } | sha256sum | cut -d ' ' -f 1
}

py=$(find_python "$version")
venv="${VELMORIX_VENV:-$root/.venv-$version}"
[ -x "$venv/bin/python" ] || "$py" -m venv "$venv"
stamp="$venv/.velmorix-build"
digest=$(build_digest)
case ${VELMORIX_REBUILD:-0} in
    0) if [ -x "$venv/bin/velmorix" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$digest" ]; then
           echo "$venv/bin/python"
           exit 0
       fi ;;
esac
rm -f "$stamp"
"$venv/bin/python" -m pip install -q --disable-pip-version-check --upgrade pip >&2
# shellcheck disable=SC2086
"$venv/bin/python" -m pip install -q --disable-pip-version-check -c "$root/constraints.txt" \
    ${VELMORIX_PIP_ARGS:-} "$root[test]" >&2
echo "$digest" > "$stamp"
echo "$venv/bin/python"
