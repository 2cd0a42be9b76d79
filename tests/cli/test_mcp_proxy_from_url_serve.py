import inspect
from typing import List, Optional

import pytest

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
