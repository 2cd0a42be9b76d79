import json

import pytest
from fastapi import FastAPI
from fastmcp import Client, FastMCP
from fastmcp.exceptions import ToolError
from fastmcp.server.proxy import FastMCPProxy
from starlette.routing import Mount

import velmorix.core.proxy.mcp_proxy_from_url as remote_bridge
from velmorix.core.tools.mcp_tool.fastapi_mcp_toolmanage import MCPToolManageServer
from velmorix.core.tools.mcp_tool.mcp_tool_manager import MCPManager


def task_server(name="Given"):
    server = FastMCP(name)

    @server.tool
    def add(a: int, b: int) -> int:
        """Add two numbers."""
        return a + b

    @server.tool
    def echo(text: str) -> str:
        """Echo the text."""
        return text

    return server


def mounts(app):
    return [(r.path, r.app) for r in app.routes if isinstance(r, Mount)]


async def test_default_application():
    app = MCPToolManageServer()
    assert isinstance(app, FastAPI)
    assert app.title == "Unified Multi-MCP Server"
    assert mounts(app) == [("/mcp_toolmanager", app.manager_app), ("/mcp_task", app.task_app)]
    assert [r.path for r in app.manager_app.routes] == ["/toolmanager"]
    assert [r.path for r in app.task_app.routes] == ["/task"]
    assert app.manager_mcp.name == "ToolManager-MCP"
    assert type(app.task_mcp) is FastMCP and app.task_mcp.name == "Task-MCP"
    assert await app.task_mcp.get_tools() == {}
    assert isinstance(app.task_mcp_manager, MCPManager)
    assert app.task_mcp_manager.mcp is app.task_mcp

    async with Client(app.manager_mcp) as manager:
        [tool] = await manager.list_tools()
    assert tool.name == "change_tool_description"
    assert tool.description is None
    assert tool.meta["_fastmcp"]["tags"] == ["tool_manage"]
    assert tool.inputSchema["properties"] == {
        "too_name": {"type": "string"},
        "new_description": {"type": "string"},
    }
    assert tool.inputSchema["required"] == ["too_name", "new_description"]


class Falsy:
    def __len__(self):
        return 0


GIVEN = task_server()


# task_mcp, task_mcp_url -> what the task server is
@pytest.mark.parametrize(
    "task_mcp, task_mcp_url, expected",
    [
        (None, None, "new"),
        (None, "", "new"),
        (Falsy(), None, "new"),
        (False, "", "new"),
        (None, "http://127.0.0.1:1/mcp", "proxy"),
        (Falsy(), "http://127.0.0.1:1/mcp", "proxy"),
        (GIVEN, None, "given"),
        (GIVEN, "http://127.0.0.1:1/mcp", "given"),
    ],
)
def test_choice_of_task_server(monkeypatch, task_mcp, task_mcp_url, expected):
    made = []
    real = remote_bridge.get_http2http_proxy_mcp
    monkeypatch.setattr(
        remote_bridge,
        "get_http2http_proxy_mcp",
        lambda url, name: made.append(url) or real(url, name),
    )
    app = MCPToolManageServer(task_name="Chosen", task_mcp=task_mcp, task_mcp_url=task_mcp_url)
    if expected == "given":
        assert app.task_mcp is GIVEN and made == []
    elif expected == "proxy":
        assert isinstance(app.task_mcp, FastMCPProxy) and app.task_mcp.name == "Chosen"
        assert made == [task_mcp_url]
        assert app.task_mcp.client_factory().transport.url == task_mcp_url
    else:
        assert type(app.task_mcp) is FastMCP and app.task_mcp.name == "Chosen"
        assert made == []
    assert app.task_mcp_manager.mcp is app.task_mcp


def test_proxy_builder_with_url_only():
    proxy = MCPToolManageServer()._get_mcp_server_proxy("http://127.0.0.1:1/mcp")
    assert isinstance(proxy, FastMCPProxy)
    assert proxy.name == "Remote-to-Local Bridge"
    assert proxy.client_factory().transport.url == "http://127.0.0.1:1/mcp"


async def descriptions(client):
    return {t.name: t.description for t in await client.list_tools()}


@pytest.mark.parametrize("kind", ["given", "proxied"])
async def test_description_change_reaches_task_clients_over_http(serve, serve_mcp, kind):
    if kind == "given":
        app = MCPToolManageServer(task_mcp=task_server())
    else:
        app = MCPToolManageServer(task_mcp_url=serve_mcp(task_server("Remote")))
    base = serve(app)

    async with Client(base + "/mcp_task/task") as task:
        assert await descriptions(task) == {"add": "Add two numbers.", "echo": "Echo the text."}

        async with Client(base + "/mcp_toolmanager/toolmanager") as manager:
            r = await manager.call_tool(
                "change_tool_description", {"too_name": "add", "new_description": "Sum of a and b"}
            )
        records = {t["name"]: t for t in json.loads(r.content[0].text)}
        assert records["add"]["description"] == "Sum of a and b"
        assert records["echo"]["description"] == "Echo the text."

        assert await descriptions(task) == {"add": "Sum of a and b", "echo": "Echo the text."}
        assert (await task.call_tool("add", {"a": 20, "b": 22})).data == 42


@pytest.mark.parametrize(
    "task_mcp, arguments, message",
    [
        (task_server, {"too_name": "missing", "new_description": "x"}, "missing"),
        (lambda: None, {"too_name": "add", "new_description": "x"}, "add"),  # new, empty server
        (task_server, {"tool_name": "add", "new_description": "x"}, "too_name"),
    ],
    ids=["unknown tool", "empty task server", "misspelt key"],
)
async def test_bad_calls_fail_and_change_nothing(serve, task_mcp, arguments, message):
    app = MCPToolManageServer(task_mcp=task_mcp())
    before = {name: t.description for name, t in (await app.task_mcp.get_tools()).items()}
    base = serve(app)
    async with Client(base + "/mcp_toolmanager/toolmanager") as manager:
        with pytest.raises(ToolError, match=message):
            await manager.call_tool("change_tool_description", arguments)
    async with Client(base + "/mcp_task/task") as task:
        assert await descriptions(task) == before
