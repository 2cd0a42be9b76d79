import asyncio
import contextlib
import importlib.util
import inspect
import os
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest
from fastmcp import Client, FastMCP
from fastmcp.server.proxy import FastMCPProxy
from mcp.client.stdio import get_default_environment
from mcp.shared.exceptions import McpError

from velmorix.core.proxy import mcp_proxy_local2http as local2http
from velmorix.core.proxy.mcp_proxy_local2http import get_local2http_proxy_mcp

RUNNER = Path(__file__).parents[2] / "fixtures" / "serve_local_bridge.py"

# A user's stdio MCP script: state lives in the child process.
COUNTER_SCRIPT = """\
import os
import sys
import time

from fastmcp import FastMCP

mcp = FastMCP("Counter")
count = 0


@mcp.tool
def bump() -> int:
    global count
    count += 1
    return count


@mcp.tool
def whoami() -> int:
    return os.getpid()


@mcp.tool
def arguments() -> list[str]:
    return sys.argv[1:]


@mcp.tool
def nap(seconds: float, flag: str) -> str:
    open(flag, "w").close()
    time.sleep(seconds)
    return "rested"


if __name__ == "__main__":
    mcp.run(show_banner=False)
"""


@pytest.fixture
def counter_script(tmp_path, python3_is_this_interpreter):
    path = tmp_path / "counter.py"
    path.write_text(COUNTER_SCRIPT)
    return str(path)


def test_signature():
    assert str(inspect.signature(get_local2http_proxy_mcp)) == (
        "(script_path: str, proxy_name: str, *args, **kwargs)"
    )
    assert get_local2http_proxy_mcp.__doc__ is None


# extra positionals, keywords -> the child's arguments after the script
@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((), {}, []),
        ((), {"base_url": "http://127.0.0.1:9/"}, ["--base_url", "http://127.0.0.1:9/"]),
        (("x",), {"base_url": True}, ["x", "--base_url"]),
        (("x",), {"base_url": False}, ["x", "--base_url"]),
        (("x",), {"base_url": None}, ["x", "--base_url", "None"]),
        (("x",), {"base_url": 3}, ["x", "--base_url", "3"]),
        (
            (),
            {"n": 0, "empty": "", "items": [1, "a"]},
            ["--n", "0", "--empty", "", "--items", "[1, 'a']"],
        ),
        (
            ("a", "b"),
            {"log-level": "debug", "Mixed_Case": "v"},
            ["a", "b", "--log-level", "debug", "--Mixed_Case", "v"],
        ),
    ],
)
def test_child_arguments(counter_script, args, kwargs, expected):
    proxy = get_local2http_proxy_mcp(counter_script, "Local-to-HTTP Bridge", *args, **kwargs)
    assert isinstance(proxy, FastMCPProxy)
    assert proxy.name == "Local-to-HTTP Bridge"
    transport = proxy.client_factory().transport
    assert transport.command == "python3"
    assert transport.args == [counter_script, *expected]


def test_own_parameters_never_reach_the_child(counter_script):
    proxy = get_local2http_proxy_mcp(proxy_name="P", script_path=counter_script, extra="1")
    assert proxy.name == "P"
    assert proxy.client_factory().transport.args == [counter_script, "--extra", "1"]


# fastmcp's transport complains from __del__ after failing in __init__
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_missing_script_shows_only_when_a_client_is_made(tmp_path):
    proxy = get_local2http_proxy_mcp(str(tmp_path / "absent.py"), "P")
    with pytest.raises(FileNotFoundError):
        proxy.client_factory()


def test_clients_share_one_transport(counter_script):
    factory = get_local2http_proxy_mcp(counter_script, "P").client_factory
    one, two = factory(), factory()
    assert isinstance(one, Client) and one is not two
    assert one.transport is two.transport
    # another bridge has a transport of its own
    other = get_local2http_proxy_mcp(counter_script, "P").client_factory()
    assert other.transport is not one.transport


async def call(url, tool, arguments=None):
    async with Client(url) as client:
        return (await client.call_tool(tool, arguments or {})).data


async def test_bridge_keeps_one_child_and_ends_it_with_the_server(
    counter_script, served, wait_gone, reap
):
    proxy = get_local2http_proxy_mcp(
        counter_script, "Local-to-HTTP Bridge", "alpha", verbose=True, level=3
    )
    with served(proxy.http_app(path="/mcp")) as base:
        url = base + "/mcp"
        pid = await call(url, "whoami")
        reap(pid)
        # separate sessions, one after another and at once, all reach the same child
        assert [await call(url, "bump"), await call(url, "bump")] == [1, 2]
        assert set(await asyncio.gather(*(call(url, "whoami") for _ in range(5)))) == {pid}
        assert await call(url, "bump") == 3
        assert await call(url, "arguments") == ["alpha", "--verbose", "--level", "3"]
    assert wait_gone(pid), "the child outlived the server"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, proc, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        assert proc.poll() is None, proc.stderr.read().decode(errors="replace")
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.1)
    raise TimeoutError(f"nothing listens on {port}")


@pytest.fixture
def bridge_process():
    """start(script) -> (process, URL): the bridge served by a process of its own, as the
    commands serve theirs; the process is killed at the end of the test if still running."""
    procs = []

    def start(script):
        port = free_port()
        proc = subprocess.Popen(
            [sys.executable, str(RUNNER), script, str(port)],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            start_new_session=True,
        )
        procs.append(proc)
        wait_for_port(port, proc)
        return proc, f"http://127.0.0.1:{port}/mcp"

    yield start
    for proc in procs:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(timeout=10)
        proc.stderr.close()


async def test_served_bridge_leaves_no_child_after_interrupt(
    counter_script, bridge_process, wait_gone, reap
):
    proc, url = bridge_process(counter_script)
    pid = await call(url, "whoami")
    reap(pid)
    assert [await call(url, "bump"), await call(url, "bump")] == [1, 2]
    proc.send_signal(signal.SIGINT)
    proc.wait(timeout=30)
    assert wait_gone(pid), "the child outlived the server"


async def test_the_child_dies_with_a_killed_bridge(
    counter_script, bridge_process, tmp_path, wait_gone, reap
):
    bridge, url = bridge_process(counter_script)
    pid = await call(url, "whoami")
    reap(pid)
    flag = tmp_path / "napping"
    napping = asyncio.create_task(call(url, "nap", {"seconds": 600, "flag": str(flag)}))
    try:
        while not flag.exists():
            assert not napping.done(), napping
            await asyncio.sleep(0.05)
        bridge.kill()  # SIGKILL, while the call is under way
        bridge.wait(timeout=30)
        assert wait_gone(pid), "the child outlived its bridge"
    finally:
        napping.cancel()
        await asyncio.gather(napping, return_exceptions=True)


OWN_MODULE = "velmorix.core.proxy.mcp_proxy_from_url"
OWN_RELATIVE = OWN_MODULE.replace(".", "/") + ".py"


@pytest.fixture
def decoy_cwd(tmp_path, monkeypatch):
    """An otherwise empty working directory with a file at the package's relative path."""
    marker = tmp_path / "decoy-ran"
    decoy = tmp_path / OWN_RELATIVE
    decoy.parent.mkdir(parents=True)
    decoy.write_text(f"open({str(marker)!r}, 'w').close()\n")
    monkeypatch.chdir(tmp_path)
    return marker


@pytest.mark.bridged_child
@pytest.mark.parametrize(
    "script",
    [importlib.util.find_spec(OWN_MODULE).origin, OWN_RELATIVE],
    ids=["computed origin", "relative form"],
)
def test_own_module_scripts_run_by_name(decoy_cwd, monkeypatch, script):
    monkeypatch.delenv("PYTHONPATH", raising=False)
    proxy = get_local2http_proxy_mcp(script, "P", "x", base_url="http://127.0.0.1:9")
    transport = proxy.client_factory().transport
    assert transport.command == sys.executable
    assert transport.args == ["-P", "-m", OWN_MODULE, "x", "--base_url", "http://127.0.0.1:9"]

    # the child starts the way the stdio client starts it: short default environment
    env = {**get_default_environment(), **transport.env}
    done = subprocess.run(
        [transport.command, *transport.args],
        env=env,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.returncode == 0, done.stderr
    assert not decoy_cwd.exists()


@pytest.mark.parametrize(
    "script",
    ["./" + OWN_RELATIVE, "velmorix/core/proxy/not_a_module.py"],
)
def test_other_paths_keep_python3(decoy_cwd, script):
    path = Path(script)
    if not path.exists():
        path.write_text("")
    transport = get_local2http_proxy_mcp(script, "P").client_factory().transport
    assert transport.command == "python3"
    assert transport.args == [str(path.resolve())]


COMPOSITION = "velmorix.core.composition.mcp_composition"


@pytest.mark.bridged_child
async def test_composition_script_from_an_empty_directory(
    tmp_path, monkeypatch, served, serve_mcp, children, wait_gone, reap
):
    remote = FastMCP("Remote")

    @remote.tool
    def shout(text: str) -> str:
        return text.upper()

    remote_url = serve_mcp(remote)
    marker = tmp_path / "decoy-ran"
    relative = COMPOSITION.replace(".", "/") + ".py"
    (tmp_path / relative).parent.mkdir(parents=True)
    (tmp_path / relative).write_text(f"open({str(marker)!r}, 'w').close()\n")
    monkeypatch.chdir(tmp_path)

    proxy = get_local2http_proxy_mcp(relative, "Local-to-HTTP Bridge")
    with served(proxy.http_app(path="/mcp")) as base:
        async with Client(base + "/mcp") as client:
            # the script answers with its mount records; only their effect matters here
            await client.call_tool(
                "add_mcp_server", {"url": remote_url, "name": "remote"}, raise_on_error=False
            )
        [pid] = children("-m " + COMPOSITION)
        reap(pid)
        # a second session sees what the first one mounted
        async with Client(base + "/mcp") as client:
            assert "shout" in [t.name for t in await client.list_tools()]
            assert (await client.call_tool("shout", {"text": "hi"})).data == "HI"
        assert children("-m " + COMPOSITION) == [pid]
    assert wait_gone(pid), "the child outlived the server"
    assert not marker.exists()


def reaped(pid):
    """The process has ended and its parent has collected it (no zombie is left)."""
    return not os.path.exists(f"/proc/{pid}")


def restarts(caplog):
    return [r.getMessage() for r in caplog.records if r.getMessage().startswith("Restarting")]


async def test_a_child_killed_between_requests_is_replaced(
    counter_script, served, wait_gone, reap, caplog
):
    proxy = get_local2http_proxy_mcp(counter_script, "Local-to-HTTP Bridge")
    with served(proxy.http_app(path="/mcp")) as base:
        url = base + "/mcp"
        pid = await call(url, "whoami")
        reap(pid)
        assert [await call(url, "bump"), await call(url, "bump")] == [1, 2]
        os.kill(pid, signal.SIGKILL)
        assert wait_gone(pid)

        new_pid = await call(url, "whoami")
        reap(new_pid)
        assert new_pid != pid and reaped(pid)
        assert await call(url, "bump") == 1  # what the old child knew went with it
        assert restarts(caplog) == [
            f"Restarting the bridge's child 'python3 {counter_script}': "
            f"process {pid} exited with status -9"
        ]
    assert wait_gone(new_pid), "the child outlived the server"


# Writes a line to its first argument at every start, then fails at once while its second
# argument names a file that exists, and serves otherwise.
FAILING_SCRIPT = """\
import os
import sys

with open(sys.argv[1], "a") as log:
    log.write("started\\n")
if os.path.exists(sys.argv[2]):
    sys.exit(3)

from fastmcp import FastMCP

mcp = FastMCP("Mended")


@mcp.tool
def hello() -> str:
    return "mended"


mcp.run(show_banner=False)
"""


@pytest.fixture
def failing_bridge(tmp_path, python3_is_this_interpreter, monkeypatch):
    """make(pause, longest_pause) -> (bridge, how many times its child started, the file
    whose removal mends the child); the bridge's child fails at once until then."""
    script, starts, broken = tmp_path / "failing.py", tmp_path / "starts.log", tmp_path / "broken"
    script.write_text(FAILING_SCRIPT)
    broken.touch()

    def make(pause, longest_pause):
        monkeypatch.setattr(local2http, "_BACKOFF_SECONDS", pause, raising=False)
        monkeypatch.setattr(local2http, "_BACKOFF_MAX_SECONDS", longest_pause, raising=False)
        bridge = get_local2http_proxy_mcp(str(script), "Bridge", str(starts), str(broken))
        return bridge, lambda: len(starts.read_text().splitlines()) if starts.exists() else 0, broken

    return make


HANDSHAKE_FAILED = "exited with status 3 before completing the MCP handshake"


async def list_tools_failure(url):
    async with Client(url) as client:
        with pytest.raises(McpError) as failure:
            await client.list_tools()
    return str(failure.value)


async def test_a_burst_of_requests_shares_one_failing_start(failing_bridge, served):
    proxy, started, _ = failing_bridge(pause=600, longest_pause=600)
    with served(proxy.http_app(path="/mcp")) as base:
        failures = await asyncio.gather(*(list_tools_failure(base + "/mcp") for _ in range(50)))
    assert started() == 1
    assert len(set(failures)) == 1 and HANDSHAKE_FAILED in failures[0]


async def test_a_failing_child_is_started_again_after_growing_pauses(
    failing_bridge, served, caplog
):
    proxy, started, broken = failing_bridge(pause=0.5, longest_pause=1)
    with served(proxy.http_app(path="/mcp")) as base:
        url = base + "/mcp"
        expected = [
            (0, 1),  # fails: not started again for 0.5 s
            (0, 1),
            (0.5, 2),  # fails again: 1 s
            (0.5, 2),
            (1, 3),  # 1 s at most
            (0, 3),
        ]
        for wait, starts in expected:
            await asyncio.sleep(wait)
            assert HANDSHAKE_FAILED in await list_tools_failure(url)
            assert started() == starts
        broken.unlink()
        await asyncio.sleep(1)
        async with Client(url) as client:
            assert (await client.call_tool("hello", {})).data == "mended"
            assert (await client.call_tool("hello", {})).data == "mended"
        assert started() == 4
    assert len(restarts(caplog)) == 3


SILENT_SCRIPT = """\
import os
import sys
import time

with open(sys.argv[1], "w") as f:
    f.write(str(os.getpid()))
time.sleep(600)
"""


@pytest.fixture
def silent_bridge(tmp_path, python3_is_this_interpreter):
    """A bridge whose child starts and then never says a word; the child's pid file. A
    child still there at the end of the test is killed."""
    script, pid_file = tmp_path / "silent.py", tmp_path / "silent.pid"
    script.write_text(SILENT_SCRIPT)
    yield get_local2http_proxy_mcp(str(script), "Bridge", str(pid_file)), pid_file
    with contextlib.suppress(ValueError, FileNotFoundError, ProcessLookupError):
        os.kill(int(pid_file.read_text()), signal.SIGKILL)


async def test_a_child_that_never_answers_fails_the_request_in_bounded_time(
    silent_bridge, served, caplog
):
    proxy, pid_file = silent_bridge
    with served(proxy.http_app(path="/mcp")) as base:
        async with Client(base + "/mcp", timeout=120) as client:
            with pytest.raises(McpError) as failure:
                await client.list_tools()
        assert "did not complete the MCP handshake within 30 seconds" in str(failure.value)
        assert reaped(int(pid_file.read_text()))
    assert "Application shutdown failed" not in caplog.text


async def test_stopping_a_bridge_whose_child_never_answers(silent_bridge, served):
    proxy, pid_file = silent_bridge

    async def list_tools(url):
        async with Client(url) as client:
            return await client.list_tools()

    with served(proxy.http_app(path="/mcp")) as base:
        pending = asyncio.create_task(list_tools(base + "/mcp"))
        while not pid_file.exists() or not pid_file.read_text():
            assert not pending.done(), pending
            await asyncio.sleep(0.05)
        pid = int(pid_file.read_text())
    # the server stopped (leaving `served` checks that) and took the child with it
    assert reaped(pid)
    pending.cancel()
    await asyncio.gather(pending, return_exceptions=True)


async def test_overlapping_in_memory_sessions_share_the_child(counter_script, wait_gone, reap):
    proxy = get_local2http_proxy_mcp(counter_script, "Local-to-HTTP Bridge")
    first, second = Client(proxy), Client(proxy)
    await first.__aenter__()
    try:
        await second.__aenter__()
        try:
            pid = (await first.call_tool("whoami", {})).data
            reap(pid)
            assert (await first.call_tool("bump", {})).data == 1
        finally:
            await first.__aexit__(None, None, None)
        # the session that started first has ended; the second one still has the child
        still = (await second.call_tool("whoami", {})).data
        reap(still)
        assert still == pid
        assert (await second.call_tool("bump", {})).data == 2
    finally:
        await second.__aexit__(None, None, None)
    assert wait_gone(pid), "the child outlived the last session"



LISTED_SCRIPT = """\
from fastmcp import FastMCP
from fastmcp.server.middleware import Middleware

mcp = FastMCP("Listed")
listed = 0


class CountListings(Middleware):
    async def on_list_tools(self, context, call_next):
        global listed
        listed += 1
        return await call_next(context)


mcp.add_middleware(CountListings())


@mcp.tool
def listings() -> int:
    return listed


if __name__ == "__main__":
    mcp.run(show_banner=False)
"""


async def test_a_call_lists_the_child_once(tmp_path, python3_is_this_interpreter):
    # fastmcp looks the name up twice before calling it; both lookups share one listing,
    # and the next call lists the child anew
    script = tmp_path / "listed.py"
    script.write_text(LISTED_SCRIPT)
    async with Client(get_local2http_proxy_mcp(str(script), "Bridge")) as client:
        counts = [(await client.call_tool("listings", {})).data for _ in range(3)]
    assert counts[2] - counts[1] == 1
