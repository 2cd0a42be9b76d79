import os
import signal
import sys

import pytest

from velmorix.cli import main as launcher
from velmorix.cli.main import ROUTE_MAPPING, cli_main

from .conftest import free_port, port_is_free, wait_for_port

COMMANDS = ["serve", "openapi2mcp", "splitserve", "mcp2mcp", "toolmanager", "run"]
LISTING = "Available commands:\n" + "".join(f"  {c}\n" for c in COMMANDS)


def test_route_mapping():
    assert list(ROUTE_MAPPING) == COMMANDS
    assert ROUTE_MAPPING["run"] == "velmorix.cli.split_define_mcp_serve"
    assert ROUTE_MAPPING["serve"] == "velmorix.cli.proxy_mcp_composition_serve"
    assert launcher.__annotations__["ROUTE_MAPPING"] == dict[str, str] or str(
        launcher.__annotations__["ROUTE_MAPPING"]) == "typing.Dict[str, str]"
    assert cli_main.__doc__ is None


@pytest.mark.parametrize(
    "argv, mapping, expected",
    [
        (["velmorix"], None, "Usage: velmorix <command> [<args>]\n" + LISTING),
        (["velmorix"], {}, "Usage: velmorix <command> [<args>]\n" + LISTING),
        (["velmorix", "split_serve"], None, "Unknown command: split-serve\n" + LISTING),
        (["velmorix", "RUN"], None, "Unknown command: RUN\n" + LISTING),
        (["velmorix", "--help"], None, "Unknown command: --help\n" + LISTING),
        (["velmorix"], {"only-mine": "x"}, "Usage: velmorix <command> [<args>]\nAvailable commands:\n  only-mine\n"),
        (["velmorix", "serve"], {"only-mine": "x"}, "Unknown command: serve\nAvailable commands:\n  only-mine\n"),
        (["velmorix", "a-b"], {"a_b": "x"}, "Unknown command: a-b\nAvailable commands:\n  a_b\n"),
    ],
)
def test_launcher_refusals(monkeypatch, capsys, argv, mapping, expected):
    monkeypatch.setattr(sys, "argv", argv)
    with pytest.raises(SystemExit) as exit_info:
        cli_main(mapping)
    assert exit_info.value.code == 1
    assert capsys.readouterr().out == "Welcome to Velmorix!\n" + expected


def test_child_command_line(monkeypatch, capsys):
    seen = []

    class FakeProcess:
        def __init__(self, cmd):
            seen.append(cmd)

        def wait(self):
            return 0

        def poll(self):
            return 0

    monkeypatch.setattr(launcher.subprocess, "Popen", FakeProcess)
    monkeypatch.setattr(sys, "argv", ["velmorix", "run", "tools.py", "--port", "9000"])
    assert cli_main() is None
    assert seen == [[sys.executable, "-P", "-m", "velmorix.cli.split_define_mcp_serve", "tools.py", "--port", "9000"]]
    # a word with underscores matches a key with hyphens
    monkeypatch.setattr(sys, "argv", ["velmorix", "my_cmd", "x"])
    cli_main({"my-cmd": "velmorix.cli.split_define_mcp_serve"})
    assert seen[-1][-1] == "x"


def test_help_of_a_command_ends_with_zero(launch):
    run = launch("run", "--help")
    assert run.wait() == 0
    out = run.stdout
    assert out.startswith("Welcome to Velmorix!\n")
    assert "Path to the tools definition script" in out
    assert "usage: split_define_mcp_serve.py" in out
    assert run.stderr == ""


@pytest.mark.parametrize("args", [(), ("nope",)])
def test_no_command_and_unknown_command_statuses(launch, args):
    proc = launch(*args)
    assert proc.wait() == 1
    assert proc.stderr == ""


def test_child_status_is_passed_on(launch):
    bad = launch("run", "tools.py", "--port", "not-a-number")
    assert bad.wait() == 2
    assert bad.stdout == "Welcome to Velmorix!\n"
    assert "invalid int value" in bad.stderr


@pytest.mark.parametrize("stop_signal", [signal.SIGTERM, signal.SIGINT])
def test_stopping_the_launcher_stops_the_command(launch, tmp_path, stop_signal):
    (tmp_path / "tools.yaml").write_text("server:\n  name: t\n")
    (tmp_path / "tools.py").write_text("@mcp.tool\ndef ping() -> str:\n    return 'pong'\n")
    port = free_port()
    proc = launch("run", "tools.py", "--host", "127.0.0.1", "--port", port)
    assert wait_for_port(port, proc.proc), proc.stderr
    os.kill(proc.proc.pid, stop_signal)  # the launcher alone, not its group
    proc.wait(timeout=30)
    assert port_is_free(port)


def test_ctrl_c_at_the_terminal_stops_the_command_cleanly(launch_in_terminal):
    # The terminal signals the launcher and the command alike; the command must see one
    # interrupt, not a second one from the launcher that would make it skip its shutdown.
    port = free_port()
    proc = launch_in_terminal("splitserve", "--port", port)
    proc.wait_for_port(port)
    proc.type_ctrl_c()
    assert proc.wait(timeout=30) == 0
    assert "Application shutdown complete." in proc.stderr
    assert port_is_free(port)
