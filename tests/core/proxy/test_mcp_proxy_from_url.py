import datetime
import inspect

import pytest
from fastmcp import Client, FastMCP
from fastmcp.client.transports import SSETransport, StreamableHttpTransport
from fastmcp.server.proxy import FastMCPProxy

from velmorix.core.proxy.mcp_proxy_from_url import get_http2http_proxy_mcp


def test_signature():
    assert str(inspect.signature(get_http2http_proxy_mcp)) == (
        "(base_url: str, proxy_name: str, *args, **kwargs)"
    )
    assert get_http2http_proxy_mcp.__doc__ is None


# call arguments -> (transport class, client name prefix, read timeout)
@pytest.mark.parametrize(
    "args, kwargs, transport, client_name, timeout",
    [
        (("http://127.0.0.1:1/mcp", "Bridge"), {}, StreamableHttpTransport, None, None),
        (
            ("http://127.0.0.1:1/mcp", "Bridge", "ignored", 3),
            {},
            StreamableHttpTransport,
            None,
            None,
        ),
        (
            (),
            {"base_url": "http://127.0.0.1:1/mcp/sse", "proxy_name": "Bridge"},
            SSETransport,
            None,
            None,
        ),
        (
            ("http://127.0.0.1:1/mcp", "Bridge"),
            {"name": "bridge-client", "timeout": 7},
            StreamableHttpTransport,
            "bridge-client",
            datetime.timedelta(seconds=7),
        ),
    ],
    ids=["plain", "extra positionals", "keywords only", "client keywords"],
)
def test_builds_a_proxy_over_one_client(args, kwargs, transport, client_name, timeout):
    proxy = get_http2http_proxy_mcp(*args, **kwargs)
    assert isinstance(proxy, FastMCPProxy)
    assert proxy.name == "Bridge"
    client = proxy.client_factory()
    assert isinstance(client.transport, transport)
    assert client.transport.url == (args[0] if args else kwargs["base_url"])
    if client_name:
        assert client.name.startswith(client_name)
    assert client._session_kwargs["read_timeout_seconds"] == timeout


def test_each_call_has_its_own_client():
    one = get_http2http_proxy_mcp("http://127.0.0.1:1/mcp", "A")
    two = get_http2http_proxy_mcp("http://127.0.0.1:1/mcp", "A")
    assert one is not two
    assert one.client_factory().transport is not two.client_factory().transport


def test_client_errors_reach_the_caller():
    with pytest.raises(TypeError, match="nonsense"):
        get_http2http_proxy_mcp("http://127.0.0.1:1/mcp", "A", nonsense=1)


async def test_bridge_serves_a_remote_server_over_http(serve, serve_mcp):
    remote = FastMCP("Remote")

    @remote.tool
    def multiply(a: int, b: int) -> int:
        """Multiply two numbers."""
        return a * b

    @remote.resource("data://motd")
    def motd() -> str:
        return "remote says hi"

    proxy = get_http2http_proxy_mcp(
        base_url=serve_mcp(remote), proxy_name="mcp HTTP-to-HTTP Bridge"
    )
    async with Client(serve_mcp(proxy)) as client:
        assert client.initialize_result.serverInfo.name == "mcp HTTP-to-HTTP Bridge"
        [tool] = await client.list_tools()
        assert (tool.name, tool.description) == ("multiply", "Multiply two numbers.")
        assert (await client.call_tool("multiply", {"a": 6, "b": 7})).data == 42
        [content] = await client.read_resource("data://motd")
        assert content.text == "remote says hi"
