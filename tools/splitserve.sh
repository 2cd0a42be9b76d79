#!/usr/bin/env bash
# Usage: [VELMORIX_REBUILD=1] tools/splitserve.sh [--port N] [--manager-path P] [--task-path P]
# Sets up .venv-3.12 and runs `velmorix splitserve`: a manager MCP endpoint that mounts
# remote MCP servers (http://127.0.0.1:8080/mcp_manager/manager by default) and a task
# endpoint that serves their tools (http://127.0.0.1:8080/mcp_task/task), until Ctrl-C.
# The package is built and installed only when its sources changed since it was last
# installed (see tools/venv.sh), so a restart serves within seconds; VELMORIX_REBUILD=1
# rebuilds all the same.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
py=$("$root/tools/venv.sh" 3.12 | tail -n 1)
exec "$(dirname "$py")/velmorix" splitserve "$@"
