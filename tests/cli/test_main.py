import os
import signal
import subprocess
import sys

import pytest

from velmorix.cli import main as launcher
from velmorix.cli.main import ROUTE_MAPPING, cli_main

from .conftest import FIXTURES, free_port, group_members, port_is_free, wait_for_port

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
    real_popen = subprocess.Popen

    def recording_popen(cmd, **options):
        # records the command line and runs a process that ends at once in its place
        seen.append(cmd)
        return real_popen([sys.executable, "-c", "pass"], **options)

    monkeypatch.setattr(launcher.subprocess, "Popen", recording_popen)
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


# `velmorix` with a command of its own, "record" (see the fixtures)
RECORDING_LAUNCHER = [sys.executable, os.path.join(FIXTURES, "recording_launcher.py")]
HOOKED_AT_FORK_LAUNCHER = [sys.executable, os.path.join(FIXTURES, "launcher_hooked_at_fork.py")]


def test_killing_the_launcher_kills_the_command(orphans, launch):
    # SIGKILL is also how subprocess.run(..., timeout=...) ends a launcher that runs too long.
    port = free_port()
    proc = launch("splitserve", "--port", port)  # from tmp_path, an empty directory
    proc.wait_for_port(port)
    commands = list(proc.seen)
    assert commands
    os.kill(proc.proc.pid, signal.SIGKILL)
    assert proc.wait() == -signal.SIGKILL
    # the command, adopted by this process once the launcher is gone, died with it
    assert [orphans.wait(pid) for pid in commands] == [-signal.SIGKILL] * len(commands)
    assert group_members(proc.proc.pid) == []
    assert port_is_free(port)


def test_a_command_whose_launcher_died_at_its_start_does_not_run(orphans, launch):
    proc = launch("kill-launcher", "record", command=HOOKED_AT_FORK_LAUNCHER)
    assert proc.wait() == -signal.SIGKILL
    commands = orphans.adopted()
    assert commands
    assert [orphans.wait(pid) for pid in commands] == [-signal.SIGKILL] * len(commands)
    assert "ready" not in proc.stdout.splitlines()


def test_an_interrupt_as_the_command_starts_stops_it(launch):
    proc = launch("interrupt-itself", "record", command=HOOKED_AT_FORK_LAUNCHER)
    assert proc.wait() == 256 - signal.SIGINT
    assert proc.stdout.splitlines() == ["Welcome to Velmorix!"]
    assert "Traceback" not in proc.stderr


def interrupt(proc, how):
    """A terminal's Ctrl-C signals the whole foreground group, the launcher and the command
    alike; an interrupt sent to the launcher's pid reaches the launcher alone."""
    if how == "sent to the launcher":
        os.kill(proc.proc.pid, signal.SIGINT)
    else:
        proc.type_ctrl_c(times=2 if how == "typed twice" else 1)


# Two interrupts typed at once reach the server as one or as two, as the kernel delivers
# them; two make it force its way out, skipping its orderly shutdown (and then the
# application's lifespan task is cancelled with a logged traceback). What the launcher
# adds is decided by the recording test below, whatever the timing.
@pytest.mark.parametrize("how, one_interrupt", [
    ("typed", True), ("typed twice", False), ("sent to the launcher", True),
])
def test_an_interrupt_in_a_terminal_stops_the_server(launch_in_terminal, how, one_interrupt):
    port = free_port()
    proc = launch_in_terminal("splitserve", "--port", port)
    proc.wait_for_port(port)
    interrupt(proc, how)
    assert proc.wait(timeout=30) == 0
    err = proc.stderr
    assert err.count("Shutting down") == 1, err
    assert "Finished server process" in err, err
    if one_interrupt:
        assert "Application shutdown complete." in err, err
        assert "Traceback" not in err, err
    assert port_is_free(port)
    assert group_members(proc.proc.pid) == []


@pytest.mark.parametrize(
    "how, received",
    [
        ("typed", ["SIGINT from terminal"]),
        ("typed twice", ["SIGINT from terminal"] * 2),
        ("sent to the launcher", ["SIGINT from launcher"]),
    ],
)
def test_the_command_gets_each_interrupt_once(launch_in_terminal, how, received):
    proc = launch_in_terminal("record", command=RECORDING_LAUNCHER)
    proc.wait_for_output("ready")
    launcher = proc.proc.pid
    # Held stopped, the launcher takes its interrupt only after the command has taken the
    # terminal's, so a copy passed on could never merge with that one; the SIGTERM queued
    # behind the interrupt ends the command after any such copy has arrived.
    os.kill(launcher, signal.SIGSTOP)
    try:
        if how == "sent to the launcher":
            interrupt(proc, how)
        else:
            for typed in range(len(received)):
                interrupt(proc, "typed")
                proc.wait_for_output("SIGINT from terminal", count=typed + 1)
        os.kill(launcher, signal.SIGTERM)
    finally:
        os.kill(launcher, signal.SIGCONT)
    assert proc.wait(timeout=30) == 0
    expected = [line.replace("launcher", f"pid {launcher}") for line in received]
    assert proc.stdout.splitlines() == [
        "Welcome to Velmorix!", "ready", *expected, f"SIGTERM from pid {launcher}"
    ]
    assert group_members(launcher) == []
