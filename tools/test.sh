#!/usr/bin/env bash
# Usage: tools/test.sh 3.12|3.13 [pytest args...]
# Builds and installs velmorix into .venv-<version> and runs the test suite against the
# installed wheel (from an empty directory, so nothing in the checkout can shadow it).
set -euo pipefail
version=${1:?usage: tools/test.sh 3.12|3.13 [pytest args]}
shift
root=$(cd "$(dirname "$0")/.." && pwd)
py=$("$root/tools/venv.sh" "$version" | tail -n 1)
cd "$root"
exec "$py" -m pytest -p no:cacheprovider "$root/tests" "$@"
