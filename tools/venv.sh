#!/usr/bin/env bash
# Usage: tools/venv.sh [3.12|3.13]
# Makes (or refreshes) .venv-<version> with velmorix built from this checkout and its
# test dependencies, pinned by constraints.txt. Prints the venv's python on the last line.
# Without a version it takes VELMORIX_PYTHON (3.12 or 3.13) when that is set, and otherwise
# the first supported CPython it finds, 3.12 before 3.13 (through pyenv, or as
# python3.12/python3.13 on PATH).
# The build and install are skipped when nothing that goes into them changed since the
# last install into that venv (BUILD_INPUTS below, the interpreter and VELMORIX_PIP_ARGS);
# VELMORIX_REBUILD=1 rebuilds all the same (after a compiler or system library changed).
# VELMORIX_VENV overrides the venv's directory; VELMORIX_PIP_ARGS adds pip arguments
# (the sanitizer build passes its CMake settings that way).
set -euo pipefail
SUPPORTED=(3.12 3.13)
version=${1:-${VELMORIX_PYTHON:-}}
root=$(cd "$(dirname "$0")/.." && pwd)

# The interpreter of version $1 (pyenv's newest of that version, or python$1 on PATH);
# prints nothing and fails when there is none.
find_python() {
    local v=$1 full
    if command -v pyenv >/dev/null 2>&1; then
        full=$(pyenv versions --bare 2>/dev/null | grep -E "^${v//./\\.}(\.[0-9]+)?$" | sort -V | tail -n 1 || true)
        if [ -n "$full" ] && [ -x "$(pyenv prefix "$full")/bin/python$v" ]; then
            echo "$(pyenv prefix "$full")/bin/python$v"
            return
        fi
    fi
    command -v "python$v"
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

if [ -z "$version" ]; then
    for v in "${SUPPORTED[@]}"; do
        if py=$(find_python "$v"); then
            version=$v
            break
        fi
    done
    [ -n "$version" ] || {
        echo "no CPython ${SUPPORTED[*]} found (pyenv or PATH): install one of them" >&2
        exit 1
    }
else
    case " ${SUPPORTED[*]} " in
        *" $version "*) ;;
        *) echo "CPython $version is not supported: use one of ${SUPPORTED[*]}" >&2; exit 1 ;;
    esac
    py=$(find_python "$version") || { echo "python$version not found (pyenv or PATH)" >&2; exit 1; }
fi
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
echo "Building velmorix into ${venv#"$root"/} with CPython $version (a first build takes a minute or two)" >&2
"$venv/bin/python" -m pip install -q --disable-pip-version-check --upgrade pip >&2
# shellcheck disable=SC2086
"$venv/bin/python" -m pip install -q --disable-pip-version-check -c "$root/constraints.txt" \
    ${VELMORIX_PIP_ARGS:-} "$root[test]" >&2
echo "$digest" > "$stamp"
echo "$venv/bin/python"
