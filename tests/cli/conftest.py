import asyncio
import ctypes
import os
import resource
import signal
import socket
import subprocess
import sys
import time

import pytest
from fastmcp import Client

FIXTURES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures")


# A stopped server re-raises the stop signal once it has shut down (uvicorn does), so the
# command ends by SIGTERM and the launcher exits with that negative return code, which the
# host turns into a status modulo 256.
STOPPED_BY_SIGTERM = 256 - signal.SIGTERM


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_is_free(port):
    """True when a server could listen on `port` now (as uvicorn does, with SO_REUSEADDR,
    so connections still in TIME_WAIT do not count, but a listening socket does)."""
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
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


def process_state(pid):
    """(state, parent pid, process group) of `pid`, or None once it is gone (reaped)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except (FileNotFoundError, ProcessLookupError):
        return None
    return fields[0], int(fields[1]), int(fields[2])


def process_table():
    """{pid: (state, parent pid, process group)} of every process, defunct ones included."""
    table = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit() and (state := process_state(entry)) is not None:
            table[int(entry)] = state
    return table


def descendants(pid):
    """Pids of every running process below `pid`."""
    children = {}
    for child, (state, parent, _) in process_table().items():
        if state not in ("Z", "X"):
            children.setdefault(parent, []).append(child)
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def running(pids):
    return [pid for pid in pids if (state := process_state(pid)) and state[0] not in ("Z", "X")]


def group_members(pgid):
    """Pids of the processes of group `pgid` that are not reaped yet, defunct ones included."""
    return [pid for pid, (_, _, group) in process_table().items() if group == pgid]


def kill_all(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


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
        self.seen = {}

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

    def wait_for_port(self, port, timeout=60):
        assert wait_for_port(port, self.proc, timeout), (
            f"no server on port {port}; status {self.proc.poll()}\n{self.stdout}\n{self.stderr}"
        )
        self.note_descendants()

    def note_descendants(self):
        """Remembers the processes started so far below the launcher (the command and
        the command's own children) with their command lines, so that stopping can check
        they all ended."""
        for pid in descendants(self.proc.pid):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    self.seen[pid] = f.read().replace(b"\0", b" ").decode(errors="replace")
            except (FileNotFoundError, ProcessLookupError):
                pass

    def stop_group(self, sig=signal.SIGTERM):
        try:
            os.killpg(self.proc.pid, sig)
        except ProcessLookupError:
            pass

    def stop(self, timeout=30):
        """Stops the launcher alone, as a user's Ctrl-C or a service manager would, and
        returns its status once the launcher and everything below it have ended."""
        self.note_descendants()
        self.proc.send_signal(signal.SIGTERM)
        status = self.proc.wait(timeout=timeout)
        deadline = time.monotonic() + timeout
        while running(self.seen) and time.monotonic() < deadline:
            time.sleep(0.05)
        left = running(self.seen)
        kill_all(left)
        assert left == [], f"processes left after the launcher ended: {left}"
        return status


def limit_open_files(limit):
    """`limit` is the soft and hard limit, or a (soft, hard) pair."""
    soft, hard = limit if isinstance(limit, tuple) else (limit, limit)

    def apply():
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))

    return apply


@pytest.fixture
def launch(tmp_path, tmp_path_factory):
    """Starts `velmorix <args>` in a new process group with output to files (kept out of
    the working directory, which is `tmp_path` unless `cwd` is given); the whole group,
    and anything started below it, is stopped at the end of the test."""
    started = []
    logs = tmp_path_factory.mktemp("launch-logs")

    def start(*args, cwd=None, env=None, command=None, open_files=None):
        """`command` (an argument vector) runs in place of `velmorix`; `open_files` is the
        limit of open files of the launcher and so of everything it starts."""
        n = len(started)
        out_path = logs / f"out{n}.txt"
        err_path = logs / f"err{n}.txt"
        full_env = dict(os.environ)
        full_env.update(env or {})
        with open(out_path, "w") as out, open(err_path, "w") as err:
            proc = subprocess.Popen(
                (command or velmorix_command()) + [str(a) for a in args],
                cwd=cwd or tmp_path,
                env=full_env,
                stdin=subprocess.DEVNULL,
                stdout=out,
                stderr=err,
                start_new_session=True,
                preexec_fn=None if open_files is None else limit_open_files(open_files),
            )
        launched = Launched(proc, out_path, err_path)
        started.append(launched)
        return launched

    yield start
    for launched in started:
        if launched.proc.poll() is None:
            launched.note_descendants()
            launched.stop_group(signal.SIGTERM)
            try:
                launched.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        launched.stop_group(signal.SIGKILL)
        launched.proc.wait(timeout=10)
        kill_all(running(launched.seen))


PR_SET_CHILD_SUBREAPER = 36


class Orphans:
    """Processes adopted by the test process after their parent died."""

    def __init__(self):
        self.before = self.children()

    def wait(self, pid, timeout=30):
        """Waits for the adopted process `pid` to end and reaps it; its status as Popen
        gives it (negative for a signal)."""
        deadline = time.monotonic() + timeout
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                return os.waitstatus_to_exitcode(status)
            assert time.monotonic() < deadline, f"process {pid} still runs without its parent"
            time.sleep(0.05)

    @staticmethod
    def children():
        return {pid for pid, (_, parent, _) in process_table().items() if parent == os.getpid()}

    def adopted(self):
        return self.children() - self.before


@pytest.fixture
def orphans():
    """Makes the test process the reaper of the orphans below it, so that a test sees
    how a process whose parent was killed ends, whatever PID 1 does with orphans. Request
    it before `launch`, so that it ends last: then every process adopted meanwhile and
    still there (a test that failed halfway) is killed and reaped here."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        pytest.fail(f"cannot become a reaper of orphans: {os.strerror(ctypes.get_errno())}")
    found = Orphans()
    yield found
    libc.prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0)
    for pid in found.adopted():
        try:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        except (ProcessLookupError, ChildProcessError):
            pass


def default_port(port):
    """`port` when nothing listens on it here. On a developer's machine another program may
    hold it, and the test is skipped; under CI (CI=true) the machine is the suite's own, so
    a busy default port fails the test rather than hide it."""
    if port_is_free(port):
        return port
    message = f"default port {port} is in use on this machine, so the command cannot serve on it"
    if os.environ.get("CI", "").lower() == "true":
        pytest.fail(f"{message} (CI=true: stop what holds it, or run the suite in a network "
                    "namespace of its own)", pytrace=False)
    pytest.skip(message)


class Helpers:
    """Real servers the commands talk to, each a process of its own in its own group."""

    def __init__(self, log_dir):
        self.log_dir = log_dir
        self.procs = []

    def start(self, script, *args, port):
        log_path = self.log_dir / f"helper{len(self.procs)}.log"
        with open(log_path, "w") as log:
            proc = subprocess.Popen(
                [sys.executable, os.path.join(FIXTURES, script), *map(str, args)],
                stdin=subprocess.DEVNULL,
                stdout=log,
                stderr=subprocess.STDOUT,
                start_new_session=True,
            )
        self.procs.append(proc)
        if not wait_for_port(port, proc):
            pytest.fail(f"{script} did not serve on port {port}:\n{log_path.read_text()}")
        return proc

    def remote_mcp(self, label, port=None):
        """A remote fastmcp server offering `<label>_echo`; its MCP URL."""
        port = port or free_port()
        self.start("echo_mcp_server.py", label, port, port=port)
        return f"http://127.0.0.1:{port}/mcp"

    def napping_mcp(self, mark, port=None):
        """A remote fastmcp server whose tool `nap` sleeps for the seconds it is given
        (for ever when they are negative), marking each call in the file `mark` as it
        arrives; its MCP URL."""
        port = port or free_port()
        self.start("napping_mcp_server.py", port, mark, port=port)
        return f"http://127.0.0.1:{port}/mcp"

    def inventory_service(self, port=None):
        """A FastAPI service with an OpenAPI document; its base URL and process."""
        port = port or free_port()
        proc = self.start("inventory_service.py", port, port=port)
        return f"http://127.0.0.1:{port}", proc

    def holding_service(self, mark, port=None):
        """A service whose calls never finish (an OpenAPI operation and an MCP tool, both
        named `hold`); each call appends a line to the file `mark` as it arrives. Its base
        URL; its MCP endpoint is that URL + "/mcp"."""
        port = port or free_port()
        self.start("holding_service.py", port, mark, port=port)
        return f"http://127.0.0.1:{port}"

    def close(self):
        for proc in self.procs:
            try:
                os.killpg(proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait(timeout=10)


@pytest.fixture
def helpers(tmp_path_factory):
    started = Helpers(tmp_path_factory.mktemp("helper-logs"))
    yield started
    started.close()


def use(url, job, timeout=60):
    """Runs `await job(client)` with a client of the MCP endpoint at `url`."""

    async def session():
        async with Client(url, timeout=timeout) as client:
            return await job(client)

    return asyncio.run(asyncio.wait_for(session(), timeout * 2))


class InTerminal(Launched):
    """A launcher that runs in the foreground of a terminal of its own (a pseudo-terminal
    as standard input), so that typing Ctrl-C signals its whole process group the way a
    shell's terminal does."""

    def __init__(self, proc, out_path, err_path, master_fd):
        super().__init__(proc, out_path, err_path)
        self.master_fd = master_fd

    def type_ctrl_c(self, times=1):
        os.write(self.master_fd, b"\x03" * times)

    def wait_for_output(self, line, count=1, timeout=60):
        """Waits until standard output holds `line` (a whole line) `count` times."""
        deadline = time.monotonic() + timeout
        while self.stdout.splitlines().count(line) < count:
            assert self.proc.poll() is None and time.monotonic() < deadline, (
                f"{line!r} not printed {count} time(s); status {self.proc.poll()}\n"
                f"{self.stdout}\n{self.stderr}"
            )
            time.sleep(0.05)
        self.note_descendants()


class ForkedProcess:
    """The part of Popen's interface the tests use, for a child made by forkpty."""

    def __init__(self, pid):
        self.pid = pid
        self.returncode = None

    def poll(self):
        if self.returncode is None:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.returncode = os.waitstatus_to_exitcode(status)
        return self.returncode

    def wait(self, timeout=None):
        deadline = None if timeout is None else time.monotonic() + timeout
        while self.poll() is None:
            if deadline is not None and time.monotonic() > deadline:
                raise subprocess.TimeoutExpired(str(self.pid), timeout)
            time.sleep(0.05)
        return self.returncode

    def send_signal(self, sig):
        if self.poll() is None:
            os.kill(self.pid, sig)


@pytest.fixture
def launch_in_terminal(tmp_path, tmp_path_factory):
    started = []
    logs = tmp_path_factory.mktemp("terminal-logs")

    def start(*args, command=None):
        """Runs `velmorix <args>`, or `command` in its place (an argument vector)."""
        out_path = logs / f"out{len(started)}.txt"
        err_path = logs / f"err{len(started)}.txt"
        argv = (command or velmorix_command()) + [str(a) for a in args]
        env = dict(os.environ)
        out_fd = os.open(out_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        err_fd = os.open(err_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        pid, master_fd = os.forkpty()
        if pid == 0:  # the child only rewires its output and becomes the launcher
            try:
                os.chdir(tmp_path)
                os.dup2(out_fd, 1)
                os.dup2(err_fd, 2)
                os.execve(argv[0], argv, env)
            finally:
                os._exit(127)
        os.close(out_fd)
        os.close(err_fd)
        launched = InTerminal(ForkedProcess(pid), out_path, err_path, master_fd)
        started.append(launched)
        return launched

    yield start
    for launched in started:
        if launched.proc.poll() is None:
            launched.note_descendants()
            launched.stop_group(signal.SIGKILL)
            launched.proc.wait(timeout=10)
        kill_all(running(launched.seen))
        os.close(launched.master_fd)
