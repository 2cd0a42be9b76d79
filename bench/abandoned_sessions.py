"""What clients that go away without ending their MCP sessions cost a bridge: starts a remote
MCP server (fixtures/echo_remote.py) and `velmorix mcp2mcp` in front of it with an open-file
limit, then has N clients each open a session, make one call and leave without ending it.
Every so often it prints the bridge's open files and resident memory; at the end, how long
a new client's first call takes.

    python bench/abandoned_sessions.py [--sessions N] [--open-files L] [--concurrency C]

The `velmorix` console script next to the running interpreter is the one measured. All
traffic stays on loopback, and both processes are stopped at the end.
"""

import argparse
import asyncio
import os
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import time

from mcp import ClientSession
from mcp.client.streamable_http import streamablehttp_client

HERE = os.path.dirname(os.path.abspath(__file__))


def free_port():
    with socket.socket() as s:
        s.bind(("0.0.0.0", 0))
        return s.getsockname()[1]


def wait_for_port(port, proc, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            sys.exit(f"a process ended with status {proc.returncode} before serving")
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.1)
    sys.exit(f"nothing serves on port {port}")


def bridge_pid(launcher):
    """The command process below the launcher (the one that serves)."""
    with open(f"/proc/{launcher}/task/{launcher}/children") as f:
        children = f.read().split()
    return int(children[0]) if children else launcher


def figures(pid):
    files = len(os.listdir(f"/proc/{pid}/fd"))
    with open(f"/proc/{pid}/status") as f:
        rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
    return files, rss / 1024


async def leave_without_ending(url):
    async with streamablehttp_client(url, terminate_on_close=False) as (read, write, _):
        async with ClientSession(read, write) as session:
            await session.initialize()
            result = await session.call_tool("echo", {"text": "left"})
            return not result.isError


async def new_client(url):
    started = time.perf_counter()
    async with streamablehttp_client(url) as (read, write, _):
        async with ClientSession(read, write) as session:
            await session.initialize()
            result = await session.call_tool("echo", {"text": "new"})
    return time.perf_counter() - started, not result.isError


async def run(url, pid, args):
    print(f"{'sessions left':>14}{'open files':>12}{'RSS MiB':>10}{'failed calls':>14}")
    files, rss = figures(pid)
    print(f"{0:>14}{files:>12}{rss:>10.1f}{0:>14}")
    done = failed = 0
    gate = asyncio.Semaphore(args.concurrency)

    async def one():
        nonlocal done, failed
        async with gate:
            if failed >= args.give_up:
                return
            try:
                ok = await asyncio.wait_for(leave_without_ending(url), 20)
            except Exception:  # noqa: BLE001 - a refused client is what is counted
                ok = False
            done += 1
            failed += not ok
            if done % args.every == 0:
                files, rss = figures(pid)
                print(f"{done:>14}{files:>12}{rss:>10.1f}{failed:>14}", flush=True)

    await asyncio.gather(*(one() for _ in range(args.sessions)))
    if failed >= args.give_up:
        print(f"stopped after {done} clients: {failed} of them were refused")
    try:
        seconds, ok = await asyncio.wait_for(new_client(url), 30)
        outcome = f"{'answered' if ok else 'FAILED'} in {seconds * 1e3:.0f} ms"
    except Exception as e:  # noqa: BLE001 - what a refused client sees is the figure
        outcome = f"FAILED ({type(e).__name__})"
    files, rss = figures(pid)
    print(f"\nthen a new client: first call {outcome}; the bridge holds {files} open files, "
          f"{rss:.1f} MiB")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--sessions", type=int, default=2000)
    ap.add_argument("--open-files", type=int, default=1024)
    ap.add_argument("--concurrency", type=int, default=8)
    ap.add_argument("--every", type=int, default=250, help="print figures every N sessions")
    ap.add_argument("--give-up", type=int, default=50,
                    help="stop leaving sessions once this many clients were refused")
    args = ap.parse_args()
    velmorix = os.path.join(os.path.dirname(sys.executable), "velmorix")
    remote_port, bridge_port = free_port(), free_port()
    limit = args.open_files

    def limited():
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

    # a stop by SIGTERM unwinds like Ctrl-C, so that both processes are stopped
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    with tempfile.TemporaryDirectory(prefix="abandoned-") as logs:
        with open(os.path.join(logs, "remote.log"), "w") as log:
            remote = subprocess.Popen(
                [sys.executable, os.path.join(HERE, "fixtures", "echo_remote.py"), str(remote_port)],
                stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        with open(os.path.join(logs, "bridge.log"), "w") as log:
            bridge = subprocess.Popen(
                [velmorix, "mcp2mcp", "--port", str(bridge_port), "--target-url",
                 f"http://127.0.0.1:{remote_port}/mcp"],
                stdout=log, stderr=subprocess.STDOUT, start_new_session=True, preexec_fn=limited)
        try:
            wait_for_port(remote_port, remote)
            wait_for_port(bridge_port, bridge)
            print(f"mcp2mcp with an open-file limit of {limit}; {args.sessions} clients, "
                  f"{args.concurrency} at a time, each leaves without ending its session")
            asyncio.run(run(f"http://127.0.0.1:{bridge_port}/mcp", bridge_pid(bridge.pid), args))
        except KeyboardInterrupt:
            print("interrupted", file=sys.stderr)
        finally:
            for proc in (bridge, remote):
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                proc.wait()


if __name__ == "__main__":
    main()
