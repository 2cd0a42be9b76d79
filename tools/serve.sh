#!/usr/bin/env bash
# Usage: tools/serve.sh [--port N]
# Sets up .venv-3.12 and serves the example YAML-described MCP server over HTTP
# (http://127.0.0.1:8001/mcp by default) until stopped with Ctrl-C.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
py=$("$root/tools/venv.sh" 3.12 | tail -n 1)
exec "$py" "$root/examples/weather/server.py" "$@"
