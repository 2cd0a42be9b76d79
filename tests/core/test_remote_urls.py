"""Every place that proxies a remote MCP server by its URL: the composition application and
the composition script (which mount what their tool is given), the remote bridge and the
tool-manage application's task server. A URL only ever reaches an HTTP server, and a
remote that never answers costs a bounded wait."""

import asyncio
import contextlib
import logging
import re
import socket
import threading
import time
from pathlib import Path

import pytest
from fastmcp import Client, FastMCP
from fastmcp.client.transports import StreamableHttpTransport
from fastmcp.exceptions import ToolError
from mcp.shared.exceptions import McpError

from velmorix.core.composition import mcp_composition as script
from velmorix.core.composition.fastapi_mcp_composition import MCPCompositionServer
from velmorix.core.proxy import mcp_proxy_from_url as from_url
from velmorix.core.proxy.mcp_proxy_from_url import get_http2http_proxy_mcp
from velmorix.core.tools.mcp_tool.fastapi_mcp_toolmanage import MCPToolManageServer


@pytest.fixture
def script_mounts():
    """The composition script holds one server for the whole process: each test starts and
    ends with nothing mounted on it."""
    del script.main_mcp._mounted_servers[:]
    yield script.main_mcp
    del script.main_mcp._mounted_servers[:]


class ApplicationMounts:
    """add_mcp_server as a client of the composition application's manager calls it."""

    def __init__(self):
        self.app = MCPCompositionServer()
        self.task = self.app.task_mcp

    async def add(self, url, name):
        async with Client(self.app.manager_mcp) as manager:
            result = await manager.call_tool(
                "add_mcp_server", {"url": url, "name": name}, raise_on_error=False
            )
        if result.is_error:
            raise ValueError(result.content[0].text)


class ScriptMounts:
    """add_mcp_server of the composition script, called as its server calls it."""

    def __init__(self, server):
        self.task = server

    async def add(self, url, name):
        script.add_mcp_server.fn(url, name)


@pytest.fixture(params=["application", "script"])
def mounts(request, script_mounts):
    return ApplicationMounts() if request.param == "application" else ScriptMounts(script_mounts)


def names(server):
    return [record.server.name for record in server._mounted_servers]


# url -> whether it is mounted; "{cwd}" is the working directory, which holds launch_me.py
MOUNTABLE = [
    ("http://127.0.0.1:9/mcp", True),
    ("https://127.0.0.1:9/mcp", True),
    ("http://[::1]:9/mcp", True),
    ("http://user@127.0.0.1:9/mcp", True),
    ("http://127.0.0.1:9/launch_me.py", True),
    # the scheme is not case-sensitive
    ("HTTP://127.0.0.1:9/mcp", True),
    ("Https://127.0.0.1:9/mcp", True),
    ("http://127.0.0.1:65535/mcp", True),
    ("http://127.0.0.1:9/" + "a" * 2000, True),
    ("{cwd}/launch_me.py", False),  # an existing local script
    ("launch_me.py", False),
    ("python3 -m http.server", False),
    ("python3 -c 'print(1)'", False),
    ("ftp://127.0.0.1/mcp", False),
    ("file:///tmp/server.py", False),
    ("ws://127.0.0.1:9/mcp", False),
    ("HTTP//127.0.0.1/mcp", False),
    ("http:no-host", False),
    ("http:/127.0.0.1:9/x.py", False),
    (" http://127.0.0.1/mcp", False),
    ("", False),
    # no host
    ("http://", False),
    ("https://", False),
    ("https:///mcp", False),
    ("http://?x", False),
    ("http://#x", False),
    ("http://@/mcp", False),
    ("http://:80/mcp", False),
    ("http://[::1/mcp", False),
    # malformed, or what an HTTP request cannot carry
    ("http://127.0.0.1\x00evil/mcp", False),
    ("http://127.0.0.1:9/mcp\x00", False),
    ("http://127.0.0.1:9/mcp\r\nX-Injected: 1", False),
    ("http://127.0.0.1:9/m\tcp", False),
    ("http://127.0.0.1:99999/mcp", False),
    ("http://127.0.0.1:0/mcp", False),
    ("http://127.0.0.1:9x/mcp", False),
    ("http://bad host/mcp", False),
    ("http://bad<host>/mcp", False),
]


@pytest.mark.parametrize("url, mounted", MOUNTABLE)
async def test_only_http_urls_with_a_host_are_mounted(mounts, url, mounted, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "launch_me.py").write_text("open('started', 'w').close()\n")
    url = url.format(cwd=tmp_path)
    await mounts.add("http://127.0.0.1:9/mcp", "kept")
    if mounted:
        await mounts.add(url, "new")
        assert names(mounts.task) == ["kept", "new"]
    else:
        with pytest.raises(ValueError) as refused:
            await mounts.add(url, "refused")
        assert f"Only http:// and https:// URLs can be mounted, got {url!r}" in str(refused.value)
        assert names(mounts.task) == ["kept"]
    async with Client(mounts.task) as client:
        await client.list_tools()
    assert not (tmp_path / "started").exists()


async def test_an_overlong_url_is_refused_in_few_words(mounts):
    url = "http://127.0.0.1:9/" + "a" * 100_000
    with pytest.raises(ValueError) as refused:
        await mounts.add(url, "long")
    assert "Only http:// and https:// URLs can be mounted, got 'http://127.0.0.1:9/aaa" in str(
        refused.value
    )
    assert len(str(refused.value)) < 1000
    assert names(mounts.task) == []


@pytest.mark.parametrize("scheme", ["HTTP", "Http"])
async def test_a_scheme_in_capitals_reaches_the_remote(mounts, scheme, serve_mcp):
    url = serve_mcp(remote_with_tools())
    await mounts.add(scheme + url[len("http") :], "remote")
    async with Client(mounts.task) as client:
        assert (await client.call_tool("echo", {"text": "hi"})).data == "hi"


async def mounted_on_application(url):
    app = MCPCompositionServer()
    async with Client(app.manager_mcp) as manager:
        await manager.call_tool("add_mcp_server", {"url": url, "name": "remote"})
    return app.task_mcp, app.task_mcp._mounted_servers[-1].server


async def mounted_by_script(url):
    script.add_mcp_server.fn(url, "remote")
    return script.main_mcp, script.main_mcp._mounted_servers[-1].server


async def remote_bridge(url):
    proxy = get_http2http_proxy_mcp(url, "remote")
    return proxy, proxy


async def tool_manage_task(url):
    task = MCPToolManageServer(task_mcp_url=url).task_mcp
    return task, task


@pytest.mark.parametrize(
    "proxied", [mounted_on_application, mounted_by_script, remote_bridge, tool_manage_task]
)
async def test_a_url_that_also_names_a_file_reaches_only_http(
    proxied, tmp_path, monkeypatch, script_mounts
):
    # Read as a path, this URL is http:/127.0.0.1:9/x.py, and that file exists here.
    url = "http://127.0.0.1:9/x.py"
    monkeypatch.chdir(tmp_path)
    marker = tmp_path / "ran"
    decoy = tmp_path / "http:" / "127.0.0.1:9" / "x.py"
    decoy.parent.mkdir(parents=True)
    decoy.write_text(f"open({str(marker)!r}, 'w').close()\n")
    assert Path(url).is_file()

    served, proxy = await proxied(url)
    transport = proxy.client_factory().transport
    assert isinstance(transport, StreamableHttpTransport) and transport.url == url
    async with Client(served) as client:
        with contextlib.suppress(McpError):  # nothing answers on port 9
            await client.list_tools()
    assert not marker.exists()


class SilentRemote:
    """A TCP server on loopback that accepts every connection and never says a word."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.held = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        with contextlib.suppress(OSError):
            while True:
                self.held.append(self.listener.accept()[0])

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def close(self):
        if self.listener.fileno() < 0:
            return
        self.listener.shutdown(socket.SHUT_RDWR)
        self.listener.close()
        self.thread.join(5)
        for conn in self.held:
            conn.close()


@pytest.fixture
def silent():
    remote = SilentRemote()
    yield remote
    remote.close()


@pytest.fixture
def fastmcp_warnings():
    """Warnings of fastmcp's own loggers (they do not reach the root logger)."""
    records = []
    handler = logging.Handler(logging.WARNING)
    handler.emit = records.append
    logger = logging.getLogger("fastmcp")
    logger.addHandler(handler)
    yield records
    logger.removeHandler(handler)


def remote_with_tools():
    server = FastMCP("Remote")

    @server.tool
    def echo(text: str) -> str:
        return text

    @server.tool
    async def slow(seconds: float) -> str:
        await asyncio.sleep(seconds)
        return "done"

    return server


@pytest.fixture
def bounds(monkeypatch):
    """bounds(connect, pause, longest_pause): how long a proxy waits for a remote to answer,
    and for how long a remote that did not is passed over, at first and at most. Set
    before the proxies are built."""

    def set_bounds(connect, pause, longest_pause):
        monkeypatch.setattr(from_url, "_CONNECT_SECONDS", connect, raising=False)
        monkeypatch.setattr(from_url, "_BACKOFF_SECONDS", pause, raising=False)
        monkeypatch.setattr(from_url, "_BACKOFF_MAX_SECONDS", longest_pause, raising=False)

    return set_bounds


def passed_over(caplog):
    return [r.getMessage() for r in caplog.records if "passed over for" in r.getMessage()]


class Timed:
    """Times every request made through `run`."""

    def __init__(self):
        self.took = []

    async def run(self, awaitable):
        start = time.monotonic()
        try:
            return await awaitable
        finally:
            self.took.append(time.monotonic() - start)


@contextlib.asynccontextmanager
async def application_task(serve, urls):
    """The composition application with `urls` mounted in order; a client of its task
    endpoint that would give up long after the remotes' own HTTP time-outs."""
    base = serve(MCPCompositionServer())
    async with Client(base + "/mcp_manager/manager") as manager:
        for name, url in urls:
            await manager.call_tool("add_mcp_server", {"url": url, "name": name})
    async with Client(base + "/mcp_task/task", timeout=120) as task:
        yield task


@contextlib.asynccontextmanager
async def script_task(serve, urls):
    """The composition script, asked in memory (no session of its own upstream)."""
    for name, url in urls:
        script.add_mcp_server.fn(url, name)
    async with Client(script.main_mcp, timeout=120) as task:
        yield task


CONTROL = {"add_mcp_server", "delete_mcp_server", "list_mcp_servers"}  # the script's own


@pytest.mark.parametrize("composition", [application_task, script_task])
@pytest.mark.parametrize("path", ["/mcp", "/sse"], ids=["streamable HTTP", "SSE"])
async def test_a_silent_mount_costs_one_request_its_bound_then_is_passed_over(
    composition, path, silent, serve, serve_mcp, bounds, caplog, fastmcp_warnings, script_mounts
):
    bounds(connect=1.5, pause=600, longest_pause=600)
    url = silent.url(path)
    # the newest mount is looked at first, also for a tool of another one
    mounted = [("remote", serve_mcp(remote_with_tools())), ("silent", url)]
    timed = Timed()
    async with composition(serve, mounted) as task:
        for _ in range(6):
            tools = await timed.run(task.list_tools())
            assert sorted(t.name for t in tools if t.name not in CONTROL) == ["echo", "slow"]
            echoed = await timed.run(task.call_tool("echo", {"text": "still here"}))
            assert echoed.data == "still here"
            assert max(timed.took[1:]) < 0.75, timed.took
        # a name that no server answering has may be the silent one's
        with pytest.raises(ToolError, match="passed over for"):
            await task.call_tool("missing", {})
    assert timed.took[0] >= 1.5
    assert passed_over(caplog) == [
        f"{url!r} did not answer within 1.5 seconds; passed over for 600 seconds"
    ]
    assert [r.getMessage() for r in fastmcp_warnings] == []


async def test_a_silent_mount_is_tried_again_after_growing_pauses(
    silent, serve, serve_mcp, served, bounds, caplog
):
    bounds(connect=0.5, pause=1, longest_pause=2)
    url = silent.url("/mcp")
    mounted = [("remote", serve_mcp(remote_with_tools())), ("silent", url)]
    revived = FastMCP("Revived")

    @revived.tool
    def again() -> str:
        return "back"

    # stopped once the task's client is gone, and with it the upstream session it holds
    with contextlib.ExitStack() as later:
        async with application_task(serve, mounted) as task:

            async def tools():
                return sorted(t.name for t in await task.list_tools())

            assert await tools() == ["echo", "slow"]  # not answered: passed over for 1 s
            assert await tools() == ["echo", "slow"]  # passed over
            await asyncio.sleep(1)
            assert await tools() == ["echo", "slow"]  # tried again, not answered: 2 s
            await asyncio.sleep(2)
            assert await tools() == ["echo", "slow"]  # tried again, not answered: 2 s at most

            # a server answers at that address again
            silent.close()
            later.enter_context(served(revived.http_app(path="/mcp"), port=silent.port))
            assert await tools() == ["echo", "slow"]  # still passed over
            await asyncio.sleep(2)
            assert await tools() == ["again", "echo", "slow"]
            assert (await task.call_tool("again", {})).data == "back"
    assert passed_over(caplog) == [
        f"{url!r} did not answer within 0.5 seconds; passed over for {pause} seconds"
        for pause in (1, 2, 2)
    ]


async def test_a_bridge_to_a_silent_remote_fails_at_once_while_it_is_passed_over(
    silent, serve_mcp, bounds, caplog
):
    bounds(connect=1.5, pause=3, longest_pause=600)
    url = silent.url("/mcp")
    bridge = serve_mcp(get_http2http_proxy_mcp(url, "bridge"))

    async def list_tools():
        start = time.monotonic()
        async with Client(bridge, timeout=120) as client:
            with pytest.raises(McpError) as failure:
                await client.list_tools()
        return time.monotonic() - start, str(failure.value)

    # requests made before the remote was found silent wait for it
    for took, failure in await asyncio.gather(*(list_tools() for _ in range(3))):
        assert took >= 1.5 and "Failed to initialize server session" in failure
    took, failure = await list_tools()
    assert took < 0.75
    assert re.search(
        rf"{re.escape(repr(url))} did not answer within 1.5 seconds; passed over for "
        r"\d+\.\d more seconds",
        failure,
    ), failure

    await asyncio.sleep(3)
    # one request tries the remote again; the others are passed over meanwhile
    tried, *others = sorted(await asyncio.gather(*(list_tools() for _ in range(3))), reverse=True)
    assert tried[0] >= 1.5 and "Failed to initialize server session" in tried[1]
    for took, failure in others:
        assert took < 0.75 and "passed over while it is tried again" in failure
    assert passed_over(caplog) == [
        f"{url!r} did not answer within 1.5 seconds; passed over for {pause} seconds"
        for pause in (3, 6)
    ]


async def test_a_remote_that_refuses_connections_is_never_passed_over(
    closed_url, serve, bounds, caplog
):
    bounds(connect=1.5, pause=600, longest_pause=600)
    timed = Timed()
    async with application_task(serve, [("closed", closed_url)]) as task:
        for _ in range(3):
            assert await timed.run(task.list_tools()) == []
    assert max(timed.took) < 0.75, timed.took
    assert passed_over(caplog) == []


async def test_a_bridge_bounds_the_connection_but_not_the_call(
    silent, serve, serve_mcp, bounds
):
    bounds(connect=1, pause=600, longest_pause=600)
    working = serve_mcp(get_http2http_proxy_mcp(serve_mcp(remote_with_tools()), "working"))
    stuck = serve_mcp(get_http2http_proxy_mcp(silent.url("/mcp"), "stuck"))

    async def long_call():
        async with Client(working, timeout=60) as client:
            return (await client.call_tool("slow", {"seconds": 2})).data

    async def listing_of_the_silent_remote():
        async with Client(stuck, timeout=60) as client:
            with pytest.raises(McpError) as failure:
                await client.list_tools()
        return str(failure.value)

    answer, failure = await asyncio.gather(long_call(), listing_of_the_silent_remote())
    assert answer == "done"  # longer than the bound: a call under way is not cut short
    assert "Failed to initialize server session" in failure
