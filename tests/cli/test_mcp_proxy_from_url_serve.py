import asyncio
import inspect
import os
import time
from typing import List, Optional

import pytest
from mcp import ClientSession
from mcp.client.streamable_http import streamablehttp_client

from velmorix.cli import mcp_proxy_from_url_serve as mcp2mcp

from .conftest import STOPPED_BY_SIGTERM, default_port, free_port, use

DEFAULTS = {"port": 8003, "path": "/mcp", "target_url": "http://0.0.0.0:10050"}


def test_module_surface():
    assert mcp2mcp.__doc__ is None
    assert [k for k in vars(mcp2mcp) if not k.startswith("__")] == [
        "FastMCP", "ProxyClient", "FastMCPProxy", "sys", "Any", "Dict", "List", "Optional", "Union",
        "argparse", "asyncio", "get_http2http_proxy_mcp", "get_config",
    ]
    assert inspect.signature(mcp2mcp.get_config).parameters["args"].annotation == Optional[List[str]]
    assert vars(mcp2mcp.get_config([])) == DEFAULTS
    assert vars(mcp2mcp.get_config(["--port", "9000", "--path", "/p"])) == {
        **DEFAULTS, "port": 9000, "path": "/p"
    }


@pytest.mark.parametrize(
    "options, path",
    [pytest.param(None, "/mcp", id="defaults"), pytest.param(["--path", "/remote"], "/remote", id="custom")],
)
def test_bridges_a_remote_server(launch, helpers, options, path):
    remote = helpers.remote_mcp("alpha")
    if options is None:
        port = default_port(8003)
        proc = launch("mcp2mcp", "--target-url", remote)
    else:
        port = free_port()
        proc = launch("mcp2mcp", "--port", port, "--target-url", remote, *options)
    proc.wait_for_port(port)

    async def work(client):
        tools = [t.name for t in await client.list_tools()]
        answers = [(await client.call_tool("alpha_echo", {"text": t})).data for t in ("a", "b")]
        return client.initialize_result.serverInfo.name, tools, answers

    assert use(f"http://127.0.0.1:{port}{path}", work) == (
        "mcp HTTP-to-HTTP Bridge", ["alpha_echo"], ["alpha:a", "alpha:b"]
    )
    out = proc.stdout.splitlines()
    assert out[:2] == ["Welcome to Velmorix!", f"Port: {port} , Path: {path} , Target URL: {remote}"]
    assert proc.stop() == STOPPED_BY_SIGTERM


def test_clients_that_leave_without_ending_their_sessions_cannot_exhaust_the_bridge(
    launch, helpers
):
    remote, port = helpers.remote_mcp("alpha"), free_port()
    proc = launch("mcp2mcp", "--port", port, "--target-url", remote, open_files=128)
    proc.wait_for_port(port)
    url = f"http://127.0.0.1:{port}/mcp"

    async def leave_without_ending(count):
        for _ in range(count):
            async with streamablehttp_client(url, terminate_on_close=False) as (read, write, _):
                async with ClientSession(read, write) as session:
                    await session.initialize()
                    result = await session.call_tool("alpha_echo", {"text": "left"})
                    assert not result.isError, result.content

    # more such clients than the bridge could keep a connection to the remote for
    asyncio.run(asyncio.wait_for(leave_without_ending(150), 120))
    started = time.monotonic()
    assert use(url, lambda c: c.call_tool("alpha_echo", {"text": "new"})).data == "alpha:new"
    assert time.monotonic() - started < 5
    [bridge] = [pid for pid, line in proc.seen.items() if "mcp_proxy_from_url_serve" in line]
    assert len(os.listdir(f"/proc/{bridge}/fd")) <= 64
    assert proc.stop() == STOPPED_BY_SIGTERM
