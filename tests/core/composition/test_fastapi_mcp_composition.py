import json

import pytest
from fastapi import FastAPI
from fastmcp import Client, FastMCP
from fastmcp.exceptions import ToolError
from starlette.routing import Mount

from velmorix.core.composition.fastapi_mcp_composition import MCPCompositionServer


def names_of(result):
    # fastmcp sends an empty list as no content at all
    return json.loads(result.content[0].text) if result.content else []


def remote_a():
    server = FastMCP("Remote-A")

    @server.tool
    def add(a: int, b: int) -> int:
        return a + b

    return server


def remote_b():
    server = FastMCP("Remote-B")

    @server.tool
    def greet(name: str) -> str:
        return f"hello {name}, from B"

    return server



def mounts(app):
    return [(r.path, r.app) for r in app.routes if isinstance(r, Mount)]


async def test_default_application():
    app = MCPCompositionServer()
    assert isinstance(app, FastAPI)
    assert app.title == "Unified Multi-MCP Server"
    assert mounts(app) == [("/mcp_manager", app.manager_app), ("/mcp_task", app.task_app)]
    assert app.manager_mcp.name == "Manager-MCP"
    assert app.task_mcp.name == "Task-MCP"

    tools = await app.manager_mcp.get_tools()
    assert [
        (t.name, t.tags, t.description, t.parameters.get("required", []))
        for t in tools.values()
    ] == [
        ("add_mcp_server", {"control_tool"}, "动态挂载远程 MCP 到 Task-MCP", ["url", "name"]),
        ("delete_mcp_server", {"control_tool"}, "根据名称卸载远程 MCP", ["name"]),
        ("list_mcp_servers", {"control_tool"}, "列出 Task-MCP 上挂载的所有远程 MCP", []),
    ]
    assert await app.task_mcp.get_tools() == {}
    async with Client(app.manager_mcp) as manager:
        assert names_of(await manager.call_tool("list_mcp_servers", {})) == []


def test_paths_and_names_are_used_unchanged():
    app = MCPCompositionServer("M", "T", "/a/b", "/c")
    assert mounts(app) == [("/a/b", app.manager_app), ("/c", app.task_app)]
    assert (app.manager_path, app.task_path) == ("/a/b", "/c")
    assert (app.manager_mcp.name, app.task_mcp.name) == ("M", "T")
    # the MCP endpoints inside the mounts
    assert [r.path for r in app.manager_app.routes] == ["/manager"]
    assert [r.path for r in app.task_app.routes] == ["/task"]


class Falsy:
    def __len__(self):
        return 0


@pytest.mark.parametrize("task_mcp", [None, False, Falsy()], ids=["None", "False", "len-0"])
def test_false_task_server_gives_a_new_one(task_mcp):
    app = MCPCompositionServer(task_name="Fresh", task_mcp=task_mcp)
    assert isinstance(app.task_mcp, FastMCP)
    assert app.task_mcp.name == "Fresh"


def test_truth_test_error_of_task_server_propagates():
    class Broken:
        def __bool__(self):
            raise LookupError("no truth")

    with pytest.raises(LookupError, match="no truth"):
        MCPCompositionServer(task_mcp=Broken())


async def test_given_task_server_is_shared_with_its_mounts():
    task = FastMCP("Mine")
    task.mount(FastMCP("pre-1"))
    task.mount(FastMCP("pre-2"))
    app = MCPCompositionServer(task_name="ignored", task_mcp=task)
    assert app.task_mcp is task and task.name == "Mine"
    async with Client(app.manager_mcp) as manager:
        assert names_of(await manager.call_tool("list_mcp_servers", {})) == ["pre-1", "pre-2"]
        r = await manager.call_tool("delete_mcp_server", {"name": "pre-1"})
        assert names_of(r) == ["pre-2"]
    assert [m.server.name for m in task._mounted_servers] == ["pre-2"]


# (tool, argument) steps and the names list each returns
NAME_STEPS = [
    ("add", "A", ["A"]),
    ("add", "B", ["A", "B"]),
    ("add", "A", ["A", "B", "A"]),
    ("add", "C", ["A", "B", "A", "C"]),
    ("delete", "a", ["A", "B", "A", "C"]),  # exact case
    ("delete", "A ", ["A", "B", "A", "C"]),  # no trimming
    ("delete", "nobody", ["A", "B", "A", "C"]),
    ("delete", "A", ["B", "C"]),  # every record of that name, order kept
    ("delete", "B", ["C"]),
    ("list", None, ["C"]),
]


async def test_names_list_follows_adds_and_deletes(closed_url):
    app = MCPCompositionServer()
    url = closed_url  # nothing answers there: mounting still succeeds
    async with Client(app.manager_mcp) as manager:
        for tool, arg, expected in NAME_STEPS:
            if tool == "add":
                r = await manager.call_tool("add_mcp_server", {"url": url, "name": arg})
            elif tool == "delete":
                r = await manager.call_tool("delete_mcp_server", {"name": arg})
            else:
                r = await manager.call_tool("list_mcp_servers", {})
            assert names_of(r) == expected, (tool, arg)
    assert [m.server.name for m in app.task_mcp._mounted_servers] == ["C"]


def test_proxy_builder_defaults():
    app = MCPCompositionServer()
    proxy = app._get_mcp_server_proxy()
    assert isinstance(proxy, FastMCP)
    assert proxy.name == "Remote-to-Local Bridge"
    transport = proxy.client_factory().transport
    assert transport.url.startswith("http://") and transport.url.endswith("/mcp/sse")
    assert app._get_mcp_server_proxy("http://127.0.0.1:1/mcp", "N").name == "N"


async def test_manager_mounts_remotes_that_task_clients_use_over_http(serve, serve_mcp):
    url_a, url_b = serve_mcp(remote_a()), serve_mcp(remote_b())
    base = serve(MCPCompositionServer())

    async with Client(base + "/mcp_manager/manager") as manager:
        r = await manager.call_tool("add_mcp_server", {"url": url_a, "name": "A"})
        assert names_of(r) == ["A"]
        r = await manager.call_tool("add_mcp_server", {"url": url_b, "name": "B"})
        assert names_of(r) == ["A", "B"]

    async with Client(base + "/mcp_task/task") as task:
        assert sorted(t.name for t in await task.list_tools()) == ["add", "greet"]
        assert (await task.call_tool("add", {"a": 2, "b": 40})).data == 42
        assert (await task.call_tool("greet", {"name": "x"})).data == "hello x, from B"

        async with Client(base + "/mcp_manager/manager") as manager:
            r = await manager.call_tool("delete_mcp_server", {"name": "A"})
            assert names_of(r) == ["B"]

        assert [t.name for t in await task.list_tools()] == ["greet"]
        with pytest.raises(ToolError):
            await task.call_tool("add", {"a": 1, "b": 1})
        assert (await task.call_tool("greet", {"name": "y"})).data == "hello y, from B"


async def test_custom_endpoints_over_http(serve, serve_mcp):
    url = serve_mcp(remote_a())
    base = serve(MCPCompositionServer(manager_path="/ctl", task_path="/work"))
    async with Client(base + "/ctl/manager") as manager:
        await manager.call_tool("add_mcp_server", {"url": url, "name": "A"})
    async with Client(base + "/work/task") as task:
        assert (await task.call_tool("add", {"a": 1, "b": 2})).data == 3
