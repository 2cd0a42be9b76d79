import json
from types import SimpleNamespace

import pytest
from starlette.routing import Mount

from velmorix.cli import fastapi_mcp_composition_serve as splitserve
from velmorix.core.composition.fastapi_mcp_composition import MCPCompositionServer

from .conftest import STOPPED_BY_SIGTERM, default_port, free_port, use

HELP_TEXTS = [
    "FastAPI MCP Composition Service",
    "Port to run the server on (default: 8080)",
    "Path prefix for the MCP endpoints (default: /mcp_manager)",
    "Path prefix for the MCP endpoints (default: /mcp_task)",
]


def names_of(result):
    # fastmcp sends an empty list as no content at all
    return json.loads(result.content[0].text) if result.content else []


def test_module_surface(monkeypatch, capsys):
    assert splitserve.__doc__ == "FastAPI MCP Composition Service CLI"
    assert [k for k in vars(splitserve) if not k.startswith("__")] == [
        "argparse", "sys", "uvicorn", "MCPCompositionServer", "get_config", "create_app", "main"
    ]
    args = splitserve.get_config([])
    assert vars(args) == {"port": 8080, "manager_path": "/mcp_manager", "task_path": "/mcp_task"}
    args = splitserve.get_config(["--task-path=/t", "--port", "9000", "--manager-path", "/m"])
    assert vars(args) == {"port": 9000, "manager_path": "/m", "task_path": "/t"}
    monkeypatch.setattr(splitserve.sys, "argv", ["prog", "--port", "7"])
    assert splitserve.get_config().port == 7

    monkeypatch.setenv("COLUMNS", "200")
    with pytest.raises(SystemExit) as exit_info:
        splitserve.get_config(["--help"])
    assert exit_info.value.code == 0
    out = capsys.readouterr().out
    assert all(text in out for text in HELP_TEXTS)


def test_create_app_reads_only_the_two_paths():
    app = splitserve.create_app(SimpleNamespace(manager_path="/ctl", task_path="/work"))
    assert isinstance(app, MCPCompositionServer)
    assert [r.path for r in app.routes if isinstance(r, Mount)] == ["/ctl", "/work"]
    assert (app.manager_mcp.name, app.task_mcp.name) == ("Manager-MCP", "Task-MCP")


@pytest.mark.parametrize(
    "options, manager, task",
    [
        pytest.param(None, "/mcp_manager/manager", "/mcp_task/task", id="defaults"),
        pytest.param(["--manager-path", "/ctl", "--task-path", "/work/area"],
                     "/ctl/manager", "/work/area/task", id="custom"),
    ],
)
def test_mounts_remote_servers_and_serves_their_tools(launch, helpers, options, manager, task):
    alpha = helpers.remote_mcp("alpha")
    beta = helpers.remote_mcp("beta")
    if options is None:
        port = default_port(8080)
        proc = launch("splitserve")
    else:
        port = free_port()
        proc = launch("splitserve", "--port", port, *options)
    proc.wait_for_port(port)
    manager_url = f"http://127.0.0.1:{port}{manager}"
    task_url = f"http://127.0.0.1:{port}{task}"

    async def mount_both(client):
        first = await client.call_tool("add_mcp_server", {"url": alpha, "name": "alpha"})
        second = await client.call_tool("add_mcp_server", {"url": beta, "name": "beta"})
        return names_of(first), names_of(second)

    assert use(manager_url, mount_both) == (["alpha"], ["alpha", "beta"])

    async def work(client):
        tools = sorted(t.name for t in await client.list_tools())
        answers = [
            (await client.call_tool("alpha_echo", {"text": "one"})).data,
            (await client.call_tool("beta_echo", {"text": "two"})).data,
        ]
        return client.initialize_result.serverInfo.name, tools, answers

    assert use(task_url, work) == ("Task-MCP", ["alpha_echo", "beta_echo"], ["alpha:one", "beta:two"])

    async def unmount(client):
        await client.call_tool("delete_mcp_server", {"name": "alpha"})
        return names_of(await client.call_tool("list_mcp_servers", {}))

    assert use(manager_url, unmount) == ["beta"]

    async def tool_names(client):
        return [t.name for t in await client.list_tools()]

    assert use(task_url, tool_names) == ["beta_echo"]

    # splitserve prints nothing of its own: after the greeting only the server's access log
    out = proc.stdout.splitlines()
    assert out[0] == "Welcome to Velmorix!"
    assert all(line.startswith("INFO:") for line in out[1:])
    assert proc.stop() == STOPPED_BY_SIGTERM
    # the sessions above came and went: a client leaving is no error
    assert [line for line in proc.stderr.splitlines() if not line.startswith("INFO:")] == []
