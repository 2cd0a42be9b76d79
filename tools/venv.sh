#!/usr/bin/env bash
# Usage: tools/venv.sh 3.12|3.13
# Makes (or refreshes) .venv-<version> with velmorix built from this checkout and its
# test dependencies, pinned by constraints.txt. Prints the venv's python on the last line.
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

py=$(find_python "$version")
venv="${VELMORIX_VENV:-$root/.venv-$version}"
[ -x "$venv/bin/python" ] || "$py" -m venv "$venv"
"$venv/bin/python" -m pip install -q --disable-pip-version-check --upgrade pip >&2
# shellcheck disable=SC2086
"$venv/bin/python" -m pip install -q --disable-pip-version-check -c "$root/constraints.txt" \
    ${VELMORIX_PIP_ARGS:-} "$root[test]" >&2
echo "$venv/bin/python"
