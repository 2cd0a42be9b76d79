#!/usr/bin/env bash
# Usage: [VELMORIX_PYTHON=3.12|3.13] tools/serve.sh [--port N]
# Sets up .venv-<version> as tools/splitserve.sh does and serves the example YAML-described
# MCP server of examples/weather (http://127.0.0.1:8001/mcp by default) until Ctrl-C.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
py=$("$root/tools/venv.sh" | tail -n 1)
exec "$py" "$root/examples/weather/server.py" "$@"
