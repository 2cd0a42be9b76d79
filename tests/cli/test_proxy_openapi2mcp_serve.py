import inspect
import time
from typing import List, Optional

import pytest
from mcp.shared.exceptions import McpError

from velmorix.cli import proxy_openapi2mcp_serve as openapi2mcp

from .conftest import STOPPED_BY_SIGTERM, default_port, free_port, use

DEFAULTS = {"port": 8003, "path": "/mcp", "target_url": "http://0.0.0.0:10050"}


def test_module_surface():
    assert openapi2mcp.__doc__ is None
    assert [k for k in vars(openapi2mcp) if not k.startswith("__")] == [
        "sys", "Any", "Dict", "List", "Optional", "Union", "argparse", "asyncio",
        "get_local2http_proxy_mcp", "get_config",
    ]
    assert inspect.signature(openapi2mcp.get_config).parameters["args"].annotation == Optional[List[str]]
    assert vars(openapi2mcp.get_config([])) == DEFAULTS
    assert vars(openapi2mcp.get_config(["--target-url", "http://svc:1/a?b=c"])) == {
        **DEFAULTS, "target_url": "http://svc:1/a?b=c"
    }


@pytest.mark.bridged_child
@pytest.mark.parametrize(
    "options, path",
    [pytest.param(None, "/mcp", id="defaults"), pytest.param(["--path", "/api/mcp"], "/api/mcp", id="custom")],
)
def test_converts_a_running_service(launch, helpers, options, path):
    service, service_proc = helpers.inventory_service()
    if options is None:
        port = default_port(8003)
        proc = launch("openapi2mcp", "--target-url", service)
    else:
        port = free_port()
        proc = launch("openapi2mcp", "--target-url", service, "--port", port, *options)
    proc.wait_for_port(port)

    async def work(client):
        tools = {t.name for t in await client.list_tools()}
        item = (await client.call_tool("get_item", {"item_id": 1})).structured_content
        return tools, item

    tools, item = use(f"http://127.0.0.1:{port}{path}", work)
    assert tools == {"get_item", "list_items", "create_item"}
    assert item == {"id": 1, "name": "bolt", "stock": 40, "served_by": service_proc.pid}

    proc.note_descendants()
    assert any(cmd.endswith(f" -P -m velmorix.core.openapi.openapi2mcp --base_url {service} ")
               for cmd in proc.seen.values()), proc.seen
    out = proc.stdout.splitlines()
    assert out[:2] == ["Welcome to Velmorix!", f"Port: {port} , Path: {path} , Target URL: {service}"]
    assert proc.stop() == STOPPED_BY_SIGTERM


@pytest.mark.bridged_child
def test_a_service_started_after_the_bridge(launch, helpers):
    service_port, port = free_port(), free_port()
    service = f"http://127.0.0.1:{service_port}"
    proc = launch("openapi2mcp", "--target-url", service, "--port", port)
    proc.wait_for_port(port)
    url = f"http://127.0.0.1:{port}/mcp"

    async def listing(client):
        try:
            return sorted(t.name for t in await client.list_tools())
        except McpError as failure:
            return str(failure)

    # no document yet: the converter's child gives up, and the request says so
    assert "exited with status 1 before completing the MCP handshake" in use(url, listing)
    helpers.inventory_service(service_port)
    # the bridge starts its child again after a short pause
    deadline = time.monotonic() + 30
    while (tools := use(url, listing)) != ["create_item", "get_item", "list_items"]:
        assert "before completing the MCP handshake" in tools
        assert time.monotonic() < deadline, tools
        time.sleep(0.2)
    assert "Restarting the bridge's child" in proc.stderr
    assert proc.stop() == STOPPED_BY_SIGTERM
