import inspect
import json
import os
import sys
import urllib.parse

import pytest
from fastmcp import Client, FastMCP

from velmorix.core.composition import mcp_composition as script

MODULE = "velmorix.core.composition.mcp_composition"
FIXTURES = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(__file__))), "fixtures")

add_mcp_server = script.add_mcp_server.fn
delete_mcp_server = script.delete_mcp_server.fn
list_mcp_servers = script.list_mcp_servers.fn


@pytest.fixture(autouse=True)
def empty_mount_list():
    """The module holds one server for the whole process: every test starts and ends
    with nothing mounted on it."""
    del script.main_mcp._mounted_servers[:]
    yield
    del script.main_mcp._mounted_servers[:]


@pytest.fixture(scope="module")
def remotes(spawn_module, get_free_port):
    """Two real MCP servers on loopback, labelled alpha and beta."""
    urls = {}
    for label in ("alpha", "beta"):
        port = get_free_port()
        spawn_module.start(
            [sys.executable, os.path.join(FIXTURES, "echo_mcp_server.py"), label, str(port)],
            port=port,
        )
        urls[label] = f"http://127.0.0.1:{port}/mcp"
    return urls


def names():
    return [record.server.name for record in script.main_mcp._mounted_servers]


async def test_imported_module_offers_three_tagged_control_tools_and_serves_nothing():
    assert script.main_mcp.name == "MainAppLive"
    assert sorted(k for k in vars(script) if not k.startswith("__")) == sorted(
        ["FastMCP", "ProxyClient", "main_mcp", "get_mcp_server_proxy", "add_mcp_server",
         "delete_mcp_server", "list_mcp_servers"]
    )
    async with Client(script.main_mcp) as client:
        tools = await client.list_tools()
    described = {
        t.name: (t.description, sorted(t.inputSchema.get("properties", {})),
                 t.inputSchema.get("required", []), t.meta["_fastmcp"]["tags"], t.outputSchema)
        for t in tools
    }
    assert described == {
        "add_mcp_server": ("Add a remote MCP server to the main MCP server", ["name", "url"],
                           ["url", "name"], ["control_tool"], None),
        "delete_mcp_server": ("remove a remote MCP server", ["name", "url"], ["url", "name"],
                              ["control_tool"], None),
        "list_mcp_servers": ("List all mounted MCP servers", [], [], ["control_tool"], None),
    }
    assert list_mcp_servers() == []


def test_proxy_builder_defaults_to_a_placeholder_http_url():
    default_url = inspect.signature(script.get_mcp_server_proxy).parameters["url"].default
    parts = urllib.parse.urlsplit(default_url)
    assert (parts.scheme, parts.path) == ("http", "/mcp/sse")
    proxy = script.get_mcp_server_proxy()
    assert proxy.name == "Remote-to-Local Bridge"
    named = script.get_mcp_server_proxy("http://127.0.0.1:9/mcp", name="other")
    assert named.name == "other"


def test_add_returns_the_live_list_of_records_in_mount_order():
    first = add_mcp_server("http://127.0.0.1:9/mcp", "one")
    second = add_mcp_server("https://example.invalid/mcp", "two")
    assert first is second is script.main_mcp._mounted_servers is list_mcp_servers()
    assert names() == ["one", "two"]
    assert all(isinstance(r.server, FastMCP) and r.prefix is None for r in second)


@pytest.mark.parametrize(
    "mounted, url, name, left",
    [
        # every record of the name goes, whatever the url, the others keep their order
        (["a", "dup", "b", "dup"], "http://never-mounted/mcp", "dup", ["a", "b"]),
        (["a", "b", "c"], "", "b", ["a", "c"]),
        # exact, case-sensitive names; no prefix match
        (["Echo", "echo"], "x", "echo", ["Echo"]),
        (["echo-1"], "x", "echo", ["echo-1"]),
        ([], "x", "nothing", []),
    ],
)
def test_delete_removes_every_record_with_exactly_that_name(mounted, url, name, left):
    for n in mounted:
        add_mcp_server("http://127.0.0.1:9/mcp", n)
    records = script.main_mcp._mounted_servers
    assert delete_mcp_server(url, name) is None
    assert script.main_mcp._mounted_servers is records
    assert names() == left


async def test_refusal_reaches_the_client_as_a_tool_error():
    async with Client(script.main_mcp) as client:
        result = await client.call_tool(
            "add_mcp_server", {"url": "server.py", "name": "x"}, raise_on_error=False
        )
    assert result.is_error
    assert "'server.py'" in result.content[0].text
    assert names() == []


def test_unreachable_url_still_mounts(get_free_port):
    port = get_free_port()
    assert [r.server.name for r in add_mcp_server(f"http://127.0.0.1:{port}/mcp", "gone")] == [
        "gone"
    ]


async def test_script_over_stdio_mounts_calls_and_unmounts_remote_servers(
    remotes, stdio_client
):
    # arguments are not read: the script serves the same with or without them
    async with stdio_client(MODULE, "--port", "1", "extra") as client:
        assert {t.name for t in await client.list_tools()} == {
            "add_mcp_server", "delete_mcp_server", "list_mcp_servers"
        }

        added = await client.call_tool("add_mcp_server", {"url": remotes["alpha"], "name": "A"})
        assert [json.loads(c.text) for c in added.content] == [
            [{"prefix": None, "server": "FastMCPProxy('A')", "resource_prefix_format": "path"}]
        ]
        await client.call_tool("add_mcp_server", {"url": remotes["beta"], "name": "B"})
        listed = await client.call_tool("list_mcp_servers", {})
        assert [r["server"] for r in json.loads(listed.content[0].text)] == [
            "FastMCPProxy('A')", "FastMCPProxy('B')"
        ]

        assert {t.name for t in await client.list_tools()} >= {"alpha_echo", "beta_echo"}
        assert (await client.call_tool("alpha_echo", {"text": "hi"})).data == "alpha:hi"
        assert (await client.call_tool("beta_echo", {"text": "yo"})).data == "beta:yo"

        deleted = await client.call_tool(
            "delete_mcp_server", {"url": "http://unrelated/mcp", "name": "A"}
        )
        assert deleted.content == [] and not deleted.is_error
        tool_names = {t.name for t in await client.list_tools()}
        assert "alpha_echo" not in tool_names and "beta_echo" in tool_names
        failed = await client.call_tool("alpha_echo", {"text": "hi"}, raise_on_error=False)
        assert failed.is_error


def test_standard_output_carries_only_protocol_messages(raw_stdio_session):
    rc, lines, stderr = raw_stdio_session(
        MODULE,
        requests=[
            {"jsonrpc": "2.0", "id": 2, "method": "tools/list"},
            {"jsonrpc": "2.0", "id": 3, "method": "tools/call",
             "params": {"name": "list_mcp_servers", "arguments": {}}},
        ],
    )
    assert rc == 0, stderr
    messages = [json.loads(line) for line in lines]
    assert all(m["jsonrpc"] == "2.0" for m in messages)
    assert [m.get("id") for m in messages] == [1, 2, 3]
    assert messages[0]["result"]["serverInfo"]["name"] == "MainAppLive"

