"""What the six commands share when started through the `velmorix` launcher."""

import asyncio
import contextlib
import importlib
import os
import signal
import socket
import subprocess
import sys
import threading
import time

import httpx
import pytest
from fastmcp import Client
from mcp import ClientSession
from mcp.client.streamable_http import streamablehttp_client
from mcp.shared.exceptions import McpError

from velmorix.cli.main import ROUTE_MAPPING

from .conftest import STOPPED_BY_SIGTERM, default_port, free_port, use


@pytest.mark.parametrize(
    "args, error",
    [
        (["serve", "--target-url", "http://h"], "unrecognized arguments: --target-url"),
        (["serve", "--port", "80.5"], "argument --port: invalid int value: '80.5'"),
        (["openapi2mcp", "--path"], "argument --path: expected one argument"),
        (["mcp2mcp", "--bogus", "1"], "unrecognized arguments: --bogus 1"),
        (["splitserve", "--mcp-url", "http://h/mcp"], "unrecognized arguments: --mcp-url"),
        (["toolmanager", "--port", "eighty"], "argument --port: invalid int value: 'eighty'"),
        (["run"], "the following arguments are required: script"),
        # a port no socket can bind is refused like a port that is not a number, and so
        # is 0: the servers would take it for "no port given" and serve on their default
        (["serve", "--port", "65536"], "argument --port: invalid port: 65536 (must be 1-65535)"),
        (["openapi2mcp", "--port", "-1"], "argument --port: invalid port: -1 (must be 1-65535)"),
        *[([command, *(["tools.py"] if command == "run" else []), "--port", "0"],
           "argument --port: invalid port: 0 (must be 1-65535)") for command in ROUTE_MAPPING],
        (["mcp2mcp", "--port=99999999999999999999"], "argument --port: invalid port: 99999999999999999999"),
        (["splitserve", "--port", "70000"], "argument --port: invalid port: 70000"),
        (["toolmanager", "--port", "-8080"], "argument --port: invalid port: -8080"),
        (["run", "tools.py", "--port", "65536"], "argument --port: invalid port: 65536"),
    ],
)
def test_option_errors_end_with_status_2_before_anything_starts(launch, args, error):
    proc = launch(*args)
    assert proc.wait() == 2
    assert proc.stdout == "Welcome to Velmorix!\n"
    assert "\nusage: " in "\n" + proc.stderr
    assert error in proc.stderr


# URLs that no HTTP request can carry: a bridge given one would start, then fail every
# request. (A NUL cannot reach a command through its arguments.)
BAD_PORT = "http://127.0.0.1:99999/mcp"
HEADER_AFTER_CRLF = "http://127.0.0.1:1/mcp\r\nX-Injected: 1"
TOO_LONG = "http://127.0.0.1:1/" + "m" * 9000
UNUSABLE_URLS = [
    ("mcp2mcp", "--target-url", BAD_PORT),
    ("mcp2mcp", "--target-url", HEADER_AFTER_CRLF),
    ("mcp2mcp", "--target-url", "http://local host:1/mcp"),
    ("mcp2mcp", "--target-url", TOO_LONG),
    ("mcp2mcp", "--target-url", "/tmp/server.py"),
    ("toolmanager", "--mcp-url", BAD_PORT),
    ("toolmanager", "--mcp-url", HEADER_AFTER_CRLF),
    ("toolmanager", "--mcp-url", TOO_LONG),
]


@pytest.mark.parametrize("command, option, url", UNUSABLE_URLS, ids=range(len(UNUSABLE_URLS)))
def test_a_bridge_refuses_a_url_no_request_can_carry_at_start(launch, command, option, url):
    proc = launch(command, "--port", free_port(), option, url)
    assert proc.wait(timeout=20) == 1
    assert proc.stdout == "Welcome to Velmorix!\n"
    error = proc.stderr
    assert error.startswith(f"argument {option}: only http:// and https:// URLs can be proxied, got ")
    assert "Traceback" not in error and len(error) < 400
    assert repr(url[:200]) in error


@pytest.mark.parametrize("module", sorted(set(ROUTE_MAPPING.values())))
@pytest.mark.parametrize("port", ["1", "65535"])
def test_every_port_a_socket_can_bind_is_accepted(module, port):
    args = ["tools.py"] if module.endswith("split_define_mcp_serve") else []
    assert importlib.import_module(module).get_config([*args, "--port", port]).port == int(port)


@contextlib.contextmanager
def occupied(port):
    """Keeps `port` busy on every interface (it may be busy already, which does as well)."""
    with socket.socket() as s:
        try:
            s.bind(("0.0.0.0", port))
            s.listen()
        except OSError:
            pass
        yield port


@pytest.mark.parametrize(
    "command, options, port, line",
    [
        ("serve", [], 8000, "Port: 8000 ,Paht: /mcp"),
        ("openapi2mcp", [], 8003, "Port: 8003 , Path: /mcp , Target URL: http://0.0.0.0:10050"),
        ("mcp2mcp", [], 8003, "Port: 8003 , Path: /mcp , Target URL: http://0.0.0.0:10050"),
        ("mcp2mcp", ["--target-url", "http://10.9.9.9:1/x y", "--path", "/p"], None,
         "Port: {port} , Path: /p , Target URL: http://10.9.9.9:1/x y"),
    ],
)
def test_bridges_print_their_start_line_before_serving(launch, command, options, port, line):
    # The port is taken, so the bridge cannot serve: the line must be out already, and the
    # command's failure (uvicorn's status for a server that could not start) is passed on.
    with occupied(port or free_port()) as port:
        if options:
            options = ["--port", port, *options]
        proc = launch(command, *options)
        assert proc.wait() == 3
    assert proc.stdout == f"Welcome to Velmorix!\n{line.format(port=port)}\n"
    assert "address already in use" in proc.stderr


def gone(pid):
    """Ended and collected by its parent: not even a zombie is left."""
    return not os.path.exists(f"/proc/{pid}")


# command, what it is given, its client when the stop comes, how it is stopped, the
# launcher's status then. The client has left by then, or is still connected (its session
# open, with the event stream a client keeps open for the server's messages), or is waiting
# on a call that the server is still working on.
STOPS = [
    ("serve", None, "left", "SIGTERM", STOPPED_BY_SIGTERM),
    ("serve", None, "left", "Ctrl-C", 0),
    ("mcp2mcp", "a remote", "left", "Ctrl-C", 0),
    ("openapi2mcp", "no service", "left", "Ctrl-C", 0),  # its child has failed by then
    ("run", "a tools script", "left", "Ctrl-C", 0),
    ("serve", None, "connected", "SIGTERM", STOPPED_BY_SIGTERM),
    ("serve", None, "connected", "Ctrl-C", 0),
    ("mcp2mcp", "a remote", "connected", "SIGTERM", STOPPED_BY_SIGTERM),
    ("mcp2mcp", "a remote", "connected", "Ctrl-C", 0),
    ("openapi2mcp", "no service", "connected", "SIGTERM", STOPPED_BY_SIGTERM),
    ("openapi2mcp", "no service", "connected", "Ctrl-C", 0),
    ("run", "a tools script", "connected", "SIGTERM", STOPPED_BY_SIGTERM),
    ("run", "a tools script", "connected", "Ctrl-C", 0),
    ("splitserve", None, "connected", "SIGTERM", STOPPED_BY_SIGTERM),
    ("toolmanager", None, "connected", "Ctrl-C", 0),
    ("serve", "a holding service", "calling", "SIGTERM", STOPPED_BY_SIGTERM),  # mounted
    ("openapi2mcp", "a holding service", "calling", "Ctrl-C", 0),
    ("mcp2mcp", "a holding service", "calling", "SIGTERM", STOPPED_BY_SIGTERM),
    ("run", "a holding script", "calling", "Ctrl-C", 0),
    # as CI runners and process managers stop a job: the launcher and the command both get
    # it, and the command takes the launcher's copy for what it is
    ("serve", None, "left", "SIGINT to the group", 0),
    ("openapi2mcp", "no service", "left", "SIGINT to the group", 0),
    ("toolmanager", None, "connected", "SIGINT to the group", 0),
    ("run", "a tools script", "connected", "SIGINT to the group", 0),
    ("splitserve", None, "connected", "SIGINT to the group", 0),
    ("mcp2mcp", "a holding service", "calling", "SIGINT to the group", 0),
]

# the path of an MCP endpoint of each command that serves more than one (the others serve
# theirs at /mcp)
ENDPOINTS = {"splitserve": "/mcp_manager/manager", "toolmanager": "/mcp_manager/toolmanager"}

TOOLS_SCRIPTS = {
    "a tools script": "@mcp.tool\ndef ping() -> str:\n    return 'pong'\n",
    # marks each call in the file "held" as it arrives, like the holding service
    "a holding script": (
        "import asyncio\n\n"
        "@mcp.tool\nasync def hold() -> str:\n"
        "    with open('held', 'a') as f:\n        f.write('held\\n')\n"
        "    await asyncio.Event().wait()\n"
    ),
}


@pytest.mark.bridged_child
@pytest.mark.parametrize("command, given, client_at_stop, stop, status", STOPS)
def test_a_requested_stop_is_quiet_and_leaves_nothing(
    launch, launch_in_terminal, helpers, tmp_path, command, given, client_at_stop, stop, status
):
    port = free_port()
    mark = tmp_path / "held"  # in the command's working directory
    options = []
    if given == "a remote":
        options = ["--target-url", helpers.remote_mcp("alpha")]
    elif given == "no service":
        options = ["--target-url", f"http://127.0.0.1:{free_port()}"]
    elif given == "a holding service":
        service = helpers.holding_service(mark)
        if command == "openapi2mcp":
            options = ["--target-url", service]
        elif command == "mcp2mcp":
            options = ["--target-url", service + "/mcp"]
    elif given in TOOLS_SCRIPTS:
        (tmp_path / "tools.yaml").write_text("server:\n  name: t\n")
        (tmp_path / "tools.py").write_text(TOOLS_SCRIPTS[given])
        options = ["tools.py", "--host", "127.0.0.1"]
    start = launch_in_terminal if stop == "Ctrl-C" else launch
    proc = start(command, "--port", port, *options)
    proc.wait_for_port(port)

    def request_stop():
        proc.note_descendants()
        if stop == "Ctrl-C":
            proc.type_ctrl_c()
        elif stop == "SIGINT to the group":
            proc.stop_group(signal.SIGINT)
        else:
            proc.proc.send_signal(signal.SIGTERM)

    async def listing(client):
        try:
            return await client.list_tools()
        except McpError as failure:
            return failure

    async def stop_while_connected(session):
        await listing(session)  # `serve` has started its child by now
        call = None
        if client_at_stop == "calling":
            if command == "serve":
                await session.call_tool("add_mcp_server", {"url": service + "/mcp", "name": "h"})
            call = asyncio.create_task(session.call_tool("hold", {}))
            while not mark.exists():  # the call has reached the end of the line
                if call.done():
                    call.result()
                await asyncio.sleep(0.05)
        request_stop()
        ended = await asyncio.to_thread(proc.wait, 60)
        if call is not None:
            call.cancel()
            await asyncio.gather(call, return_exceptions=True)
        return ended

    url = f"http://127.0.0.1:{port}{ENDPOINTS.get(command, '/mcp')}"
    if client_at_stop == "left":
        use(url, listing)
        request_stop()
        assert proc.wait(timeout=60) == status
    else:
        assert use(url, stop_while_connected) == status
    # the command collected its own child before it ended, and the launcher the command
    assert [pid for pid in proc.seen if not gone(pid)] == []
    stderr = proc.stderr
    shutdown = stderr[stderr.index("INFO:     Shutting down"):]
    assert "Traceback" not in shutdown
    assert "ERROR" not in shutdown
    assert "Application shutdown complete." in shutdown


@pytest.mark.parametrize("command", ["splitserve", "run"])
def test_client_sessions_end_without_a_word_in_the_log(launch, tmp_path, command):
    (tmp_path / "tools.yaml").write_text("server:\n  name: t\n")
    (tmp_path / "tools.py").write_text(TOOLS_SCRIPTS["a tools script"])
    port = free_port()
    proc = launch(command, "--port", port, *(["tools.py"] if command == "run" else []))
    proc.wait_for_port(port)
    url = f"http://127.0.0.1:{port}{ENDPOINTS.get(command, '/mcp')}"
    for _ in range(2):
        use(url, lambda client: client.list_tools())
    assert proc.stop() == STOPPED_BY_SIGTERM
    stderr = proc.stderr
    assert "Traceback" not in stderr
    assert "ERROR" not in stderr
    assert "Warning" not in stderr


@pytest.mark.parametrize("command", ["splitserve", "toolmanager", "mcp2mcp"])
def test_a_client_holding_a_request_open_cannot_keep_a_stopped_server_alive(launch, command):
    path = ENDPOINTS.get(command, "/mcp")
    port = free_port()
    proc = launch(command, "--port", port)
    proc.wait_for_port(port)
    with socket.create_connection(("127.0.0.1", port)) as held:
        # a request whose body never comes in full: the server waits on it, and its
        # graceful shutdown would wait for the request to finish
        held.sendall(
            f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            "Accept: application/json, text/event-stream\r\nContent-Length: 100\r\n\r\n{".encode()
        )
        proc.proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=60) == STOPPED_BY_SIGTERM
    # cut short, and said so
    assert "Cancel 1 running task(s), timeout graceful shutdown exceeded" in proc.stderr


def test_a_second_interrupt_to_the_group_still_forces_the_stop(launch):
    """The launcher's copy of an interrupt is not a second one; a second one still makes
    the server skip what is left of its orderly stop, as it says it would."""
    port = free_port()
    proc = launch("toolmanager", "--port", port)
    proc.wait_for_port(port)
    path = ENDPOINTS["toolmanager"]
    use(f"http://127.0.0.1:{port}{path}", lambda client: client.list_tools())
    with socket.create_connection(("127.0.0.1", port)) as held:
        # a request the orderly stop waits for, up to its grace of a few seconds
        held.sendall(
            f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            "Accept: application/json, text/event-stream\r\nContent-Length: 100\r\n\r\n{".encode()
        )
        proc.stop_group(signal.SIGINT)
        with pytest.raises(subprocess.TimeoutExpired):
            proc.wait(timeout=1.5)
        assert "Waiting for connections to close. (CTRL+C to force quit)" in proc.stderr
        proc.stop_group(signal.SIGINT)
        assert proc.wait(timeout=30) == 0
    stderr = proc.stderr
    assert stderr.count("Shutting down") == 1
    assert "Waiting for application shutdown." not in stderr  # forced: skipped


@pytest.mark.parametrize(
    "ci, outcome",
    [
        ("true", pytest.fail.Exception),
        ("TRUE", pytest.fail.Exception),
        ("", pytest.skip.Exception),
        (None, pytest.skip.Exception),
    ],
)
def test_a_busy_default_port_fails_under_ci_and_skips_elsewhere(monkeypatch, ci, outcome):
    if ci is None:
        monkeypatch.delenv("CI", raising=False)
    else:
        monkeypatch.setenv("CI", ci)
    with occupied(free_port()) as port:
        # a skip caught as such, or it would skip this test instead of failing it
        with pytest.raises((pytest.fail.Exception, pytest.skip.Exception)) as info:
            default_port(port)
    assert type(info.value) is outcome
    assert str(info.value).startswith(f"default port {port} is in use on this machine")


@contextlib.asynccontextmanager
async def caller(url, kind):
    """call(tool, arguments) -> the text of its result, through a client of `kind`: a
    fastmcp client, or the MCP library's own client session (which, unlike fastmcp's,
    reports an empty answer as no answer at all). Neither has listed the tools yet, so
    both list them right after a call's result comes, before they hand it over: a
    stopping server must still answer that."""
    if kind == "fastmcp":
        async with Client(url, timeout=30) as client:

            async def call(tool, arguments):
                return (await client.call_tool(tool, arguments)).content[0].text

            yield call
    else:
        async with streamablehttp_client(url) as (read, write, _):
            async with ClientSession(read, write) as session:
                await session.initialize()

                async def call(tool, arguments):
                    result = await session.call_tool(tool, arguments)
                    return result.content[0].text

                yield call


NAPPING_SCRIPT = (
    "import asyncio\n\n"
    "@mcp.tool\nasync def nap(seconds: float) -> str:\n"
    "    with open('napped', 'a') as f:\n        f.write('nap\\n')\n"
    "    if seconds < 0:\n        await asyncio.Event().wait()\n"
    "    await asyncio.sleep(seconds)\n    return 'rested'\n"
)


def bridge_to_napping_remote(launch, helpers, tmp_path, command, mark):
    """`command` started in front of a napping remote (for `run`, a tools script that naps
    the same way), its tool `nap` within reach; (the process, the MCP URL of that tool)."""
    remote, port = helpers.napping_mcp(mark), free_port()
    options = {
        "mcp2mcp": ["--target-url", remote],
        "openapi2mcp": ["--target-url", remote.removesuffix("/mcp")],
        "toolmanager": ["--mcp-url", remote],
        "run": ["tools.py", "--host", "127.0.0.1"],
    }.get(command, [])
    if command == "run":
        (tmp_path / "tools.yaml").write_text("server:\n  name: t\n")
        (tmp_path / "tools.py").write_text(NAPPING_SCRIPT)
    proc = launch(command, "--port", port, *options)
    proc.wait_for_port(port)
    base = f"http://127.0.0.1:{port}"
    if command in ("splitserve", "serve"):
        manager = base + ("/mcp_manager/manager" if command == "splitserve" else "/mcp")
        use(manager, lambda m: m.call_tool("add_mcp_server", {"url": remote, "name": "napping"}))
    if command in ("splitserve", "toolmanager"):
        return proc, base + "/mcp_task/task"
    return proc, base + "/mcp"


# how a stop reaches the command, and the launcher's status then: a service manager's
# SIGTERM to the launcher, an interrupt sent to the launcher alone, or one sent to the whole
# process group (as CI runners and process managers stop a job)
STOP_REQUESTS = {
    "SIGTERM": (lambda proc: proc.proc.send_signal(signal.SIGTERM), STOPPED_BY_SIGTERM),
    "SIGINT": (lambda proc: proc.proc.send_signal(signal.SIGINT), 0),
    "SIGINT to the group": (lambda proc: proc.stop_group(signal.SIGINT), 0),
}


@pytest.mark.bridged_child
@pytest.mark.parametrize(
    "command, stop, kind",
    [(command, stop, "fastmcp") for command in ROUTE_MAPPING for stop in STOP_REQUESTS]
    + [("mcp2mcp", "SIGTERM", "library"), ("splitserve", "SIGTERM", "library")],
)
def test_a_stop_answers_every_call_under_way(launch, helpers, tmp_path, command, stop, kind):
    mark = tmp_path / "napped"  # in the command's working directory, for `run`
    proc, url = bridge_to_napping_remote(launch, helpers, tmp_path, command, mark)
    request_stop, status = STOP_REQUESTS[stop]

    async def stop_during_calls():
        async with caller(url, kind) as call:
            finishing = asyncio.create_task(call("nap", {"seconds": 3}))
            endless = asyncio.create_task(call("nap", {"seconds": -1}))
            while not mark.exists() or len(mark.read_text().splitlines()) < 2:
                await asyncio.sleep(0.05)
            await asyncio.sleep(0.5)
            proc.note_descendants()
            request_stop(proc)
            stopped = time.monotonic()
            # the stop's grace covers a call that ends within it...
            assert "rested" in await asyncio.wait_for(finishing, 20)
            # ...and one that does not is answered with an error when the grace ends
            with pytest.raises(Exception, match="stopping"):
                await asyncio.wait_for(endless, 20)
            assert time.monotonic() - stopped < 6
        return await asyncio.to_thread(proc.wait, 60)

    assert asyncio.run(stop_during_calls()) == status
    assert [pid for pid in proc.seen if not gone(pid)] == []
    shutdown = proc.stderr[proc.stderr.index("INFO:     Shutting down"):]
    assert "Traceback" not in shutdown
    assert "ERROR" not in shutdown


# ---------------------------------------------------------------------------------------
# Open files: the servers take what the system allows, and answer 503 past their share


def open_file_limits(pid):
    with open(f"/proc/{pid}/limits") as f:
        line = next(line for line in f if line.startswith("Max open files"))
    return tuple(int(v) for v in line.split()[3:5])


def server_pid(proc, command):
    module = {"mcp2mcp": "mcp_proxy_from_url_serve", "splitserve": "fastapi_mcp_composition_serve"}
    [pid] = [pid for pid, line in proc.seen.items() if module[command] in line]
    return pid


@pytest.mark.parametrize("command", ["mcp2mcp", "splitserve"])
def test_a_server_raises_its_open_file_limit_to_the_hard_limit(launch, command):
    port = free_port()
    proc = launch(command, "--port", port, open_files=(256, 2048))
    proc.wait_for_port(port)
    assert open_file_limits(server_pid(proc, command)) == (2048, 2048)
    assert proc.stop() == STOPPED_BY_SIGTERM


async def hold_event_stream(port, path, held):
    """Opens a client session with a bare initialize request and holds its event stream
    open without reading it; the status of the first refused step, or 200 once held."""
    body = (
        '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":'
        '"2025-06-18","capabilities":{},"clientInfo":{"name":"holder","version":"1"}}}'
    ).encode()
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    try:
        writer.write(
            f"POST {path} HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            f"Accept: application/json, text/event-stream\r\nContent-Length: {len(body)}\r\n\r\n"
            .encode() + body
        )
        head = await reader.readuntil(b"\r\n\r\n")
    finally:
        writer.close()
    status = int(head.split()[1])
    if status != 200:
        return status
    [session] = [
        line.split(b":", 1)[1].strip()
        for line in head.split(b"\r\n")
        if line.lower().startswith(b"mcp-session-id:")
    ]
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.write(
        f"GET {path} HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n"
        f"mcp-session-id: {session.decode()}\r\nmcp-protocol-version: 2025-06-18\r\n\r\n".encode()
    )
    head = await reader.readuntil(b"\r\n\r\n")
    status = int(head.split()[1])
    if status == 200:
        held.append(writer)
    else:
        writer.close()
    return status


@pytest.mark.parametrize("command", ["mcp2mcp", "splitserve"])
def test_held_event_streams_cannot_exhaust_the_open_files(launch, command):
    port, path = free_port(), ENDPOINTS.get(command, "/mcp")
    proc = launch(command, "--port", port, open_files=128)
    proc.wait_for_port(port)
    url = f"http://127.0.0.1:{port}{path}"

    async def scenario():
        held = []
        try:
            gate = asyncio.Semaphore(8)

            async def one():
                async with gate:
                    return await asyncio.wait_for(hold_event_stream(port, path, held), 5)

            # more streams than the server has descriptors
            statuses = await asyncio.gather(*(one() for _ in range(200)), return_exceptions=True)
            # each was held or refused at once, none left waiting
            assert sorted(set(statuses) - {200, 503}, key=repr) == []
            assert 0 < len(held) < 128 and statuses.count(503) > 0
            # a new client is refused at once, or served
            async with httpx.AsyncClient(timeout=10) as http:
                answer = await http.post(
                    url,
                    json={"jsonrpc": "2.0", "id": 1, "method": "ping"},
                    headers={"accept": "application/json, text/event-stream"},
                )
                assert answer.status_code in (400, 503)  # no session: 400 once served
        finally:
            for writer in held:
                writer.close()
        # once the streams are let go, clients are served again
        deadline = time.monotonic() + 20
        while True:
            try:
                async with Client(url, timeout=10) as client:
                    await client.ping()
                    return
            except Exception:
                if time.monotonic() > deadline:
                    raise
                await asyncio.sleep(0.2)

    asyncio.run(scenario())
    assert proc.stop() == STOPPED_BY_SIGTERM
    # no line for every refusal of a descriptor
    assert len(proc.stderr) + len(proc.stdout) < 200_000


def test_a_client_already_connected_is_served_while_connections_are_at_their_bound(launch):
    """New connections past the bound are refused; one that was open before is served."""
    port = free_port()
    proc = launch("mcp2mcp", "--port", port, open_files=128)  # a bound of 48 connections
    proc.wait_for_port(port)
    ping = b'{"jsonrpc":"2.0","id":1,"method":"ping"}'
    request = (
        f"POST /mcp HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        f"Accept: application/json, text/event-stream\r\nContent-Length: {len(ping)}\r\n\r\n"
    ).encode() + ping

    async def status_of_request(reader, writer):
        writer.write(request)
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 5)
        length = next(int(line.split(b":")[1]) for line in head.lower().split(b"\r\n")
                      if line.startswith(b"content-length:"))
        await reader.readexactly(length)
        return int(head.split()[1])

    async def scenario():
        held = []
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
            held.append(writer)
            assert await status_of_request(reader, writer) == 400  # served: no session
            others = []
            for _ in range(60):
                r, w = await asyncio.open_connection("127.0.0.1", port)
                held.append(w)
                others.append((r, w))
            answers = await asyncio.gather(*(status_of_request(r, w) for r, w in others))
            assert set(answers) == {400, 503}  # served, or refused with an answer
            refused = answers.count(503)
            # the connection opened first is still served, now and again
            assert await status_of_request(reader, writer) == 400
            assert await status_of_request(reader, writer) == 400
            assert refused > 1
        finally:
            for writer in held:
                writer.close()

    asyncio.run(scenario())
    assert proc.stop() == STOPPED_BY_SIGTERM
    # the refusals are told once, not line by line
    assert proc.stderr.count("Refused a connection with 503: 48 are open") == 1


@pytest.fixture
def silent_remote():
    """The URL of an MCP endpoint whose server accepts every connection and never answers."""
    listener = socket.create_server(("127.0.0.1", 0))
    held = []

    def accept():
        with contextlib.suppress(OSError):
            while True:
                held.append(listener.accept()[0])

    thread = threading.Thread(target=accept, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{listener.getsockname()[1]}/mcp"
    listener.shutdown(socket.SHUT_RDWR)
    listener.close()
    thread.join(5)
    for conn in held:
        conn.close()


def with_stop_grace(module, seconds):
    """An argument vector that runs the command `module` as the launcher does, with a stop
    grace of `seconds` in place of its own."""
    return [
        sys.executable, "-P", "-c",
        f"import runpy; runpy.run_module({module!r}, run_name='__main__', alter_sys=True, "
        f"init_globals={{'_stop_grace_seconds': {seconds!r}}})",
    ]


def test_a_stop_ends_within_its_grace_with_a_call_under_way_on_a_silent_remote(
    launch, silent_remote
):
    """The upstream session of a call that a silent remote holds is closed within what is
    left of the grace, not after a bound of its own on top of it."""
    grace, port = 2.0, free_port()
    proc = launch(
        "--port", port, "--target-url", silent_remote,
        command=with_stop_grace(ROUTE_MAPPING["mcp2mcp"], grace),
    )
    proc.wait_for_port(port)

    async def stop_during_a_call():
        async with Client(f"http://127.0.0.1:{port}/mcp", timeout=30) as client:
            call = asyncio.create_task(client.call_tool("anything", {}))
            await asyncio.sleep(0.5)
            proc.proc.send_signal(signal.SIGTERM)
            stopped = time.monotonic()
            with pytest.raises(Exception, match="stopping"):
                await asyncio.wait_for(call, 20)
            await asyncio.to_thread(proc.wait, 30)
            return time.monotonic() - stopped

    assert asyncio.run(stop_during_a_call()) < grace + 1
    shutdown = proc.stderr[proc.stderr.index("INFO:     Shutting down"):]
    assert "Traceback" not in shutdown
    assert "Application shutdown complete." in shutdown
