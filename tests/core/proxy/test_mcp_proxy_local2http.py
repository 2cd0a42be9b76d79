import asyncio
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

from velmorix.core.proxy.mcp_proxy_local2http import get_local2http_proxy_mcp

RUNNER = Path(__file__).parents[2] / "fixtures" / "serve_local_bridge.py"

# A user's stdio MCP script: state lives in the child process.
COUNTER_SCRIPT = """\
import os
import sys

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


async def call(url, tool):
    async with Client(url) as client:
        return (await client.call_tool(tool, {})).data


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


async def test_served_bridge_leaves_no_child_after_interrupt(counter_script, wait_gone, reap):
    port = free_port()
    proc = subprocess.Popen(
        [sys.executable, str(RUNNER), counter_script, str(port)],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        start_new_session=True,
    )
    try:
        wait_for_port(port, proc)
        url = f"http://127.0.0.1:{port}/mcp"
        pid = await call(url, "whoami")
        reap(pid)
        assert [await call(url, "bump"), await call(url, "bump")] == [1, 2]
        proc.send_signal(signal.SIGINT)
        proc.wait(timeout=30)
        assert wait_gone(pid), "the child outlived the server"
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(timeout=10)
        proc.stderr.close()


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
