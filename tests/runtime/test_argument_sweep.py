"""Every callable the package makes, called with what a careless or hostile caller passes,
above all objects that lack, one at a time, each attribute or item it reads from them,
raises as Python code would: it never ends the process. Each module's callables are
swept in a child interpreter (sweep_child.py); a child that dies is started again past
the callable that killed it, so that one run reports every such callable."""

import concurrent.futures
import os
import signal
import subprocess
import sys

import pytest

CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sweep_child.py")

# The modules of the package that have a body, the root aside (it makes no callables).
MODULES = [
    "velmorix.cli.fastapi_mcp_composition_serve",
    "velmorix.cli.fastapi_mcp_toolmanage_serve",
    "velmorix.cli.main",
    "velmorix.cli.mcp_proxy_from_url_serve",
    "velmorix.cli.proxy_mcp_composition_serve",
    "velmorix.cli.proxy_openapi2mcp_serve",
    "velmorix.cli.split_define_mcp_serve",
    "velmorix.core.base.integration_mcp2fastapi",
    "velmorix.core.composition.fastapi_mcp_composition",
    "velmorix.core.composition.mcp_composition",
    "velmorix.core.openapi.openapi2mcp",
    "velmorix.core.proxy.mcp_proxy_from_url",
    "velmorix.core.proxy.mcp_proxy_local2http",
    "velmorix.core.split_define.decorators",
    "velmorix.core.split_define.yaml_mcp",
    "velmorix.core.tools.http_tool.api_tool",
    "velmorix.core.tools.http_tool.parser",
    "velmorix.core.tools.http_tool.ssrf_proxy",
    "velmorix.core.tools.http_tool.tool_bundle",
    "velmorix.core.tools.http_tool.tool_entities",
    "velmorix.core.tools.mcp_tool.fastapi_mcp_toolmanage",
    "velmorix.core.tools.mcp_tool.mcp_tool_manager",
    "velmorix.utils.file_db",
]

SANITIZED = bool(os.environ.get("VELMORIX_SANITIZED"))
CHILD_SECONDS = 1800 if SANITIZED else 600


def run_child(module, skip, cwd):
    env = dict(os.environ, SWEEP_CASE_SECONDS="20" if SANITIZED else "3", PYTHONWARNINGS="ignore")
    proc = subprocess.Popen(
        [sys.executable, CHILD, module, *skip],
        cwd=cwd,
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
    )
    try:
        out, err = proc.communicate(timeout=CHILD_SECONDS)
    finally:
        # Whatever a swept callable started (a server, a child process) goes with it.
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    return proc.returncode, out, err


def sweep_module(module, cwd):
    """(crashes, system errors, cases run): a crash is (callable, case, status, stderr)."""
    skip, crashes, system_errors, cases = [], [], [], 0
    while True:
        status, out, err = run_child(module, skip, cwd)
        lines = out.splitlines()
        current = None
        for line in lines:
            if line.startswith("CASE "):
                current = line[5:]
                cases += 1
            elif line == "OUTCOME SystemError":
                system_errors.append(current)
        if "DONE" in lines and status == 0:
            return crashes, system_errors, cases
        if current is None or len(crashes) >= 20:
            pytest.fail(f"sweep of {module} ended with status {status}:\n{err[-3000:]}")
        last_outcome = next((l for l in reversed(lines) if l.startswith(("CASE ", "OUTCOME "))), "")
        if not last_outcome.startswith("CASE "):
            pytest.fail(f"sweep of {module} ended between cases, status {status}:\n{err[-3000:]}")
        crashed = current.split(" ", 1)[0]
        crashes.append((crashed, current, status, err[-1500:]))
        skip.append(crashed)


@pytest.fixture(scope="module")
def sweeps(tmp_path_factory):
    workers = min(4, os.cpu_count() or 1)
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        futures = {
            m: pool.submit(sweep_module, m, str(tmp_path_factory.mktemp(m.rsplit(".", 1)[1])))
            for m in MODULES
        }
        return {m: f.result() for m, f in futures.items()}


@pytest.mark.parametrize("module", MODULES)
def test_no_argument_ends_the_process(sweeps, module):
    crashes, system_errors, cases = sweeps[module]
    report = "\n\n".join(
        f"{name}: case '{case}' ended the process with status {status}\n{err}"
        for name, case, status, err in crashes
    )
    assert not crashes, report
    # SystemError is the interpreter's word for a C function that failed without saying why.
    assert not system_errors, system_errors


def test_the_sweep_reaches_the_callables(sweeps):
    # Every module but the bundle (a model with no methods of its own) makes callables.
    assert all(sweeps[m][2] > 0 for m in MODULES if not m.endswith("tool_bundle"))
