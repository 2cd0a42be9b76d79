import json
from types import SimpleNamespace

import pytest
from fastmcp.exceptions import ToolError
from starlette.routing import Mount

from velmorix.cli import fastapi_mcp_toolmanage_serve as toolmanager
from velmorix.core.tools.mcp_tool.fastapi_mcp_toolmanage import MCPToolManageServer

from .conftest import STOPPED_BY_SIGTERM, default_port, free_port, use


def test_module_surface(monkeypatch, capsys):
    assert toolmanager.__doc__ is None
    assert [k for k in vars(toolmanager) if not k.startswith("__")] == [
        "FastMCP", "ProxyClient", "FastAPI", "asynccontextmanager", "uvicorn", "argparse", "sys",
        "MCPToolManageServer", "get_config", "create_app",
    ]
    assert vars(toolmanager.get_config([])) == {
        "port": 8080, "manager_path": "/mcp_manager", "task_path": "/mcp_task", "mcp_url": None
    }
    args = toolmanager.get_config(["--mcp-url", "http://h/mcp", "--port=81"])
    assert (args.port, args.mcp_url) == (81, "http://h/mcp")
    assert [(f.__doc__) for f in (toolmanager.get_config, toolmanager.create_app)] == [
        "解析命令行参数", "创建 FastAPI 应用的工厂函数"
    ]

    monkeypatch.setenv("COLUMNS", "200")
    with pytest.raises(SystemExit) as exit_info:
        toolmanager.get_config(["--help"])
    assert exit_info.value.code == 0
    out = capsys.readouterr().out
    for text in ["FastAPI MCP Composition Service", "Port to run the server on (default: 8080)",
                 "Path prefix for the MCP endpoints (default: /mcp_manager)",
                 "Path prefix for the MCP endpoints (default: /mcp_task)",
                 "Path prefix for the MCP endpoints (default: None)"]:
        assert text in out


async def test_create_app_with_an_empty_url_makes_a_new_task_server():
    app = toolmanager.create_app(SimpleNamespace(manager_path="/m", task_path="/t", mcp_url=""))
    assert isinstance(app, MCPToolManageServer)
    assert [r.path for r in app.routes if isinstance(r, Mount)] == ["/m", "/t"]
    assert app.task_mcp.name == "Task-MCP"
    assert await app.task_mcp.get_tools() == {}


@pytest.mark.parametrize(
    "options, manager, task",
    [
        pytest.param([], "/mcp_manager/toolmanager", "/mcp_task/task", id="defaults"),
        pytest.param(["--manager-path", "/admin", "--task-path", "/tools"],
                     "/admin/toolmanager", "/tools/task", id="custom"),
    ],
)
def test_changes_a_description_of_the_remote_task_server(launch, helpers, options, manager, task):
    remote = helpers.remote_mcp("alpha")
    if options:
        port = free_port()
        proc = launch("toolmanager", "--port", port, "--mcp-url", remote, *options)
    else:
        port = default_port(8080)
        proc = launch("toolmanager", "--mcp-url", remote)
    proc.wait_for_port(port)

    async def change(client):
        result = await client.call_tool(
            "change_tool_description", {"too_name": "alpha_echo", "new_description": "Says it back"}
        )
        return {t["name"]: t["description"] for t in json.loads(result.content[0].text)}

    assert use(f"http://127.0.0.1:{port}{manager}", change) == {"alpha_echo": "Says it back"}

    async def work(client):
        tools = [(t.name, t.description) for t in await client.list_tools()]
        answer = (await client.call_tool("alpha_echo", {"text": "hi"})).data
        return client.initialize_result.serverInfo.name, tools, answer

    assert use(f"http://127.0.0.1:{port}{task}", work) == (
        "Task-MCP", [("alpha_echo", "Says it back")], "alpha:hi"
    )
    assert proc.stop() == STOPPED_BY_SIGTERM


@pytest.mark.parametrize(
    "url_option", [pytest.param([], id="absent"), pytest.param(["--mcp-url", ""], id="empty")]
)
def test_without_a_url_the_task_server_is_new_and_empty(launch, url_option):
    if url_option:
        port = free_port()
        proc = launch("toolmanager", "--port", port, *url_option)
    else:
        port = default_port(8080)
        proc = launch("toolmanager")
    proc.wait_for_port(port)

    async def task_server(client):
        return client.initialize_result.serverInfo.name, await client.list_tools()

    assert use(f"http://127.0.0.1:{port}/mcp_task/task", task_server) == ("Task-MCP", [])

    async def change(client):
        with pytest.raises(ToolError, match="echo"):
            await client.call_tool(
                "change_tool_description", {"too_name": "echo", "new_description": "x"}
            )
        return [t.name for t in await client.list_tools()]

    assert use(f"http://127.0.0.1:{port}/mcp_manager/toolmanager", change) == [
        "change_tool_description"
    ]
    assert proc.stop() == STOPPED_BY_SIGTERM
