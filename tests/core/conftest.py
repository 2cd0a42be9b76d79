"""Live processes for the tests of the servers: loopback ports, child processes in their
own process groups (killed at teardown), and MCP sessions with children over stdio."""

import json
import os
import queue
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest
from fastmcp import Client
from fastmcp.client.transports import StdioTransport

import velmorix

PACKAGE_PARENT = os.path.dirname(os.path.dirname(velmorix.__file__))
FIXTURES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def child_env():
    """The environment of a child that must import the package under test."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (PACKAGE_PARENT, env.get("PYTHONPATH")) if p)
    return env


class Spawner:
    """Starts children in new sessions and kills their whole process groups on close."""

    def __init__(self, log_dir):
        self.log_dir = log_dir
        self.procs = []

    def start(self, args, *, port=None, timeout=60):
        log_path = os.path.join(self.log_dir, f"child-{len(self.procs)}.log")
        log = open(log_path, "wb")
        proc = subprocess.Popen(
            args,
            env=child_env(),
            stdin=subprocess.DEVNULL,
            stdout=log,
            stderr=subprocess.STDOUT,
            start_new_session=True,
        )
        log.close()
        proc.log_path = log_path
        self.procs.append(proc)
        if port is not None:
            self.wait_for_port(proc, port, timeout)
        return proc

    @staticmethod
    def log_of(proc):
        with open(proc.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def wait_for_port(self, proc, port, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if proc.poll() is not None:
                pytest.fail(f"child ended with {proc.returncode}:\n{self.log_of(proc)}")
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                    return
            except OSError:
                time.sleep(0.1)
        pytest.fail(f"port {port} not open after {timeout}s:\n{self.log_of(proc)}")

    def close(self):
        for proc in self.procs:
            if proc.poll() is None:
                try:
                    os.killpg(proc.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait(10)
            # a grandchild may outlive its parent in the group
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


@pytest.fixture(scope="session")
def get_free_port():
    return free_port


@pytest.fixture
def spawn(tmp_path):
    spawner = Spawner(str(tmp_path))
    yield spawner
    spawner.close()


@pytest.fixture(scope="module")
def spawn_module(tmp_path_factory):
    spawner = Spawner(str(tmp_path_factory.mktemp("children")))
    yield spawner
    spawner.close()


def _children_of_this_process(marker):
    found = []
    me = str(os.getpid())
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        fields = stat.rsplit(")", 1)[1].split()
        # fields[0] is the state, fields[1] the parent's id; zombies are already gone for us
        if fields[1] == me and fields[0] != "Z" and marker in cmdline:
            found.append((int(entry), cmdline))
    return found


@pytest.fixture
def no_children_left():
    """Checks, after the test, that no child running a module of the package remains."""
    yield
    deadline = time.monotonic() + 10
    while (left := _children_of_this_process("velmorix.")) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert left == []


@pytest.fixture
def stdio_client(no_children_left):
    """A client of `python -m <module> <args>` over the child's standard streams; the
    child must be gone once the test is over."""

    def make(module, *args):
        transport = StdioTransport(
            command=sys.executable,
            args=["-m", module, *args],
            env=child_env(),
            keep_alive=False,
        )
        return Client(transport, timeout=60)

    return make


@pytest.fixture
def run_module(no_children_left):
    """Runs `python -m <module> <args>` to its end, with nothing on its standard input."""

    def run(module, *args, timeout=120):
        return subprocess.run(
            [sys.executable, "-m", module, *args],
            env=child_env(),
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            timeout=timeout,
        )

    return run


INITIALIZE = {
    "jsonrpc": "2.0",
    "id": 1,
    "method": "initialize",
    "params": {
        "protocolVersion": "2025-06-18",
        "capabilities": {},
        "clientInfo": {"name": "raw-test-client", "version": "0"},
    },
}


@pytest.fixture
def raw_stdio_session(tmp_path):
    """Speaks JSON-RPC to `python -m <module>` by hand and returns everything that the
    child wrote to standard output, line by line, with its status and its stderr."""
    procs = []

    def run(module, *args, requests, timeout=60):
        err_path = tmp_path / f"stderr-{len(procs)}.log"
        with open(err_path, "wb") as err:
            proc = subprocess.Popen(
                [sys.executable, "-m", module, *args],
                env=child_env(),
                stdin=subprocess.PIPE,
                stdout=subprocess.PIPE,
                stderr=err,
                start_new_session=True,
            )
        procs.append(proc)
        lines = queue.Queue()
        reader = threading.Thread(target=lambda: [lines.put(l) for l in proc.stdout], daemon=True)
        reader.start()

        def send(message):
            proc.stdin.write(json.dumps(message).encode() + b"\n")
            proc.stdin.flush()

        seen = []

        def read_until(message_id):
            deadline = time.monotonic() + timeout
            while True:
                line = lines.get(timeout=max(0.1, deadline - time.monotonic()))
                seen.append(line)
                try:
                    if json.loads(line).get("id") == message_id:
                        return
                except ValueError:
                    pass

        send(INITIALIZE)
        read_until(1)
        send({"jsonrpc": "2.0", "method": "notifications/initialized"})
        for message in requests:
            send(message)
            read_until(message["id"])
        proc.stdin.close()
        rc = proc.wait(timeout)
        reader.join(timeout)
        while not lines.empty():
            seen.append(lines.get())
        return rc, seen, err_path.read_text(errors="replace")

    yield run
    for proc in procs:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(10)
