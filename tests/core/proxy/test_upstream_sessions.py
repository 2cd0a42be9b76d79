"""Upstream MCP sessions of the proxies of remote servers (the remote bridge, a server mounted
on the composition application, the tool-manage application's task server): a client that
reaches a proxy over HTTP has one upstream session for all its requests, of its own, closed
when the client's session ends or the proxy stops; other requests open one each."""

import asyncio
import contextlib
import os
import signal
import sys
import time

import httpx
import pytest
from fastmcp import Client, Context, FastMCP
from fastmcp.exceptions import ToolError
from fastmcp.server.middleware import Middleware
from mcp import ClientSession
from mcp.client.streamable_http import streamablehttp_client

from velmorix.core.composition import mcp_composition
from velmorix.core.composition.fastapi_mcp_composition import MCPCompositionServer
from velmorix.core.proxy import mcp_proxy_from_url
from velmorix.core.proxy.mcp_proxy_from_url import get_http2http_proxy_mcp
from velmorix.core.tools.mcp_tool.fastapi_mcp_toolmanage import MCPToolManageServer


class Remote:
    """A remote MCP server whose tools keep a value per MCP session, and which counts its
    sessions: every one that made a request, and those not yet ended."""

    def __init__(self):
        self.opened = []
        self.live = set()
        self.values = {}
        self.methods = []  # of every request, in order

    def server(self):
        server = FastMCP("Remote")
        remote = self

        class CountSessions(Middleware):
            async def on_request(self, context, call_next):
                remote.methods.append(context.method)
                request = context.fastmcp_context.request_context  # None while initializing
                session = request and request.session
                if session and not any(s is session for s in remote.opened):
                    remote.opened.append(session)
                    remote.live.add(session)

                    async def ended():
                        remote.live.discard(session)

                    session._exit_stack.push_async_callback(ended)
                return await call_next(context)

        server.add_middleware(CountSessions())

        @server.tool
        def remember(value: str, ctx: Context) -> str:
            remote.values[ctx.session] = value
            return value

        @server.tool
        def recall(ctx: Context) -> str:
            return remote.values.get(ctx.session, "")

        @server.resource("data://note")
        def note() -> str:
            return "noted"

        @server.prompt
        def greet(name: str) -> str:
            return f"hello {name}"

        @server.tool
        async def talk(word: str, ctx: Context) -> str:
            await ctx.info(f"log {word}")
            await ctx.report_progress(1, 2, f"progress {word}")
            answer = await ctx.sample(f"sample {word}")
            return f"{word}: {answer.text}"

        return server

    async def ended(self, sessions, timeout=20):
        """Whether all of `sessions` have ended, waiting for them until time is up."""
        deadline = time.monotonic() + timeout
        while sessions & self.live and time.monotonic() < deadline:
            await asyncio.sleep(0.05)
        return not sessions & self.live


@pytest.fixture
def remote():
    return Remote()


# The proxies: each builds its application around a remote URL, gives the path of the
# endpoint that clients use, and may prepare more once the application is served.
async def nothing_more(base, stack):
    pass


def bridge(url):
    return get_http2http_proxy_mcp(url, "bridge").http_app(path="/mcp"), "/mcp", nothing_more


def composition(url):
    app = MCPCompositionServer()

    async def mount(base, stack):
        async with Client(base + "/mcp_manager/manager") as manager:
            await manager.call_tool("add_mcp_server", {"url": url, "name": "remote"})

    return app, "/mcp_task/task", mount


def tool_manage(url):
    return MCPToolManageServer(task_mcp_url=url), "/mcp_task/task", nothing_more


def tool_manage_changed(url):
    """The task server's tools given new descriptions by a client of the manager endpoint,
    which stays connected: the changed tools were listed in that client's session."""

    async def change(base, stack):
        manager = await stack.enter_async_context(Client(base + "/mcp_toolmanager/toolmanager"))
        for tool in ("remember", "recall"):
            await manager.call_tool(
                "change_tool_description", {"too_name": tool, "new_description": "changed"}
            )

    return MCPToolManageServer(task_mcp_url=url), "/mcp_task/task", change


def tool_manage_changed_in_process(url):
    """The same, changed by an in-process client of the manager server: the changed tools
    were listed outside any client's session."""
    app = MCPToolManageServer(task_mcp_url=url)

    async def change(base, stack):
        async with Client(app.manager_mcp) as manager:
            for tool in ("remember", "recall"):
                await manager.call_tool(
                    "change_tool_description", {"too_name": tool, "new_description": "changed"}
                )

    return app, "/mcp_task/task", change


PROXIES = [
    bridge,
    composition,
    tool_manage,
    tool_manage_changed,
    tool_manage_changed_in_process,
]


@contextlib.asynccontextmanager
async def proxy_of(proxied, url, serve):
    app, path, prepare = proxied(url)
    base = serve(app)
    async with contextlib.AsyncExitStack() as stack:
        await prepare(base, stack)
        yield base + path


@pytest.mark.parametrize("proxied", PROXIES)
async def test_each_client_has_an_upstream_session_of_its_own(proxied, remote, serve, serve_mcp):
    async with proxy_of(proxied, serve_mcp(remote.server()), serve) as url:
        before = len(remote.opened)
        async with Client(url) as b:
            async with Client(url) as a:
                assert (await a.call_tool("remember", {"value": "a"})).data == "a"
                assert {t.name for t in await a.list_tools()} >= {"remember", "recall"}
                assert (await a.call_tool("recall", {})).data == "a"
                # b's first requests at once: still one upstream session for b
                first = await asyncio.gather(*(b.call_tool("recall", {}) for _ in range(3)))
                assert [r.data for r in first] == ["", "", ""]
                await b.call_tool("remember", {"value": "b"})
                assert [(await c.call_tool("recall", {})).data for c in (a, b)] == ["a", "b"]
                a_upstream, b_upstream = remote.opened[before:]
                assert {a_upstream, b_upstream} <= remote.live
            # a has left: its upstream session is closed, b's goes on
            assert await remote.ended({a_upstream})
            assert b_upstream in remote.live
            assert (await b.call_tool("recall", {})).data == "b"
        assert await remote.ended({b_upstream})
        assert len(remote.opened) - before == 2


@pytest.mark.parametrize("proxied", PROXIES)
async def test_a_client_that_never_ends_its_session_is_closed_upstream_at_shutdown(
    proxied, remote, serve_mcp, served
):
    remote_url = serve_mcp(remote.server())
    app, path, prepare = proxied(remote_url)
    with served(app) as base:
        async with contextlib.AsyncExitStack() as stack:
            await prepare(base, stack)
            before = set(remote.live)
            # a client that goes away without ending its MCP session
            async with streamablehttp_client(base + path, terminate_on_close=False) as (
                read,
                write,
                _,
            ):
                async with ClientSession(read, write) as session:
                    await session.initialize()
                    result = await session.call_tool("remember", {"value": "left"})
                    assert result.structuredContent == {"result": "left"}
            await asyncio.sleep(0.5)
            left = remote.live - before
            assert len(left) == 1  # still open: the client's session has not ended
    assert await remote.ended(set(remote.opened))


async def test_requests_outside_a_client_session_open_an_upstream_session_each(
    remote, serve_mcp
):
    proxy = get_http2http_proxy_mcp(serve_mcp(remote.server()), "bridge")
    async with Client(proxy) as client:  # in memory: no HTTP request, no session to bind to
        await client.call_tool("remember", {"value": "a"})
        assert (await client.call_tool("recall", {})).data == ""
        assert await remote.ended(set(remote.opened))
        assert len(remote.opened) >= 2


@pytest.mark.bridged_child
async def test_the_composition_script_over_stdio_keeps_no_upstream_session(
    remote, serve_mcp, stdio_client
):
    # Its standard streams may be a bridge's, shared by many clients.
    async with stdio_client("velmorix.core.composition.mcp_composition") as script:
        await script.call_tool(
            "add_mcp_server", {"url": serve_mcp(remote.server()), "name": "remote"}
        )
        await script.call_tool("remember", {"value": "a"})
        assert (await script.call_tool("recall", {})).data == ""
        assert await remote.ended(set(remote.opened))


@pytest.mark.parametrize("proxied", PROXIES)
async def test_what_the_remote_sends_during_a_call_reaches_that_call(
    proxied, remote, serve, serve_mcp
):
    logs, progress = [], []

    async def on_log(message):
        logs.append(message.data["msg"])

    async def on_sample(messages, params, context):
        return "answer to " + messages[0].content.text

    def progress_of(name):
        async def on_progress(done, total, message):
            progress.append((name, message))

        return on_progress

    async with proxy_of(proxied, serve_mcp(remote.server()), serve) as url:
        client = Client(url, log_handler=on_log, sampling_handler=on_sample, timeout=30)
        async with client:
            for word in ("one", "two"):
                result = await client.call_tool(
                    "talk", {"word": word}, progress_handler=progress_of(word)
                )
                assert result.data == f"{word}: answer to sample {word}"
            assert logs == ["log one", "log two"]
            assert progress == [("one", "progress one"), ("two", "progress two")]

            # at once, on the one upstream session: each call's progress reaches that call
            progress.clear()
            words = ["three", "four", "five"]
            results = await asyncio.gather(
                *(
                    client.call_tool("talk", {"word": w}, progress_handler=progress_of(w))
                    for w in words
                )
            )
            assert [r.data for r in results] == [f"{w}: answer to sample {w}" for w in words]
            assert sorted(progress) == sorted((w, f"progress {w}") for w in words)


# what a client does -> the requests it costs upstream
ONE_REQUEST = [
    (lambda c: c.call_tool("recall", {}), ["tools/list", "tools/call"]),
    (lambda c: c.read_resource("data://note"), ["resources/list", "resources/read"]),
    (lambda c: c.get_prompt("greet", {"name": "x"}), ["prompts/list", "prompts/get"]),
]


@pytest.mark.parametrize("proxied", PROXIES)
async def test_a_request_lists_the_remote_once(proxied, remote, serve, serve_mcp):
    # Finding what a request names takes a listing; the lookups made for the one request
    # share it rather than asking the remote again each.
    async with proxy_of(proxied, serve_mcp(remote.server()), serve) as url:
        async with Client(url) as client:
            for request, upstream in ONE_REQUEST:
                await request(client)  # the first may also set things up
                before = len(remote.methods)
                await request(client)
                assert remote.methods[before:] == upstream
            # and each request asks anew: nothing is kept from one request to the next
            before = len(remote.methods)
            await client.call_tool("recall", {})
            await client.call_tool("recall", {})
            assert remote.methods[before:].count("tools/list") == 2


def unknown_session_is_404(app):
    """The remote as the protocol has it answer a request for a session it does not know
    (the MCP library's server answers 400)."""

    async def asgi(scope, receive, send):
        async def sending(message):
            if message["type"] == "http.response.start" and message["status"] == 400:
                message = {**message, "status": 404}
            await send(message)

        await app(scope, receive, sending)

    return asgi


# how the restarted remote answers for the old session -> what the next call fails with
RESTARTS = [
    (lambda app: app, r"^The MCP session with '.*' was lost: Client error '400 Bad Request'"),
    (unknown_session_is_404, r"Session terminated"),
]


@pytest.mark.parametrize("answering, failure", RESTARTS, ids=["400", "404"])
@pytest.mark.parametrize("proxied", [bridge, composition])
async def test_a_remote_restarted_under_an_open_session(
    proxied, answering, failure, remote, serve, served
):
    def remote_app():
        return answering(remote.server().http_app(path="/mcp"))

    with contextlib.ExitStack() as remote_stack:
        remote_base = remote_stack.enter_context(served(remote_app()))
        port = int(remote_base.rsplit(":", 1)[1])
        async with proxy_of(proxied, remote_base + "/mcp", serve) as url:
            async with Client(url, timeout=30) as client:
                await client.call_tool("remember", {"value": "before"})
                remote_stack.close()
                remote_stack.enter_context(served(remote_app(), port=port))
                # the remote no longer knows the session: the next call says so...
                with pytest.raises(ToolError, match=failure):
                    await client.call_tool("recall", {})
                # ...and the one after it has a new session, without what the old one held
                assert (await client.call_tool("recall", {})).data == ""
                await client.call_tool("remember", {"value": "after"})
                assert (await client.call_tool("recall", {})).data == "after"
            async with Client(url, timeout=30) as other:
                assert (await other.call_tool("recall", {})).data == ""


# ---------------------------------------------------------------------------------------
# What clients can make a proxy hold is bounded, whatever they do

NAPPING = os.path.join(
    os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
    "fixtures",
    "napping_mcp_server.py",
)

LOST = r"The MCP session with '.*' was lost"


def lower(monkeypatch, **settings):
    """Lowers the proxies' bounds for one test."""
    for name, value in settings.items():
        monkeypatch.setattr(mcp_proxy_from_url, name, value, raising=False)


async def abandon(url, tool="remember", arguments={"value": "left"}):
    """A client that makes a call and goes away without ending its MCP session; its
    session id."""
    async with streamablehttp_client(url, terminate_on_close=False) as (read, write, session_id):
        async with ClientSession(read, write) as session:
            await session.initialize()
            await session.call_tool(tool, arguments)
            return session_id()


async def status_for(url, session_id):
    """The HTTP status of a ping made in the session `session_id`."""
    headers = {
        "mcp-session-id": session_id,
        "accept": "application/json, text/event-stream",
        "mcp-protocol-version": "2025-06-18",
    }
    async with httpx.AsyncClient(timeout=10) as http:
        answer = await http.post(url, json={"jsonrpc": "2.0", "id": 1, "method": "ping"}, headers=headers)
        return answer.status_code


@pytest.mark.parametrize("proxied", PROXIES)
async def test_a_client_session_left_idle_is_ended_with_its_upstream_session(
    proxied, remote, serve, serve_mcp, monkeypatch
):
    lower(monkeypatch, _session_idle_seconds=0.5)
    async with proxy_of(proxied, serve_mcp(remote.server()), serve) as url:
        before = set(remote.live)
        session_id = await abandon(url)
        left = remote.live - before
        assert len(left) == 1
        assert await remote.ended(left, timeout=10)
        # gone downstream too, and said so as the protocol has it
        assert await status_for(url, session_id) == 404
        # a client that keeps its session open is never idle, however long it waits
        async with Client(url) as client:
            await client.call_tool("remember", {"value": "kept"})
            await asyncio.sleep(2)
            assert (await client.call_tool("recall", {})).data == "kept"


async def test_idle_client_sessions_beyond_the_limit_end_least_recently_used_first(
    remote, serve, serve_mcp, monkeypatch
):
    lower(monkeypatch, _sessions_max=2, _session_grace_seconds=0)
    async with proxy_of(bridge, serve_mcp(remote.server()), serve) as url:
        first = await abandon(url)
        [first_upstream] = remote.live
        others = [await abandon(url) for _ in range(2)]
        assert await remote.ended({first_upstream})
        assert [await status_for(url, s) for s in [first, *others]] == [404, 200, 200]


async def test_a_session_just_opened_or_used_is_never_ended_to_make_room(
    remote, serve, serve_mcp, monkeypatch
):
    lower(monkeypatch, _sessions_max=2)
    async with proxy_of(bridge, serve_mcp(remote.server()), serve) as url:
        left = await abandon(url)  # idle, but within its grace
        # connected clients, whose event streams keep them from being idle
        async with Client(url) as a, Client(url) as b:
            for client, value in ((a, "a"), (b, "b")):
                await client.call_tool("remember", {"value": value})

            async def newcomer(value):
                async with Client(url) as client:
                    await client.call_tool("remember", {"value": value})
                    return (await client.call_tool("recall", {})).data

            # each new client can use the session it opened, also several at once
            assert await newcomer("c") == "c"
            assert await asyncio.gather(*(newcomer(v) for v in "def")) == list("def")
            assert [(await c.call_tool("recall", {})).data for c in (a, b)] == ["a", "b"]
            assert await status_for(url, left) == 200
            # once idle past its grace, the abandoned one is the one that goes
            mcp_proxy_from_url._session_grace_seconds = 0.2
            await asyncio.sleep(0.3)
            assert await newcomer("g") == "g"
            assert await status_for(url, left) == 404


@pytest.mark.parametrize("proxied", [bridge, composition])
async def test_a_listing_after_its_upstream_session_was_closed_answers_in_a_new_one(
    proxied, remote, serve, serve_mcp, monkeypatch
):
    lower(monkeypatch, _upstream_sessions_max=2)
    async with proxy_of(proxied, serve_mcp(remote.server()), serve) as url:
        async with Client(url) as a, Client(url) as b, Client(url) as c:
            for client in (a, b, c):  # c's upstream session closes a's
                await client.call_tool("remember", {"value": "x"})
            assert await remote.ended({remote.opened[0]})
            # a call is told that what it had upstream is gone, and takes no new upstream
            # session first: it would close b's, and so on round the clients
            with pytest.raises(ToolError, match=LOST):
                await a.call_tool("recall", {})
            assert (await b.call_tool("recall", {})).data == "x"
            # never an empty listing for a failure: a listing has nothing to lose upstream,
            # and answers in a new session (c's, the least recently used, is closed)
            for _ in range(2):
                names = [t.name for t in await a.list_tools()]
                assert any(n.endswith("remember") for n in names), names
            assert (await a.call_tool("recall", {})).data == ""
            # a client that lists first is still told once, at its next call
            names = [t.name for t in await c.list_tools()]
            assert any(n.endswith("remember") for n in names), names
            with pytest.raises(ToolError, match=LOST):
                await c.call_tool("recall", {})
            assert (await c.call_tool("recall", {})).data == ""


@pytest.mark.parametrize("proxied", [bridge, composition])
async def test_upstream_sessions_beyond_the_limit_close_the_least_recently_used(
    proxied, remote, serve, serve_mcp, monkeypatch
):
    lower(monkeypatch, _upstream_sessions_max=2)
    async with proxy_of(proxied, serve_mcp(remote.server()), serve) as url:
        async with Client(url) as a, Client(url) as b, Client(url) as c:
            for client, value in ((a, "a"), (b, "b")):
                await client.call_tool("remember", {"value": value})
            a_upstream, b_upstream = remote.opened
            await a.call_tool("recall", {})
            await c.call_tool("remember", {"value": "c"})  # b's is the least recently used
            assert await remote.ended({b_upstream})
            assert len(remote.live) == 2
            # b is told once that what its upstream session held is gone...
            with pytest.raises(ToolError, match=LOST):
                await b.call_tool("recall", {})
            # ...and goes on in a new one, which makes room in turn (a's goes now)
            assert (await b.call_tool("recall", {})).data == ""
            assert await remote.ended({a_upstream})
            assert len(remote.live) == 2
            assert (await c.call_tool("recall", {})).data == "c"


async def test_requests_outside_a_client_session_at_once_do_not_share_an_upstream_session(
    remote, serve_mcp
):
    proxy = get_http2http_proxy_mcp(serve_mcp(remote.server()), "bridge")
    values = ["a", "b", "c", "d"]
    async with Client(proxy) as client:  # in memory: no client session to bind to
        results = await asyncio.gather(
            *(client.call_tool("remember", {"value": v}) for v in values)
        )
        assert [r.data for r in results] == values
        # each value was remembered in an upstream session of its own
        assert sorted(remote.values.values()) == values
        assert await remote.ended(set(remote.opened))


def never_answers_delete(app, released):
    """The remote's app, except that a request to end a session waits until `released`."""

    async def asgi(scope, receive, send):
        if scope["type"] == "http" and scope["method"] == "DELETE":
            await released.wait()
        await app(scope, receive, send)

    return asgi


async def test_closing_an_upstream_session_whose_remote_never_answers_is_bounded(
    remote, serve, served, monkeypatch
):
    lower(monkeypatch, _upstream_close_seconds=0.5)
    released = asyncio.Event()
    try:
        remote_app = never_answers_delete(remote.server().http_app(path="/mcp"), released)
        app, path, _ = bridge(serve(remote_app) + "/mcp")
        with served(app) as base:
            async with Client(base + path) as client:
                await client.call_tool("remember", {"value": "a"})
            stopping = time.monotonic()  # the bridge still has the upstream session to close
        assert time.monotonic() - stopping < 3
    finally:
        released.set()


def composition_script_over_http():
    """The composition script's server, served over HTTP: the control tools and the
    mounted servers share its one endpoint."""
    app = mcp_composition.main_mcp.http_app(path="/mcp")
    return app, "/mcp", "/mcp", {"url": "", "name": "remote"}


def composition_app():
    return MCPCompositionServer(), "/mcp_manager/manager", "/mcp_task/task", {"name": "remote"}


@pytest.mark.parametrize("composed", [composition_app, composition_script_over_http])
async def test_deleting_a_mount_closes_its_upstream_sessions(composed, remote, serve, serve_mcp):
    app, manager_path, task_path, deleting = composed()
    base = serve(app)
    async with Client(base + manager_path) as manager:
        await manager.call_tool(
            "add_mcp_server", {"url": serve_mcp(remote.server()), "name": "remote"}
        )
        try:
            async with Client(base + task_path) as client:
                await client.call_tool("remember", {"value": "a"})
                upstream = set(remote.live)
                assert upstream
                await manager.call_tool("delete_mcp_server", deleting)
                # while the client's session goes on
                assert await remote.ended(upstream, timeout=5)
        finally:
            await manager.call_tool("delete_mcp_server", deleting)


async def arrived(mark, *calls):
    """Waits until the remote has marked as many calls as given."""
    while not mark.exists() or len(mark.read_text().splitlines()) < len(calls):
        for call in calls:
            if call.done():
                call.result()
        await asyncio.sleep(0.05)


@pytest.mark.parametrize("stop", [signal.SIGKILL, signal.SIGTERM], ids=["SIGKILL", "SIGTERM"])
@pytest.mark.parametrize("proxied", [bridge, composition])
async def test_a_call_under_way_when_its_remote_dies_fails_at_once(
    proxied, stop, spawn, serve, get_free_port, tmp_path
):
    port, mark = get_free_port(), tmp_path / "napped"

    def start_remote():
        return spawn.start([sys.executable, NAPPING, str(port), str(mark)], port=port)

    remote = start_remote()
    async with proxy_of(proxied, f"http://127.0.0.1:{port}/mcp", serve) as url:
        async with Client(url, timeout=15) as client:
            call = asyncio.create_task(client.call_tool("nap", {"seconds": 60}))
            await arrived(mark, call)
            os.kill(remote.pid, stop)
            stopped = time.monotonic()
            with pytest.raises(ToolError, match=LOST):
                await call
            assert time.monotonic() - stopped < 5
            remote.wait(10)
            start_remote()
            # the next call has an upstream session of its own with the remote started anew
            assert (await client.call_tool("nap", {"seconds": 0})).data == "rested"


@pytest.mark.parametrize("proxied", [bridge, composition, tool_manage])
async def test_a_remote_that_dies_between_requests_loses_the_session(
    proxied, spawn, serve, get_free_port, tmp_path
):
    port, mark = get_free_port(), tmp_path / "napped"

    def start_remote(*flags):
        return spawn.start([sys.executable, NAPPING, str(port), str(mark), *flags], port=port)

    async with proxy_of(proxied, f"http://127.0.0.1:{port}/mcp", serve) as url:
        remote = start_remote("--die-when-initialized")
        async with Client(url, timeout=15) as client:
            # The upstream session opens, and its remote is gone before its first request.
            # The composition lists its mounts twice per call: the second listing may be the
            # first to find the remote down.
            with pytest.raises(ToolError, match=LOST + "|^Client failed to connect: "):
                await client.call_tool("nap", {"seconds": 0})
            remote.wait(10)
            start_remote()
            assert (await client.call_tool("nap", {"seconds": 0})).data == "rested"
            assert (await client.call_tool("nap", {"seconds": 0})).data == "rested"


@pytest.mark.parametrize("proxied", [bridge, composition])
async def test_an_sse_remote_killed_between_requests_loses_the_session(
    proxied, spawn, serve, get_free_port, tmp_path
):
    port, mark = get_free_port(), tmp_path / "napped"

    def start_remote():
        return spawn.start([sys.executable, NAPPING, str(port), str(mark), "--sse"], port=port)

    remote = start_remote()
    async with proxy_of(proxied, f"http://127.0.0.1:{port}/sse", serve) as url:
        async with Client(url, timeout=15) as client:
            assert (await client.call_tool("nap", {"seconds": 0})).data == "rested"
            os.kill(remote.pid, signal.SIGKILL)
            remote.wait(10)
            # the upstream session's event stream breaks at once; the session stays open
            await asyncio.sleep(0.5)
            with pytest.raises(ToolError, match=LOST):
                await client.call_tool("nap", {"seconds": 0})
            start_remote()
            assert (await client.call_tool("nap", {"seconds": 0})).data == "rested"
