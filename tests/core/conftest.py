"""Loopback servers and child-process checks for the server-side tests."""

import contextlib
import os
import socket
import sys
import threading
import time

import pytest
import uvicorn


@contextlib.contextmanager
def serving(app, *, timeout=20):
    """Serves an ASGI app with uvicorn (lifespan on) on a free loopback port."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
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
