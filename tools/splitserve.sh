#!/usr/bin/env bash
# Usage: [VELMORIX_PYTHON=3.12|3.13] [VELMORIX_REBUILD=1] tools/splitserve.sh [--port N]
#        [--manager-path P] [--task-path P]
# Sets up .venv-<version> (CPython 3.12 when there is one, else 3.13, or the version that
# VELMORIX_PYTHON names) and runs `velmorix splitserve`: a manager MCP endpoint that mounts
# remote MCP servers (http://127.0.0.1:8080/mcp_manager/manager by default) and a task
# endpoint that serves their tools (http://127.0.0.1:8080/mcp_task/task), until Ctrl-C.
# The package is built and installed only when its sources changed since it was last
# installed (see tools/venv.sh), so a restart serves within seconds; VELMORIX_REBUILD=1
# rebuilds all the same.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
py=$("$root/tools/venv.sh" | tail -n 1)
exec "$(dirname "$py")/velmorix" splitserve "$@"
