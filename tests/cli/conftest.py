import os
import signal
import socket
import subprocess
import sys
import time

import pytest


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_is_free(port):
    with socket.socket() as s:
        try:
            s.bind(("0.0.0.0", port))
        except OSError:
            return False
        return True


def wait_for_port(port, proc, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        with socket.socket() as s:
            s.settimeout(0.2)
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return True
        time.sleep(0.1)
    return False


def velmorix_command():
    """The installed console script, or the launcher called the same way without it."""
    script = os.path.join(os.path.dirname(sys.executable), "velmorix")
    if os.path.exists(script):
        return [script]
    return [sys.executable, "-P", "-c", "import sys; from velmorix.cli.main import cli_main; sys.exit(cli_main())"]


class Launched:
    def __init__(self, proc, out_path, err_path):
        self.proc = proc
        self.out_path = out_path
        self.err_path = err_path

    @property
    def stdout(self):
        with open(self.out_path, encoding="utf-8") as f:
            return f.read()

    @property
    def stderr(self):
        with open(self.err_path, encoding="utf-8") as f:
            return f.read()

    def wait(self, timeout=60):
        return self.proc.wait(timeout=timeout)

    def stop_group(self, sig=signal.SIGTERM):
        try:
            os.killpg(self.proc.pid, sig)
        except ProcessLookupError:
            pass


@pytest.fixture
def launch(tmp_path):
    """Starts `velmorix <args>` in a new process group with output to files; the whole
    group is stopped at the end of the test."""
    started = []

    def start(*args, cwd=None, env=None):
        n = len(started)
        out_path = tmp_path / f"out{n}.txt"
        err_path = tmp_path / f"err{n}.txt"
        full_env = dict(os.environ)
        full_env.update(env or {})
        with open(out_path, "w") as out, open(err_path, "w") as err:
            proc = subprocess.Popen(
                velmorix_command() + [str(a) for a in args],
                cwd=cwd or tmp_path,
                env=full_env,
                stdin=subprocess.DEVNULL,
                stdout=out,
                stderr=err,
                start_new_session=True,
            )
        launched = Launched(proc, out_path, err_path)
        started.append(launched)
        return launched

    yield start
    for launched in started:
        if launched.proc.poll() is None:
            launched.stop_group(signal.SIGTERM)
            try:
                launched.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        launched.stop_group(signal.SIGKILL)
        launched.proc.wait(timeout=10)
