import inspect
import os
import signal
from typing import List, Optional

import pytest

from velmorix.cli import proxy_mcp_composition_serve as serve

from .conftest import STOPPED_BY_SIGTERM, default_port, free_port, use

CONTROL_TOOLS = ["add_mcp_server", "delete_mcp_server", "list_mcp_servers"]


def test_module_surface():
    assert serve.__doc__ is None
    assert [k for k in vars(serve) if not k.startswith("__")] == [
        "sys", "Any", "Dict", "List", "Optional", "Union", "argparse", "get_local2http_proxy_mcp",
        "get_config",
    ]
    assert inspect.signature(serve.get_config) == inspect.Signature([
        inspect.Parameter("args", inspect.Parameter.POSITIONAL_OR_KEYWORD, default=None,
                          annotation=Optional[List[str]])
    ])
    assert serve.get_config.__doc__ is None
    assert vars(serve.get_config([])) == {"port": 8000, "path": "/mcp"}
    assert vars(serve.get_config(["--path=/x", "--port", "9000"])) == {"port": 9000, "path": "/x"}


@pytest.mark.bridged_child
@pytest.mark.parametrize(
    "options, path",
    [pytest.param(None, "/mcp", id="defaults"), pytest.param(["--path", "/bridge"], "/bridge", id="custom")],
)
def test_mounts_through_the_bridged_composition_script(launch, helpers, tmp_path, options, path):
    remote = helpers.remote_mcp("alpha")
    if options is None:
        port = default_port(8000)
        proc = launch("serve")
    else:
        port = free_port()
        proc = launch("serve", "--port", port, *options)
    proc.wait_for_port(port)
    url = f"http://127.0.0.1:{port}{path}"

    async def mount(client):
        assert sorted(t.name for t in await client.list_tools()) == CONTROL_TOOLS
        await client.call_tool("add_mcp_server", {"url": remote, "name": "alpha"})

    use(url, mount)
    proc.note_descendants()  # the script's process, started by the first client
    assert any(cmd.endswith(" -P -m velmorix.core.composition.mcp_composition ")
               for cmd in proc.seen.values()), proc.seen

    # a new connection still finds the mount: the script lives on behind the bridge
    async def work(client):
        tools = sorted(t.name for t in await client.list_tools())
        return tools, (await client.call_tool("alpha_echo", {"text": "again"})).data

    assert use(url, work) == (sorted(CONTROL_TOOLS + ["alpha_echo"]), "alpha:again")

    out = proc.stdout.splitlines()
    assert out[:2] == ["Welcome to Velmorix!", f"Port: {port} ,Paht: {path}"]
    assert proc.stop() == STOPPED_BY_SIGTERM
    assert list(tmp_path.iterdir()) == []  # started from, and left, an empty directory


@pytest.mark.bridged_child
def test_a_killed_child_is_replaced_on_the_next_request(launch, helpers):
    remote = helpers.remote_mcp("alpha")
    port = free_port()
    proc = launch("serve", "--port", port)
    proc.wait_for_port(port)
    url = f"http://127.0.0.1:{port}/mcp"

    async def mount(client):
        await client.call_tool("add_mcp_server", {"url": remote, "name": "alpha"})
        return sorted(t.name for t in await client.list_tools())

    async def listing(client):
        return sorted(t.name for t in await client.list_tools())

    assert use(url, mount) == sorted(CONTROL_TOOLS + ["alpha_echo"])
    proc.note_descendants()
    [child] = [pid for pid, cmd in proc.seen.items()
               if cmd.endswith(" -m velmorix.core.composition.mcp_composition ")]
    os.kill(child, signal.SIGKILL)

    # a new child serves the request; what the old one had mounted went with it
    assert use(url, listing) == CONTROL_TOOLS
    assert f"process {child} exited with status -9" in proc.stderr
    assert proc.stop() == STOPPED_BY_SIGTERM
