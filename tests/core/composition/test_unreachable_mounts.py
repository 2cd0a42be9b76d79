"""A mounted remote that cannot be reached (stopped, or never there) while others are up:
what the other mounts and the server's own tools offer stays usable; a name that no
reachable server has fails as the unreachable remote did."""

import contextlib

import pytest
from fastmcp import Client, FastMCP
from fastmcp.exceptions import NotFoundError, ToolError
from mcp.shared.exceptions import McpError

from velmorix.core.composition import mcp_composition as script
from velmorix.core.composition.fastapi_mcp_composition import MCPCompositionServer
from velmorix.core.proxy.mcp_proxy_from_url import get_http2http_proxy_mcp


def remote():
    server = FastMCP("Up")

    @server.tool
    def echo(text: str) -> str:
        return text

    @server.resource("data://note")
    def note() -> str:
        return "noted"

    @server.prompt
    def greet(name: str) -> str:
        return f"hello {name}"

    return server



# Each composition gives (control client, task client, arguments of delete_mcp_server).
@contextlib.asynccontextmanager
async def the_script(serve):
    del script.main_mcp._mounted_servers[:]
    try:
        async with Client(script.main_mcp) as client:
            yield client, client, lambda name: {"url": "", "name": name}
    finally:
        del script.main_mcp._mounted_servers[:]


@contextlib.asynccontextmanager
async def the_application(serve):
    base = serve(MCPCompositionServer())
    async with Client(base + "/mcp_manager/manager") as manager:
        async with Client(base + "/mcp_task/task") as task:
            yield manager, task, lambda name: {"name": name}


@pytest.mark.parametrize("composition", [the_script, the_application])
async def test_an_unreachable_mount_leaves_the_others_usable(
    composition, serve, serve_mcp, closed_url
):
    async with composition(serve) as (control, task, deleting):
        await control.call_tool("add_mcp_server", {"url": serve_mcp(remote()), "name": "up"})
        # the newest mount is looked at first
        await control.call_tool("add_mcp_server", {"url": closed_url, "name": "down"})

        assert (await task.call_tool("echo", {"text": "hi"})).data == "hi"
        assert (await task.read_resource("data://note"))[0].text == "noted"
        assert (await task.get_prompt("greet", {"name": "x"})).messages[0].content.text == (
            "hello x"
        )
        assert {t.name for t in await task.list_tools()} >= {"echo"}
        # a name no reachable server has may be the unreachable one's: the call fails as
        # that remote did, not as an unknown name
        with pytest.raises(ToolError, match="^Client failed to connect"):
            await task.call_tool("missing", {})

        # and the unreachable one can be taken off, after which names are known or not
        await control.call_tool("delete_mcp_server", deleting("down"))
        with pytest.raises(ToolError, match="^Unknown tool: missing$"):
            await task.call_tool("missing", {})


async def test_a_proxy_on_its_own_still_reports_why_it_failed(closed_url):
    proxy = get_http2http_proxy_mcp(closed_url, "bridge")
    async with Client(proxy) as client:
        with pytest.raises((ToolError, McpError)) as failed:
            await client.call_tool("echo", {"text": "hi"})
    assert not isinstance(failed.value, NotFoundError)
    assert "Unknown tool" not in str(failed.value)
