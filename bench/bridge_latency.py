"""Times one small tool call made directly to a remote MCP server and through each bridge
of the package, in one run, and prints the figures side by side with their ratios.

Started on free loopback ports, each in a process group of its own:
  direct         a fastmcp server with one tool, `echo` (fixtures/echo_remote.py)
  mcp2mcp        `velmorix mcp2mcp --target-url <remote>`
  splitserve     `velmorix splitserve`, the remote mounted through its manager endpoint,
                 called on its task endpoint
  serve          `velmorix serve`, the remote mounted through its control tool
  fastmcp proxy  `FastMCP.as_proxy(<remote>)` served the same way (fixtures/fastmcp_proxy.py)
and, for `serve`, its child called directly: an in-process stdio client of
`python -m velmorix.core.composition.mcp_composition` with the remote mounted.

First every target gets one open client session and N calls, interleaved round-robin so
that drifts of the machine hit all targets alike: median and p99 per target, and each
median's ratio to the direct call. Then each target in turn serves 20 concurrent clients
for a few seconds (two rounds, alternating): calls per second, and the ratio to fastmcp's
proxy. Machines here are noisy: read the ratios, not the milliseconds.

    python bench/bridge_latency.py [--calls N] [--clients C] [--seconds S] [--rounds R]
                                   [--py-spy PATH [--profile-dir DIR]]

The `velmorix` console script next to the running interpreter is the one measured. With
--py-spy, each bridge's processes are sampled by that py-spy during their first concurrent
round; the raw stacks land in DIR and the busiest functions are printed.
"""

import argparse
import asyncio
import collections
import contextlib
import ctypes
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import warnings


def quiet(*args, **kwargs):
    pass


# the libraries' deprecation notices (some forced to "always") would bury the figures
warnings.showwarning = quiet

from fastmcp import Client  # noqa: E402
from fastmcp.client.transports import StdioTransport  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "fixtures")
TOOL = "echo"
MOUNT_NAME = "remote"
PR_SET_CHILD_SUBREAPER = 36


class StartError(RuntimeError):
    pass


def free_ports(n):
    # the commands listen on every interface, so the ports must be free on all of them;
    # all are held open until the last is chosen, so that none is handed out twice
    with contextlib.ExitStack() as stack:
        sockets = [stack.enter_context(socket.socket()) for _ in range(n)]
        for s in sockets:
            s.bind(("0.0.0.0", 0))
        return [s.getsockname()[1] for s in sockets]


def proc_stat(pid):
    """(state, parent pid) of a process, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except (FileNotFoundError, ProcessLookupError):
        return None
    return fields[0], int(fields[1])


def descendants(pid):
    """Pids of every live (not zombie) process below `pid`."""
    children = collections.defaultdict(list)
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            stat = proc_stat(entry)
            if stat and stat[0] not in ("Z", "X"):
                children[stat[1]].append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def become_subreaper():
    """Orphans of the processes started here (a bridge's stdio child whose bridge ended
    first) come back to this process instead of init, so that they can be stopped and
    reaped here too."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    except (OSError, AttributeError):
        pass


class Processes:
    """Every process this run starts, each in its own process group with its output in a
    log file; `stop_all` ends and reaps them all, and anything they started."""

    def __init__(self, log_dir):
        self.log_dir = log_dir
        self.started = []  # (name, Popen, log path)

    def start(self, name, argv):
        log_path = os.path.join(self.log_dir, f"{len(self.started)}-{name.replace(' ', '_')}.log")
        with open(log_path, "w") as log:
            try:
                proc = subprocess.Popen(argv, cwd=self.log_dir, stdin=subprocess.DEVNULL,
                                        stdout=log, stderr=subprocess.STDOUT,
                                        start_new_session=True)
            except OSError as e:
                raise StartError(f"{name}: cannot start {argv[0]}: {e}") from None
        self.started.append((name, proc, log_path))
        return proc

    def log_tail(self, proc):
        return next((tail(path) for _, p, path in self.started if p is proc), "")

    def failure(self, name, proc, why):
        status = proc.poll()
        state = "still running" if status is None else f"exited with status {status}"
        return StartError(f"{name} {why} ({state}); its output ends with:\n{self.log_tail(proc)}")

    async def wait_for_port(self, name, proc, port, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if proc.poll() is not None:
                raise self.failure(name, proc, f"ended before listening on port {port}")
            try:
                _, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), 1)
            except (OSError, asyncio.TimeoutError):
                await asyncio.sleep(0.1)
                continue
            writer.close()
            with contextlib.suppress(OSError):
                await writer.wait_closed()
            return
        raise self.failure(name, proc, f"did not listen on port {port} within {timeout:g} s")

    def stop_all(self, grace=10):
        for _, proc, _ in self.started:
            if proc.poll() is None:
                with contextlib.suppress(ProcessLookupError, PermissionError):
                    os.killpg(proc.pid, signal.SIGTERM)
        deadline = time.monotonic() + grace
        for _, proc, _ in self.started:
            with contextlib.suppress(subprocess.TimeoutExpired):
                proc.wait(timeout=max(0.1, deadline - time.monotonic()))
        for _, proc, _ in self.started:
            # only while its leader lives is a group surely still the one started here
            if proc.poll() is None:
                with contextlib.suppress(ProcessLookupError, PermissionError):
                    os.killpg(proc.pid, signal.SIGKILL)
        # whatever is left below this process: members of groups whose leader ended, and
        # stdio children, which live in sessions of their own
        for pid in descendants(os.getpid()):
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
        for _, proc, _ in self.started:
            with contextlib.suppress(subprocess.TimeoutExpired):
                proc.wait(timeout=5)
        reap_children()


def tail(path, lines=25):
    with open(path, errors="replace") as f:
        return "".join(f.readlines()[-lines:])


def reap_children(timeout=5):
    deadline = time.monotonic() + timeout
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            if time.monotonic() > deadline:
                return
            time.sleep(0.05)


class Target:
    """A place to call `echo`: `connect()` opens one ready client session on it."""

    def __init__(self, name, url=None, proc=None, mount_url=None, transport=None,
                 child_of=None, log_path=None):
        self.name = name
        self.url = url
        self.proc = proc  # the process serving it, when this run started one
        self.mount_url = mount_url  # mounted through the control tool when not yet there
        self.transport = transport
        self.child_of = child_of
        self.log_path = log_path  # the output of a process the client itself starts

    @contextlib.asynccontextmanager
    async def connect(self, timeout):
        async with Client(self.transport or self.url, timeout=timeout) as client:
            if self.mount_url:
                # the mount may be there already, when the bridge shares its child
                tools = await asyncio.wait_for(client.list_tools(), timeout)
                if TOOL not in {t.name for t in tools}:
                    await asyncio.wait_for(client.call_tool(
                        "add_mcp_server", {"url": self.mount_url, "name": MOUNT_NAME}), timeout)
            yield client


async def call_echo(client, text, timeout):
    result = await asyncio.wait_for(client.call_tool(TOOL, {"text": text}), timeout)
    if result.data != text:
        raise RuntimeError(f"{TOOL} answered {result.data!r} to {text!r}")


async def until_ready(target, timeout, call_timeout):
    """Keeps trying a whole session with one call until it works."""
    async def attempt():
        async with target.connect(call_timeout) as client:
            await call_echo(client, "ready?", call_timeout)

    deadline = time.monotonic() + timeout
    last = None
    while True:
        if target.proc is not None and target.proc.poll() is not None:
            raise StartError(f"{target.name} ended with status {target.proc.poll()}")
        try:
            await asyncio.wait_for(attempt(), max(1.0, deadline - time.monotonic()))
            return
        except Exception as e:  # noqa: BLE001 - any failure means "not yet"
            # the attempt cut short by the deadline says less than the one before it
            if last is None or not isinstance(e, asyncio.TimeoutError):
                last = e
            if time.monotonic() > deadline:
                output = (f"; its output ends with:\n{tail(target.log_path)}"
                          if target.log_path else "")
                raise StartError(f"{target.name} never answered a call within {timeout:g} s: "
                                 f"{type(last).__name__}: {last}{output}") from None
            await asyncio.sleep(0.2)


async def start_targets(procs, args, velmorix, child_log):
    names = ("remote", "mcp2mcp", "splitserve", "serve", "fastmcp proxy")
    ports = dict(zip(names, free_ports(len(names))))
    remote_port = ports.pop("remote")
    remote_url = f"http://127.0.0.1:{remote_port}/mcp"
    remote = procs.start("remote", [sys.executable, os.path.join(FIXTURES, "echo_remote.py"),
                                    str(remote_port)])
    await procs.wait_for_port("the remote", remote, remote_port, args.start_timeout)
    direct = Target("direct", remote_url, remote)
    await until_ready(direct, args.start_timeout, args.call_timeout)

    commands = {
        "mcp2mcp": [velmorix, "mcp2mcp", "--port", str(ports["mcp2mcp"]),
                    "--target-url", remote_url],
        "splitserve": [velmorix, "splitserve", "--port", str(ports["splitserve"])],
        "serve": [velmorix, "serve", "--port", str(ports["serve"])],
        "fastmcp proxy": [sys.executable, os.path.join(FIXTURES, "fastmcp_proxy.py"), remote_url,
                          str(ports["fastmcp proxy"])],
    }
    started = {name: procs.start(name, argv) for name, argv in commands.items()}
    await asyncio.gather(*(procs.wait_for_port(name, started[name], ports[name], args.start_timeout)
                           for name in commands))

    base = {name: f"http://127.0.0.1:{port}" for name, port in ports.items()}
    manager_url = base["splitserve"] + "/mcp_manager/manager"
    try:
        async with Client(manager_url, timeout=args.call_timeout) as client:
            await asyncio.wait_for(client.call_tool(
                "add_mcp_server", {"url": remote_url, "name": MOUNT_NAME}), args.call_timeout)
    except Exception as e:  # noqa: BLE001 - reported as the failure of that piece
        raise StartError(f"splitserve: mounting the remote through {manager_url} failed: "
                         f"{type(e).__name__}: {e}") from None

    targets = [
        direct,
        Target("mcp2mcp", base["mcp2mcp"] + "/mcp", started["mcp2mcp"]),
        Target("splitserve", base["splitserve"] + "/mcp_task/task", started["splitserve"]),
        Target("serve", base["serve"] + "/mcp", started["serve"], mount_url=remote_url),
        Target("fastmcp proxy", base["fastmcp proxy"] + "/mcp", started["fastmcp proxy"]),
        Target("serve's child", mount_url=remote_url, child_of="serve", log_path=child_log.name,
               transport=StdioTransport(
                   sys.executable, ["-P", "-m", "velmorix.core.composition.mcp_composition"],
                   keep_alive=False, log_file=child_log)),
    ]
    await asyncio.gather(*(until_ready(t, args.start_timeout, args.call_timeout)
                           for t in targets[1:]))
    return targets


def p99(times):
    return statistics.quantiles(times, n=100, method="inclusive")[98]


async def sequential(targets, args):
    times = {t.name: [] for t in targets}
    async with contextlib.AsyncExitStack() as stack:
        clients = [(t, await stack.enter_async_context(t.connect(args.call_timeout)))
                   for t in targets]
        for _, client in clients:  # warm-up: first calls pay for imports and connections
            for i in range(3):
                await call_echo(client, f"warm {i}", args.call_timeout)
        for i in range(args.calls):
            for target, client in clients:
                start = time.perf_counter()
                await call_echo(client, f"call {i}", args.call_timeout)
                times[target.name].append(time.perf_counter() - start)
    return times


async def concurrent_round(target, args, profile=None):
    """(calls, seconds): the calls that `args.clients` sessions got through `target` when
    each kept calling for `args.seconds`, and the time until the last of them ended."""
    async with contextlib.AsyncExitStack() as stack:
        sessions = (target.connect(args.call_timeout) for _ in range(args.clients))
        clients = await asyncio.gather(*map(stack.enter_async_context, sessions))
        await asyncio.gather(*(call_echo(c, "warm", args.call_timeout) for c in clients))
        if profile:
            await profile.begin(target)
        counts = [0] * len(clients)
        start = time.perf_counter()
        deadline = start + args.seconds

        async def loop(n, client):
            while time.perf_counter() < deadline:
                await call_echo(client, f"client {n} call {counts[n]}", args.call_timeout)
                counts[n] += 1

        await asyncio.gather(*(loop(n, c) for n, c in enumerate(clients)))
        elapsed = time.perf_counter() - start
        if profile:
            await profile.end(target)
    return sum(counts), elapsed


class Profiler:
    """Samples a bridge's processes (the launcher and everything below it) with py-spy
    while the bridge serves concurrent clients."""

    def __init__(self, py_spy, out_dir, seconds, procs):
        self.py_spy = py_spy
        self.out_dir = out_dir
        self.seconds = seconds
        self.procs = procs
        self.running = {}
        self.files = {}

    async def begin(self, target):
        if target.proc is None or target.name in self.files or target.name == "direct":
            return
        path = os.path.join(self.out_dir, target.name.replace(" ", "_") + ".txt")
        self.files[target.name] = path
        self.running[target.name] = self.procs.start(f"py-spy {target.name}", [
            self.py_spy, "record", "--pid", str(target.proc.pid), "--subprocesses",
            "--duration", str(max(1, int(self.seconds))), "--rate", "250", "--format", "raw",
            "--output", path, "--nonblocking"])
        await asyncio.sleep(0.5)  # py-spy needs a moment to attach

    async def end(self, target):
        proc = self.running.pop(target.name, None)
        if proc is None:
            return
        deadline = time.monotonic() + self.seconds + 30
        while proc.poll() is None and time.monotonic() < deadline:
            await asyncio.sleep(0.1)
        if proc.poll() != 0:
            print(f"py-spy on {target.name}: status {proc.poll()}\n{self.procs.log_tail(proc)}",
                  file=sys.stderr)

    def summary(self, top=6):
        for name, path in self.files.items():
            if not os.path.exists(path):
                continue
            processes = read_raw_stacks(path)
            total = sum(p["samples"] for p in processes.values())
            print(f"\n{name}: {total} samples ({path})")
            for process, p in sorted(processes.items(), key=lambda item: -item[1]["samples"]):
                if p["samples"] < 0.05 * total:
                    continue
                print(f"  {process}: {100 * p['samples'] / total:.0f}% of the samples")
                print("    own time:")
                for frame, count in p["own"].most_common(top):
                    print(f"      {100 * count / p['samples']:5.1f}%  {frame}")
                # frames as common as the outermost (runners, the event loop) say nothing
                outermost = max(p["inside"].values())
                inside = [(frame, count) for frame, count in p["inside"].most_common()
                          if count < 0.9 * outermost][:top]
                print("    inside:")
                for frame, count in inside:
                    print(f"      {100 * count / p['samples']:5.1f}%  {frame}")


def read_raw_stacks(path):
    """py-spy's raw stacks grouped by process: {process: {samples, own, inside}}. A stack
    starts with the chain of processes down to the sampled one, then its frames."""
    processes = {}
    with open(path, errors="replace") as f:
        for line in f:
            stack, _, count = line.rstrip("\n").rpartition(" ")
            if not stack or not count.isdigit():
                continue
            items = stack.split(";")
            chain = [i for i in items if i.startswith("process ")]
            frames = [i.rsplit(":", 1)[0] + ")" if ":" in i else i
                      for i in items if not i.startswith("process ")]
            if not chain or not frames:
                continue
            p = processes.setdefault(process_label(chain[-1]), {
                "samples": 0, "own": collections.Counter(), "inside": collections.Counter()})
            p["samples"] += int(count)
            p["own"][frames[-1]] += int(count)
            for frame in set(frames):
                p["inside"][frame] += int(count)
    return processes


def process_label(item):
    """'process 123:"python -P -m pkg.mod --port 1"' -> 'pid 123 pkg.mod'."""
    pid, _, command = item[len("process "):].partition(":")
    words = command.strip('"').split()
    if "-m" in words[:-1]:
        what = words[words.index("-m") + 1]
    else:
        what = " ".join(os.path.basename(w) for w in words[1:3]) or command
    return f"pid {pid} {what}"


async def measure(procs, args, velmorix, profile_dir):
    # a stop by SIGTERM unwinds like Ctrl-C, closing every session on the way out
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, asyncio.current_task().cancel)
    with open(os.path.join(procs.log_dir, "serve-child.log"), "w") as child_log:
        targets = await start_targets(procs, args, velmorix, child_log)
        times = await sequential(targets, args)
        median = {name: statistics.median(t) for name, t in times.items()}
        print(f"{args.calls} calls per target, interleaved, one open session each")
        print(f"{'target':<16}{'median ms':>10}{'p99 ms':>10}{'x direct':>10}")
        for name, t in times.items():
            print(f"{name:<16}{median[name] * 1e3:>10.2f}{p99(t) * 1e3:>10.2f}"
                  f"{median[name] / median['direct']:>9.1f}x")
        for target in targets:
            if target.child_of:
                print(f"{target.child_of} / a direct call to its child: "
                      f"{median[target.child_of] / median[target.name]:.1f}x")
        sys.stdout.flush()

        profiler = Profiler(args.py_spy, profile_dir, args.seconds, procs) if args.py_spy else None
        loaded = [t for t in targets if not t.child_of]
        served = {t.name: [0, 0.0] for t in loaded}
        for r in range(args.rounds):
            for target in loaded if r % 2 == 0 else loaded[::-1]:
                calls, elapsed = await concurrent_round(target, args, profiler if r == 0 else None)
                served[target.name][0] += calls
                served[target.name][1] += elapsed
        rate = {name: calls / elapsed for name, (calls, elapsed) in served.items()}
        print(f"\n{args.clients} concurrent clients per target, {args.rounds} round(s) of "
              f"{args.seconds:g} s each")
        print(f"{'target':<16}{'calls':>8}{'calls/s':>10}{'x fastmcp proxy':>17}")
        for name, (calls, _) in served.items():
            print(f"{name:<16}{calls:>8}{rate[name]:>10.1f}"
                  f"{rate[name] / rate['fastmcp proxy']:>16.1f}x")

        print_goals(median, rate)
        if profiler:
            profiler.summary()


def print_goals(median, rate):
    fastmcp = "fastmcp proxy"
    goals = [  # (what, figure, bound, whether the figure must stay at or below the bound)
        ("mcp2mcp within 3x of direct", median["mcp2mcp"] / median["direct"], 3, True),
        ("splitserve within 3x of direct", median["splitserve"] / median["direct"], 3, True),
        ("mcp2mcp 3x faster than fastmcp proxy", median[fastmcp] / median["mcp2mcp"], 3, False),
        ("splitserve 3x faster than fastmcp proxy", median[fastmcp] / median["splitserve"], 3,
         False),
        ("mcp2mcp 5x fastmcp proxy's calls/s", rate["mcp2mcp"] / rate[fastmcp], 5, False),
        ("splitserve 5x fastmcp proxy's calls/s", rate["splitserve"] / rate[fastmcp], 5, False),
        ("serve within 3x of its child", median["serve"] / median["serve's child"], 3, True),
    ]
    print("\ngoals")
    for what, figure, bound, at_most in goals:
        met = figure <= bound if at_most else figure >= bound
        print(f"  {what:<42}{figure:>7.1f}x  {'met' if met else 'not met'}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--calls", type=int, default=60, help="timed calls per target (default 60)")
    ap.add_argument("--clients", type=int, default=20,
                    help="concurrent clients per target (default 20)")
    ap.add_argument("--seconds", type=float, default=5,
                    help="length of one concurrent round per target (default 5)")
    ap.add_argument("--rounds", type=int, default=2, help="concurrent rounds (default 2)")
    ap.add_argument("--call-timeout", type=float, default=30, help="seconds per call")
    ap.add_argument("--start-timeout", type=float, default=60,
                    help="seconds for each piece to start and answer")
    ap.add_argument("--py-spy", metavar="PATH", help="py-spy executable to profile the bridges")
    ap.add_argument("--profile-dir", default="bridge-profiles",
                    help="where --py-spy writes its raw stacks (default ./bridge-profiles)")
    args = ap.parse_args()
    if args.calls < 2 or args.clients < 1 or args.rounds < 1 or args.seconds <= 0:
        ap.error("--calls must be at least 2; --clients, --rounds and --seconds positive")

    velmorix = os.path.join(os.path.dirname(sys.executable), "velmorix")
    if not os.access(velmorix, os.X_OK):
        sys.exit(f"no velmorix console script next to {sys.executable}")
    if args.py_spy:
        if not os.access(args.py_spy, os.X_OK):
            sys.exit(f"--py-spy: {args.py_spy} is not an executable")
        os.makedirs(args.profile_dir, exist_ok=True)

    become_subreaper()
    with tempfile.TemporaryDirectory(prefix="bridge-latency-") as log_dir:
        procs = Processes(log_dir)
        try:
            asyncio.run(measure(procs, args, velmorix, os.path.abspath(args.profile_dir)))
        except StartError as e:
            print(f"error: {e}", file=sys.stderr)
            return 1
        except (KeyboardInterrupt, asyncio.CancelledError):
            print("interrupted", file=sys.stderr)
            return 130
        finally:
            # a second Ctrl-C must not cut the clean-up short
            signal.signal(signal.SIGINT, signal.SIG_IGN)
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
            procs.stop_all()
    return 0


if __name__ == "__main__":
    sys.exit(main())
