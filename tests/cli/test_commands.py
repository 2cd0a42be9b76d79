"""What the six commands share when started through the `velmorix` launcher."""

import contextlib
import os
import signal
import socket

import pytest
from mcp.shared.exceptions import McpError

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
    ],
)
def test_option_errors_end_with_status_2_before_anything_starts(launch, args, error):
    proc = launch(*args)
    assert proc.wait() == 2
    assert proc.stdout == "Welcome to Velmorix!\n"
    assert "\nusage: " in "\n" + proc.stderr
    assert error in proc.stderr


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


# command, what it is given, how it is stopped, the launcher's status then
STOPS = [
    ("serve", None, "SIGTERM", STOPPED_BY_SIGTERM),
    ("serve", None, "Ctrl-C", 0),
    ("mcp2mcp", "a remote", "Ctrl-C", 0),
    ("openapi2mcp", "no service", "Ctrl-C", 0),  # its child has failed by then
    ("run", "a tools script", "Ctrl-C", 0),
]


@pytest.mark.bridged_child
@pytest.mark.parametrize("command, given, stop, status", STOPS)
def test_a_requested_stop_is_quiet_and_leaves_nothing(
    launch, launch_in_terminal, helpers, tmp_path, command, given, stop, status
):
    port = free_port()
    options = []
    if given == "a remote":
        options = ["--target-url", helpers.remote_mcp("alpha")]
    elif given == "no service":
        options = ["--target-url", f"http://127.0.0.1:{free_port()}"]
    elif given == "a tools script":
        (tmp_path / "tools.yaml").write_text("server:\n  name: t\n")
        (tmp_path / "tools.py").write_text("@mcp.tool\ndef ping() -> str:\n    return 'pong'\n")
        options = ["tools.py", "--host", "127.0.0.1"]
    start = launch_in_terminal if stop == "Ctrl-C" else launch
    proc = start(command, "--port", port, *options)
    proc.wait_for_port(port)

    async def listing(client):
        try:
            return await client.list_tools()
        except McpError as failure:
            return failure

    use(f"http://127.0.0.1:{port}/mcp", listing)  # `serve` has started its child by now
    proc.note_descendants()
    if stop == "Ctrl-C":
        proc.type_ctrl_c()
    else:
        proc.proc.send_signal(signal.SIGTERM)
    assert proc.wait(timeout=60) == status
    # the command collected its own child before it ended, and the launcher the command
    assert [pid for pid in proc.seen if not gone(pid)] == []
    stderr = proc.stderr
    shutdown = stderr[stderr.index("INFO:     Shutting down"):]
    assert "Traceback" not in shutdown
    assert "Application shutdown complete." in shutdown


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
