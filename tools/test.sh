#!/usr/bin/env bash
# Usage: tools/test.sh [3.12|3.13] [pytest args...]
# Builds and installs velmorix into .venv-<version> (without a version, as tools/venv.sh
# chooses) and runs the test suite against the installed wheel.
set -euo pipefail
version=
case ${1:-} in
    3.*) version=$1; shift ;;
esac
root=$(cd "$(dirname "$0")/.." && pwd)
py=$("$root/tools/venv.sh" $version | tail -n 1)
cd "$root"
exec "$py" -m pytest -p no:cacheprovider "$root/tests" "$@"
