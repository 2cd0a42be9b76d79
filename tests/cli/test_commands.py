"""What the six commands share when started through the `velmorix` launcher."""

import contextlib
import socket

import pytest

from .conftest import default_port, free_port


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
