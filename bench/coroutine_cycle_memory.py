"""Memory over many cycles through a coroutine, against the same cycles built from plain
Python code:

- a manager that keeps its own get_tools() coroutine (the cycle runs through the
  coroutine's arguments);
- an integrator whose application's lifespan is being entered, and that keeps the
  coroutine entering it, which holds the integrator only in a local it keeps across its
  awaits (the cycle runs through the coroutine's frame);
- a request under way in the endpoint that keeps an MCP server's client sessions, whose
  coroutine keeps the request's receive and send, and the wrappers it made of them, in
  locals while it awaits the library's endpoint; the request's cycle (as a web server
  keeps one per request) holds the task serving it.

Usage: python bench/coroutine_cycle_memory.py [--cycles N]

Prints the resident size (MB) after 1,000 cycles and at the end for each side; a cycle
the collector cannot free shows as growth.
"""

import argparse
import contextlib
import gc
import resource
import types

from fastmcp.server.http import StreamableHTTPASGIApp

import velmorix.core.base.integration_mcp2fastapi as integration
from velmorix.core.proxy.mcp_proxy_from_url import _keep_sessions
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


class PausingContext:
    async def __aenter__(self):
        await pause()

    async def __aexit__(self, *exc):
        return False


class Part:
    def lifespan(self, app):
        return PausingContext()


class Integrator:
    pass


# The lifespan the integration application hands to FastAPI, caught on its way there.
class StandInFastAPI:
    def __init__(self, lifespan, redirect_slashes):
        StandInFastAPI.lifespan = lifespan

    def mount(self, path, app):
        pass

    def middleware(self, kind):
        return lambda f: f


integration.FastAPI = StandInFastAPI
integration.ASGIIntegrationMCP([]).create_app()


class PythonStack(contextlib.AsyncExitStack):
    async def __aenter__(self):
        integrator = self._integrator
        app = self._app
        for sub_app in integrator.mounted_paths.values():
            await self.enter_async_context(sub_app.lifespan(app))


def python_stack():
    stack = PythonStack()
    stack._app = None
    return stack


class TaskGroup:
    def start_soon(self, fn):
        pass


class SessionManager:
    _task_group = TaskGroup()
    stateless = False

    def __init__(self):
        self._server_instances = {}


class PausingEndpoint(StreamableHTTPASGIApp):
    def __init__(self):
        self.session_manager = SessionManager()

    async def __call__(self, scope, receive, send):
        await pause()


def kept_endpoint():
    application = types.SimpleNamespace(routes=[types.SimpleNamespace(app=PausingEndpoint())])
    _keep_sessions(application)
    return application.routes[0].app


def python_kept_endpoint():
    app = PausingEndpoint()

    async def mcp_endpoint(scope, receive, send):
        request = [send, [], False, None, None, None, True]

        async def inner_receive():
            received = await receive()
            request[1].append(received.get("body", b""))
            return received

        async def inner_send(message):
            return await send(message)

        await app(scope, inner_receive, inner_send)

    return mcp_endpoint


class RequestCycle:
    async def receive(self):
        return {"type": "http.disconnect"}

    async def send(self, message):
        pass


def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize() / 2**20


def measure(make_one, cycles):
    first = None
    for i in range(1, cycles + 1):
        make_one()
        if i % 1000 == 0:
            gc.collect()
            if first is None:
                first = rss_mb()
    return first, rss_mb()


def manager_cycle(cls, started):
    def make_one():
        m = cls(mcp=Server())
        m.task = m.get_tools()
        if started:
            m.task.send(None)

    return make_one


def local_cycle(make_stack):
    def make_one():
        integrator = Integrator()
        integrator.mounted_paths = {"/part": Part()}
        stack = make_stack()
        stack._integrator = integrator
        integrator.entering = stack.__aenter__()
        integrator.entering.send(None)
        del stack._integrator

    return make_one


def request_cycle(endpoint):
    def make_one():
        cycle = RequestCycle()
        scope = {"type": "http", "method": "POST", "headers": []}
        cycle.task = endpoint(scope, cycle.receive, cycle.send)
        cycle.task.send(None)

    return make_one


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cycles", type=int, default=50_000)
    cycles = parser.parse_args().cycles
    rows = []
    for started in (True, False):
        state = "started" if started else "never started"
        for name, cls in (("velmorix", MCPManager), ("python", PythonManager)):
            rows.append((f"{name:9} arguments, {state:14}", manager_cycle(cls, started)))
    for name, make_stack in (("velmorix", lambda: StandInFastAPI.lifespan(None)),
                             ("python", python_stack)):
        rows.append((f"{name:9} local,     {'started':14}", local_cycle(make_stack)))
    for name, endpoint in (("velmorix", kept_endpoint()), ("python", python_kept_endpoint())):
        rows.append((f"{name:9} request,   {'started':14}", request_cycle(endpoint)))
    for label, make_one in rows:
        first, last = measure(make_one, cycles)
        print(f"{label} after 1000: {first:7.1f} MB  after {cycles}: {last:7.1f} MB")


if __name__ == "__main__":
    main()
