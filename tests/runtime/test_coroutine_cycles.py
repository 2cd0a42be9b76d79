"""An object that keeps a coroutine running one of its own methods (as an asyncio program
keeps the task that serves it) forms a cycle through that coroutine. The cycle collector
frees such cycles for the package's coroutines as it does for native ones: started or
not, whether the coroutine holds the object as an argument, as a local it keeps across an
await, while awaiting an expression made from it, or as the state of an asynchronous
context manager. Each shape runs in a child interpreter."""

import textwrap

import pytest

PRELUDE = """
import gc, sys, types, weakref
@types.coroutine
def pause():
    yield "paused"
class Server:
    async def get_tools(self):
        await pause()
        return {}
class PausingContext:
    async def __aenter__(self):
        await pause()
    async def __aexit__(self, *exc):
        return False
class Part:
    def lifespan(self, app):
        return PausingContext()
def survivors(make, n=100):
    refs = []
    for _ in range(n):
        owner = make()
        refs.append(weakref.ref(owner))
        del owner
    gc.collect()
    print("SURVIVORS", sum(r() is not None for r in refs))
"""

# The integration application's lifespan: its __aenter__ keeps the integrator and each
# sub-application it enters in locals while it awaits their lifespans. The lifespan is
# caught where create_app hands it to FastAPI, so that the stack can be built around a
# stand-in integrator.
INTEGRATION = """
import velmorix.core.base.integration_mcp2fastapi as integration
class StandInFastAPI:
    def __init__(self, lifespan, redirect_slashes):
        StandInFastAPI.lifespan = lifespan
    def mount(self, path, app):
        pass
    def middleware(self, kind):
        return lambda f: f
integration.FastAPI = StandInFastAPI
integration.ASGIIntegrationMCP([]).create_app()
class Integrator:
    pass
def entered_stack(integrator):
    stack = StandInFastAPI.lifespan(None)
    stack._integrator = integrator
    entering = stack.__aenter__()
    entering.send(None)
    return stack, entering
"""

SHAPES = {
    "method-started": """
from velmorix.core.tools.mcp_tool.mcp_tool_manager import MCPManager
def make():
    m = MCPManager(mcp=Server())
    m.task = m.get_tools()
    m.task.send(None)
    return m
""",
    "method-never-started": """
from velmorix.core.tools.mcp_tool.mcp_tool_manager import MCPManager
def make():
    m = MCPManager(mcp=Server())
    m.task = m.get_tools()
    return m
""",
    "implementation-started": """
from velmorix.core.tools.mcp_tool.mcp_tool_manager import MCPManager
def make():
    m = MCPManager(mcp=Server())
    m.task = MCPManager.get_tools.__closure__[0].cell_contents(m)
    m.task.send(None)
    return m
""",
    "implementation-never-started": """
from velmorix.core.tools.mcp_tool.mcp_tool_manager import MCPManager
def make():
    m = MCPManager(mcp=Server())
    m.task = MCPManager.get_tools.__closure__[0].cell_contents(m)
    return m
""",
    "awaited-by-native-coroutine": """
from velmorix.core.tools.mcp_tool.mcp_tool_manager import MCPManager
async def runs(m):
    return await m.get_tools()
def make():
    m = MCPManager(mcp=Server())
    m.task = runs(m)
    m.task.send(None)
    return m
""",
    # The combined lifespan's state holds the application it was made for; the owner here is
    # a plain object standing in for the application, so that only the cycle through the
    # coroutine is measured.
    "context-state-started": """
from velmorix.core.composition.fastapi_mcp_composition import MCPCompositionServer
class App:
    pass
def make():
    app = App()
    app.manager_app = app.task_app = Part()
    app.entering = MCPCompositionServer._combined_lifespan(app, app).__aenter__()
    app.entering.send(None)
    return app
""",
    # The stack forgets the integrator once the coroutine has read it: the coroutine's own
    # local is then the only way to it.
    "local-across-an-await": INTEGRATION + """
def make():
    integrator = Integrator()
    integrator.mounted_paths = {"/part": Part()}
    stack, integrator.entering = entered_stack(integrator)
    del stack._integrator
    return integrator
""",
    # The sub-application being entered is held only by what the coroutine made from it
    # to await (its lifespan and the exit stack's call) once the integrator lets it go.
    "awaited-expression": INTEGRATION + """
def make():
    part = Part()
    integrator = Integrator()
    integrator.mounted_paths = {"/part": part}
    stack, part.entering = entered_stack(integrator)
    integrator.mounted_paths.clear()
    return part
""",
    # A request under way in the endpoint that keeps an MCP server's client sessions: the
    # endpoint's coroutine keeps the request's scope, its receive and send and the wrappers
    # it made of them in locals while it awaits the library's endpoint. The owner stands in
    # for the web server's cycle of one request, which holds the task serving it.
    "proxy-request-under-way": """
from fastmcp.server.http import StreamableHTTPASGIApp
from velmorix.core.proxy.mcp_proxy_from_url import _keep_sessions
class TaskGroup:
    def start_soon(self, fn):
        pass
class SessionManager:
    _task_group = TaskGroup()
    stateless = False
    def __init__(self):
        self._server_instances = {}
class Endpoint(StreamableHTTPASGIApp):
    def __init__(self):
        self.session_manager = SessionManager()
    async def __call__(self, scope, receive, send):
        await pause()
application = types.SimpleNamespace(routes=[types.SimpleNamespace(app=Endpoint())])
_keep_sessions(application)
endpoint = application.routes[0].app
class RequestCycle:
    async def receive(self):
        return {"type": "http.disconnect"}
    async def send(self, message):
        pass
def make():
    cycle = RequestCycle()
    scope = {"type": "http", "method": "POST", "headers": []}
    cycle.task = endpoint(scope, cycle.receive, cycle.send)
    cycle.task.send(None)
    return cycle
""",
    "context-state-never-started": """
from velmorix.core.tools.mcp_tool.fastapi_mcp_toolmanage import MCPToolManageServer
class App:
    pass
def make():
    app = App()
    app.manager_app = app.task_app = Part()
    app.entering = MCPToolManageServer._combined_lifespan(app, app).__aenter__()
    return app
""",
}


@pytest.mark.parametrize("shape", SHAPES)
def test_cycle_through_a_coroutine_is_collected(python, shape):
    code = PRELUDE + textwrap.dedent(SHAPES[shape]) + "survivors(make)\n"
    r = python(code, env={"PYTHONWARNINGS": "ignore"})
    assert r.returncode == 0, r.stderr[-3000:]
    assert "SURVIVORS 0" in r.stdout.splitlines(), r.stdout + r.stderr[-3000:]


def test_collected_coroutine_was_closed(python):
    # Collecting a started coroutine closes it first: the awaitable it was suspended on is
    # closed and the C++ frame unwinds, as a native coroutine's would.
    code = PRELUDE + textwrap.dedent("""
        from velmorix.core.tools.mcp_tool.mcp_tool_manager import MCPManager
        closed = []
        class Tracked:
            def __await__(self):
                try:
                    yield "paused"
                finally:
                    closed.append(True)
        class Slow:
            def get_tools(self):
                return Tracked()
        m = MCPManager(mcp=Slow())
        m.task = MCPManager.get_tools.__closure__[0].cell_contents(m)
        m.task.send(None)
        del m
        gc.collect()
        print("CLOSED", closed)
    """)
    r = python(code, env={"PYTHONWARNINGS": "ignore"})
    assert r.returncode == 0, r.stderr[-3000:]
    assert "CLOSED [True]" in r.stdout.splitlines(), r.stdout + r.stderr[-3000:]
