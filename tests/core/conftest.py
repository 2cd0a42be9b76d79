"""Live processes for the server-side tests: apps served on loopback ports, child
processes in their own process groups (killed at teardown), MCP sessions with children
over stdio, and checks that no child is left behind."""

import contextlib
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
import uvicorn
from fastmcp import Client
from fastmcp.client.transports import StdioTransport

import velmorix


@contextlib.contextmanager
def serving(app, *, port=0, timeout=20):
    """Serves an ASGI app with uvicorn (lifespan on) on a loopback port, a free one unless
    `port` is given."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", port))
    port = sock.getsockname()[1]
    server = uvicorn.Server(
        uvicorn.Config(app, lifespan="on", log_level="warning", timeout_graceful_shutdown=5)
    )
    thread = threading.Thread(target=server.run, kwargs={"sockets": [sock]}, daemon=True)
    thread.start()
    try:
        deadline = time.monotonic() + timeout
        while not server.started:
            if not thread.is_alive():
                raise RuntimeError("the application failed to start")
            if time.monotonic() > deadline:
                raise TimeoutError("the application did not start in time")
            time.sleep(0.02)
        yield f"http://127.0.0.1:{port}"
    finally:
        server.should_exit = True
        thread.join(timeout)
        sock.close()
        assert not thread.is_alive(), "the server thread did not stop"


@pytest.fixture
def serve():
    """serve(app) -> base URL; every app is stopped (lifespan left) at teardown."""
    with contextlib.ExitStack() as stack:
        yield lambda app: stack.enter_context(serving(app))


@pytest.fixture
def served():
    """`with served(app) as url:` for tests that look at what stopping the app does."""
    return serving


@pytest.fixture
def serve_mcp(serve):
    """serve_mcp(server) -> URL of the server's streamable HTTP endpoint."""
    return lambda server: serve(server.http_app(path="/mcp")) + "/mcp"


def process_alive(pid):
    """True while `pid` runs (a zombie waiting to be reaped counts as ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except FileNotFoundError:
        return False
    return state not in ("Z", "X")


def children_running(fragment):
    """Pids of this process's running children whose command line contains `fragment`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/status") as f:
                ppid = next(int(line.split()[1]) for line in f if line.startswith("PPid:"))
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode(errors="replace")
        except (FileNotFoundError, ProcessLookupError, StopIteration):
            continue
        if ppid == os.getpid() and fragment in cmdline and process_alive(int(entry)):
            found.append(int(entry))
    return found


def wait_until_gone(pid, timeout=15):
    deadline = time.monotonic() + timeout
    while process_alive(pid):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


@pytest.fixture
def reap():
    """reap(pid): the process is killed at teardown if a test leaves it running."""
    pids = []
    yield pids.append
    for pid in pids:
        if process_alive(pid):
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, 9)


@pytest.fixture
def wait_gone():
    return wait_until_gone


@pytest.fixture
def children():
    return children_running


@pytest.fixture
def python3_is_this_interpreter(monkeypatch):
    """Puts the running interpreter's directory first on PATH, as an activated venv does,
    so that "python3" children can import fastmcp."""
    bindir = os.path.dirname(sys.executable)
    assert os.path.exists(os.path.join(bindir, "python3"))
    monkeypatch.setenv("PATH", bindir + os.pathsep + os.environ.get("PATH", ""))

PACKAGE_PARENT = os.path.dirname(os.path.dirname(velmorix.__file__))
FIXTURES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def closed_url():
    """An MCP URL on a loopback port that nothing listens on; the port stays bound (without
    listening) for the test's length, so nothing else is given it meanwhile."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        yield f"http://127.0.0.1:{sock.getsockname()[1]}/mcp"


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


@pytest.fixture
def no_children_left():
    """Checks, after the test, that no child running a module of the package remains."""
    yield
    deadline = time.monotonic() + 10
    while (left := children_running("velmorix.")) and time.monotonic() < deadline:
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
