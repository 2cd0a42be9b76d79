import os
import signal
import socket
import subprocess
import sys
import time
import uuid

import httpx
import pytest

FIXTURES = os.path.join(os.path.dirname(__file__), "..", "..", "..", "fixtures")


class Server:
    """A fixture script serving on a loopback socket handed to it, in a process group of its own."""

    def __init__(self, script, *args):
        sock = socket.socket()
        sock.bind(("127.0.0.1", 0))
        sock.listen(128)
        self.port = sock.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self.log = open(os.devnull, "w")
        self.process = subprocess.Popen(
            [sys.executable, os.path.join(FIXTURES, script), str(sock.fileno()), *args],
            pass_fds=(sock.fileno(),),
            stdout=self.log,
            stderr=self.log,
            start_new_session=True,
        )
        sock.close()

    def wait_ready(self, path="/count/ready", timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            try:
                httpx.get(self.url + path, timeout=2, trust_env=False)
                return self
            except httpx.HTTPError:
                if time.monotonic() > deadline or self.process.poll() is not None:
                    self.stop()
                    raise RuntimeError(f"{self.url} did not come up")
                time.sleep(0.05)

    def stop(self):
        try:
            os.killpg(self.process.pid, signal.SIGTERM)
            self.process.wait(timeout=10)
        except ProcessLookupError:
            pass
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait(timeout=10)
        self.log.close()


@pytest.fixture(scope="session")
def recorder():
    """Base URL of the recording service (tests/fixtures/http_recorder.py)."""
    server = Server("http_recorder.py").wait_ready()
    yield server.url
    server.stop()


@pytest.fixture(scope="session")
def other_recorder():
    """A second recording service: another origin, on another port."""
    server = Server("http_recorder.py").wait_ready()
    yield server.url
    server.stop()


@pytest.fixture(scope="session")
def body_reader():
    """Base URL of a FastAPI service that parses bodies (tests/fixtures/body_reader.py)."""
    server = Server("body_reader.py").wait_ready("/")
    yield server.url
    server.stop()


@pytest.fixture(scope="session")
def proxy_a():
    server = Server("forward_proxy.py", "A")
    yield server.url
    server.stop()


@pytest.fixture(scope="session")
def proxy_b():
    server = Server("forward_proxy.py", "B")
    yield server.url
    server.stop()


@pytest.fixture
def closed_port():
    """A loopback port nobody listens on. The socket stays bound (without listening) for the
    test's length, so connections to it are refused and no other fixture is given the port."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        yield sock.getsockname()[1]


@pytest.fixture
def unanswered_port():
    """A loopback port whose listener never accepts and whose queue is full: the kernel
    drops further connection requests, so a client's connect times out."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    port = listener.getsockname()[1]
    fillers = [socket.socket(), socket.socket()]
    try:
        fillers[0].settimeout(5)
        fillers[0].connect(("127.0.0.1", port))
        # a spare, in case the queue holds one more than it was asked to
        fillers[1].setblocking(False)
        fillers[1].connect_ex(("127.0.0.1", port))
        yield port
    finally:
        for filler in fillers:
            filler.close()
        listener.close()


@pytest.fixture
def key():
    return uuid.uuid4().hex


@pytest.fixture
def sleeps(monkeypatch):
    """Records the waits between attempts instead of waiting."""
    waits = []
    monkeypatch.setattr(time, "sleep", waits.append)
    return waits

