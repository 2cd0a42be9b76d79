"""Memory over many cycles through a coroutine: a manager that keeps its own get_tools()
coroutine, dropped each time, against the same cycle built from plain Python code.

Usage: python bench/coroutine_cycle_memory.py [--cycles N]

Prints the resident size (MB) after 1,000 cycles and at the end for each side; a cycle
the collector cannot free shows as growth.
"""

import argparse
import gc
import resource
import types

from velmorix.core.tools.mcp_tool.mcp_tool_manager import MCPManager


@types.coroutine
def pause():
    yield "paused"


class Server:
    async def get_tools(self):
        await pause()
        return {}


class PythonManager:
    def __init__(self, mcp):
        self.mcp = mcp

    async def get_tools(self):
        return await self.mcp.get_tools()


def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize() / 2**20


def run(cls, cycles, started):
    first = None
    for i in range(1, cycles + 1):
        m = cls(mcp=Server())
        m.task = m.get_tools()
        if started:
            m.task.send(None)
        del m
        if i % 1000 == 0:
            gc.collect()
            if first is None:
                first = rss_mb()
    return first, rss_mb()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cycles", type=int, default=50_000)
    cycles = parser.parse_args().cycles
    for started in (True, False):
        for name, cls in (("velmorix", MCPManager), ("python", PythonManager)):
            first, last = run(cls, cycles, started)
            state = "started" if started else "never started"
            print(f"{name:9} {state:14} after 1000: {first:7.1f} MB  after {cycles}: {last:7.1f} MB")


if __name__ == "__main__":
    main()
