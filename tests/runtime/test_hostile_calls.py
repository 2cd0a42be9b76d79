"""Whatever Python code hands the runtime's objects, it gets the exception Python itself
would raise, never a crash. Each row runs in a child interpreter of its own, so that a
crash fails that row alone; the children run a few at a time."""

import concurrent.futures
import os
import textwrap

import pytest

# Runs call() and prints what came of it on the last line.
PRELUDE = """
import asyncio, sys, types
def report(call):
    try:
        result = call()
    except BaseException as e:
        print("OUTCOME", type(e).__name__, str(e), sep="|")
    else:
        print("OUTCOME", "returned", repr(result), sep="|")
"""

# The hosting applications' combined lifespan, over two stand-in MCP applications.
LIFESPAN = """
from velmorix.core.composition.fastapi_mcp_composition import MCPCompositionServer
from velmorix.core.tools.mcp_tool.fastapi_mcp_toolmanage import MCPToolManageServer
class Leaf:
    async def __aenter__(self): return None
    async def __aexit__(self, *exc): return False
class Part:
    def lifespan(self, app): return PART_CONTEXT()
PART_CONTEXT = Leaf
def combined(cls):
    app = cls()
    app.manager_app = app.task_app = Part()
    return app._combined_lifespan(app)
"""


def aexit_row(cls, args):
    return f"""
async def main():
    cm = combined({cls})
    await cm.__aenter__()
    return await cm.__aexit__{args}
report(lambda: asyncio.run(main()))
"""


NOT_AN_EXCEPTION = "exceptions must be classes or instances deriving from BaseException, not "

AEXIT_ROWS = [
    (f"aexit-{cls}-{name}", LIFESPAN + aexit_row(cls, args), expected)
    for cls in ("MCPCompositionServer", "MCPToolManageServer")
    for name, args, expected in [
        ("value-is-text", '(ValueError, "boom", None)', "TypeError|" + NOT_AN_EXCEPTION + "str"),
        ("type-none-value-int", "(None, 5, None)", "returned|False"),
        ("type-is-int", "(int, None, None)", "TypeError|" + NOT_AN_EXCEPTION + "int"),
        ("type-not-callable", "(5, None, None)", "TypeError|'int' object is not callable"),
        ("class-only", "(ValueError, None, None)", "returned|False"),
    ]
]

# The combined lifespan's __aenter__ is a runtime coroutine; the part it enters hands it a
# Python awaitable whose methods call back into that coroutine (reachable as cr_await's
# owner) while it is driving them.
REENTRY = """
class Delegate:
    def __await__(self):
        if HOOK == "__await__":
            attempt()
        return self
    def __iter__(self):
        return self
    def __next__(self):
        return self.send(None)
    def send(self, value):
        if HOOK == "send":
            attempt()
        return "pending"
    def throw(self, *exc):
        if HOOK == "throw":
            attempt()
        raise StopIteration("thrown")
    def close(self):
        if HOOK == "close":
            attempt()
class Entering(Leaf):
    def __aenter__(self):
        return Delegate()
PART_CONTEXT = Entering
seen = []
def attempt():
    try:
        {action}
    except BaseException as e:
        seen.append(f"{{type(e).__name__}}|{{e}}|running={{outer.cr_running}}")
    else:
        seen.append("accepted")
def call():
    global outer
    outer = combined(MCPCompositionServer).__aenter__()
    outer.send(None)
    {drive}
    return seen[0]
report(call)
"""

ACTIONS = {
    "send": "outer.send(None)",
    "throw": "outer.throw(KeyError('k'))",
    "close": "outer.close()",
}
DRIVES = {
    "__await__": "",
    "send": "",
    "throw": "outer.throw(ValueError('v'))",
    "close": "outer.close()",
}
REENTRY_ROWS = [
    (
        f"reenter-{action}-from-{hook}",
        LIFESPAN + f'HOOK = "{hook}"\n' + REENTRY.format(action=ACTIONS[action], drive=DRIVES[hook]),
        "returned|'ValueError|coroutine already executing|running=True'",
    )
    for hook in DRIVES
    for action in ACTIONS
]

def importer_row(expr):
    return "import velmorix\nimporter = velmorix.__spec__.loader\n" + f"report(lambda: {expr})\n"


class_with_list_dict = """
class Odd:
    __dict__ = []
    __name__ = "velmorix.core.split_define"
odd = Odd()
odd.__spec__ = None
"""

module_with_odd_name = """
odd = types.ModuleType("x")
odd.__spec__ = types.SimpleNamespace(name=5)
"""

path_finder = """
import velmorix.cli
hook = next(h for h in sys.path_hooks if getattr(h, "__module__", None) == "velmorix")
finder = hook(velmorix.cli.__path__[0])
"""

NOT_STR = "module name must be str, not "

# The coroutine methods check their arguments and the coroutine's state as a native
# coroutine's do.
CORO = LIFESPAN + """
def fresh():
    return combined(MCPCompositionServer).__aenter__()
def finished():
    c = fresh()
    try:
        c.send(None)
    except StopIteration:
        pass
    return c
"""

CORO_ROWS = [
    (f"coroutine-{row_id}", CORO + f"report(lambda: {call})\n", expected)
    for row_id, call, expected in [
        ("throw-no-argument", "fresh().throw()", "TypeError|throw expected at least 1 argument, got 0"),
        ("throw-int", "fresh().throw(5)", "TypeError|" + NOT_AN_EXCEPTION + "int"),
        ("throw-instance-and-value", "fresh().throw(ValueError('a'), 'v')",
         "TypeError|instance exception may not have a separate value"),
        ("throw-bad-traceback", "fresh().throw(ValueError, 'v', 5)",
         "TypeError|throw() third argument must be a traceback object"),
        ("throw-class-and-value", "fresh().throw(KeyError, 'k')", "KeyError|'k'"),
        ("throw-after-finish", "finished().throw(ValueError('x'))",
         "RuntimeError|cannot reuse already awaited coroutine"),
        ("send-after-finish", "finished().send(None)",
         "RuntimeError|cannot reuse already awaited coroutine"),
        ("send-value-to-fresh", "fresh().send(5)",
         "TypeError|can't send non-None value to a just-started coroutine"),
        ("close-after-finish", "finished().close()", "returned|None"),
    ]
]

IMPORTER_ROWS = [
    ("exec_body-namespace-none", importer_row('importer.exec_body("velmorix.cli.main", None)'),
     "TypeError|exec() globals must be a dict, not NoneType"),
    ("exec_body-namespace-int", importer_row('importer.exec_body("velmorix.cli.main", 5)'),
     "TypeError|exec() globals must be a dict, not int"),
    ("exec_body-name-int", importer_row("importer.exec_body(5, {})"),
     "TypeError|" + NOT_STR + "int"),
    ("exec_module-dict-is-list",
     class_with_list_dict + importer_row("importer.exec_module(odd)"),
     "TypeError|exec() globals must be a dict, not list"),
    ("exec_module-name-int",
     module_with_odd_name + importer_row("importer.exec_module(odd)"),
     "TypeError|" + NOT_STR + "int"),
    ("get_code-none", importer_row("importer.get_code(None)"), "TypeError|" + NOT_STR + "NoneType"),
    ("get_code-unknown", importer_row('importer.get_code("velmorix.nothing")'),
     "ImportError|No module named 'velmorix.nothing' in velmorix"),
    ("is_package-int", importer_row("importer.is_package(5)"), "TypeError|" + NOT_STR + "int"),
    ("get_source-bytes", importer_row('importer.get_source(b"velmorix")'),
     "TypeError|" + NOT_STR + "bytes"),
    ("create_module-anything", importer_row("importer.create_module(5)"), "returned|None"),
    ("path_finder-package-int", path_finder + importer_row("type(finder)(5)"),
     "TypeError|package must be str, not int"),
    ("path_finder-package-replaced",
     path_finder + "finder.package = 5\n" + importer_row('finder.find_spec("velmorix.cli.main")'),
     "TypeError|package must be str, not int"),
    ("path_finder-iter-modules-prefix-int", path_finder + importer_row("list(finder.iter_modules(5))"),
     "TypeError|unsupported operand type(s) for +: 'int' and 'str'"),
    ("path_hook-not-text", path_finder + importer_row("hook(5)"),
     "ImportError|not a velmorix package directory"),
]

# A runtime-made function whose closure cell was changed behaves as a Python function
# whose cell was changed: it calls what the cell holds now.
CELL = """
from velmorix.cli.main import cli_main as f
cell = f.__closure__[0]
"""

FUNCTION_ROWS = [
    ("cell-holds-int", CELL + "cell.cell_contents = 5\nreport(lambda: f())",
     "TypeError|'int' object is not callable"),
    ("cell-emptied", CELL + "del cell.cell_contents\nreport(lambda: f())",
     "NameError|cannot access free variable 'impl' where it is not associated with a value "
     "in enclosing scope"),
    ("cell-holds-function",
     CELL + "cell.cell_contents = lambda *a, **k: (a, k)\nreport(lambda: f(1, x=2))",
     "returned|((1,), {'x': 2})"),
]

# A function's own code, assigned from Python, is what a call runs, as for any function:
# here code that has the same free variable as the forwarding code.
CODE = """
from velmorix.core.tools.mcp_tool.mcp_tool_manager import MCPManager
f = MCPManager.__init__
original = f.__code__
def replacement():
    impl = None
    def body(*args, **kwargs):
        return ("replaced", args, type(impl).__name__)
    return body
f.__code__ = replacement().__code__
"""

# User code that runs while a call binds its arguments (a keyword's __eq__, or __hash__
# where the keyword lands in **kwargs) empties the function's closure cell: the call
# goes on with the implementation it started with.
EMPTYING_KEY = """
cell = f.__closure__[0]
armed = False
class Key(str):
    def __eq__(self, other):
        if armed and HOOK == "__eq__" and cell.cell_contents is not None:
            cell.cell_contents = None
        return str.__eq__(self, other)
    def __hash__(self):
        if armed and HOOK == "__hash__" and cell.cell_contents is not None:
            cell.cell_contents = None
        return str.__hash__(self)
def call(*args, **kwargs):
    global armed
    armed = True
    return f(*args, **kwargs)
"""

BINDING_ROWS = [
    ("keyword-eq-empties-cell",
     "from velmorix.core.tools.mcp_tool.mcp_tool_manager import MCPManager\n"
     "f = MCPManager.__init__\nHOOK = '__eq__'\n" + EMPTYING_KEY
     + "report(lambda: call(types.SimpleNamespace(), **{Key('mcq'): 1}))",
     "TypeError|MCPManager.__init__() got an unexpected keyword argument 'mcq'"),
    ("keyword-eq-empties-cell-then-binds",
     "from velmorix.core.tools.mcp_tool.mcp_tool_manager import MCPManager\n"
     "f = MCPManager.__init__\nHOOK = '__eq__'\n" + EMPTYING_KEY
     + "ns = types.SimpleNamespace()\ncall(ns, **{Key('mcp'): 7})\nreport(lambda: ns.mcp)",
     "returned|7"),
    ("kwargs-hash-empties-cell",
     "from velmorix.core.tools.http_tool.tool_entities import MultilingualText\n"
     "f = MultilingualText.__init__\nHOOK = '__hash__'\n" + EMPTYING_KEY
     + "t = MultilingualText.__new__(MultilingualText)\n"
     "report(lambda: (call(t, **{Key('en_US'): 'hi'}), t.zh_Hans))",
     "returned|(None, 'hi')"),
    ("code-assigned", CODE + "report(lambda: f(1, 2))",
     "returned|('replaced', (1, 2), 'native_function')"),
    ("code-assigned-back", CODE + "f.__code__ = original\nns = types.SimpleNamespace()\n"
     "report(lambda: (f(ns, 3), ns.mcp))", "returned|(None, 3)"),
]

# The implementation's own coroutine object (reachable through a coroutine function's
# closure or as cr_await) behaves as a native coroutine where a caller can tell.
RAW = """
from velmorix.core.tools.mcp_tool.mcp_tool_manager import MCPManager
class Server:
    async def get_tools(self):
        await asyncio.sleep(DELAY)
        return {"t": 1}
DELAY = 0
def raw():
    return MCPManager.get_tools.__closure__[0].cell_contents(MCPManager(mcp=Server()))
def suspended_states():
    c = raw()
    seen = [c.cr_suspended]
    c.send(None)
    seen.append(c.cr_suspended)
    c.close()
    return seen + [c.cr_suspended]
def origin():
    sys.set_coroutine_origin_tracking_depth(2)
    c = raw()
    sys.set_coroutine_origin_tracking_depth(0)
    c.close()
    return c.cr_origin[0][2], raw().cr_origin
async def awaited_twice():
    global DELAY
    DELAY = 0.05
    c = raw()
    async def waiter():
        return await c
    first = asyncio.ensure_future(waiter())
    await asyncio.sleep(0)
    second = asyncio.ensure_future(waiter())
    return await asyncio.gather(first, second, return_exceptions=True)
"""

RAW_ROWS = [
    (f"raw-coroutine-{row_id}", RAW + f"report(lambda: {call})\n", expected)
    for row_id, call, expected in [
        ("next", "next(raw())", "TypeError|'velmorix.coroutine' object is not an iterator"),
        ("iter", "iter(raw())", "TypeError|'velmorix.coroutine' object is not iterable"),
        ("cr_suspended", "suspended_states()", "returned|[False, True, False]"),
        ("cr_origin", "origin()", "returned|('raw', None)"),
        ("awaited-twice", "asyncio.run(awaited_twice())",
         "returned|[{'t': 1}, RuntimeError('coroutine is being awaited already')]"),
        ("driven-by-its-iterator", "list(raw().__await__())", "returned|[None]"),
    ]
]

# A lookup that fails where the package reads an attribute of what it was given raises
# AttributeError, as the same Python code would.
LOOKUP_ROWS = [
    ("lookup-inspect-tools-without-mcp",
     "from velmorix.core.tools.mcp_tool.mcp_tool_manager import MCPManager\n"
     "m = MCPManager(mcp=None)\ndel m.mcp\nreport(lambda: asyncio.run(m.inspect_tools()))",
     "AttributeError|'MCPManager' object has no attribute 'mcp'"),
    *[
        (f"lookup-create-app-{cmd}",
         f"import argparse\nfrom velmorix.cli.{cmd} import create_app\n"
         "report(lambda: create_app(argparse.Namespace(manager_path='/m')))",
         "AttributeError|'Namespace' object has no attribute 'task_path'")
        for cmd in ("fastapi_mcp_composition_serve", "fastapi_mcp_toolmanage_serve")
    ],
    *[
        (f"lookup-lifespan-property-raises-{cls}",
         f"from velmorix import core\nimport velmorix.core.composition.fastapi_mcp_composition\n"
         "import velmorix.core.tools.mcp_tool.fastapi_mcp_toolmanage\n"
         f"from {module} import {cls}\n"
         f"class Sub({cls}):\n"
         "    @property\n"
         "    def _combined_lifespan(self):\n"
         "        raise AttributeError('no lifespan here')\n"
         "report(lambda: Sub())",
         "AttributeError|no lifespan here")
        for module, cls in [
            ("velmorix.core.composition.fastapi_mcp_composition", "MCPCompositionServer"),
            ("velmorix.core.tools.mcp_tool.fastapi_mcp_toolmanage", "MCPToolManageServer"),
        ]
    ],
    # isinstance() raises what the object's __class__ raises
    ("lookup-keep-sessions-class-raises",
     "from velmorix.core.proxy.mcp_proxy_from_url import _keep_sessions\n"
     "class Odd:\n"
     "    def __getattribute__(self, name):\n"
     "        raise (RuntimeError if name == '__class__' else AttributeError)(name)\n"
     "report(lambda: _keep_sessions(Odd()))",
     "RuntimeError|__class__"),
    # hasattr() and getattr() with a fallback stand in only for AttributeError
    ("lookup-keep-sessions-routes-raises",
     "from velmorix.core.proxy.mcp_proxy_from_url import _keep_sessions\n"
     "class Odd:\n"
     "    @property\n"
     "    def routes(self):\n"
     "        raise RuntimeError('routes')\n"
     "report(lambda: _keep_sessions(Odd()))",
     "RuntimeError|routes"),
]

# Class bodies built by the runtime call the metaclass and helpers a caller may replace.
CLASSES = [
    ("prepare_class-returns-list",
     "types.prepare_class = lambda name, bases=(), kwds=None: [type, {}, {}]\n"
     "report(lambda: __import__('velmorix'))",
     "TypeError|types.prepare_class() must return a tuple (metaclass, namespace, kwds)"),
    ("method-called-before-its-class-exists",
     """
import pydantic
class Early(type(pydantic.BaseModel)):
    def __new__(meta, name, bases, ns, **kw):
        if "__init__" in ns and ns["__module__"].startswith("velmorix"):
            ns["__init__"](object(), name="x")
        return super().__new__(meta, name, bases, ns, **kw)
class Base(pydantic.BaseModel, metaclass=Early):
    pass
pydantic.BaseModel = Base
report(lambda: __import__("velmorix.core.tools.http_tool.tool_entities"))
""",
     "RuntimeError|super(): empty __class__ cell"),
    ("from-import-of-module-without-text-name",
     "import velmorix, fastmcp.server.proxy, fastapi, contextlib\n"
     "contextlib.__name__ = 5\n"
     "del contextlib.asynccontextmanager, contextlib.__file__\n"
     "report(lambda: __import__('velmorix.cli.fastapi_mcp_toolmanage_serve'))",
     "ImportError|cannot import name 'asynccontextmanager' from '<unknown module name>' "
     "(unknown location)"),
]

# Loops over what a caller hands over (or replaced) read it as Python's `for` and unpacking
# do, whatever it yields and whatever the loop's body does to it.
INTEGRATION = """
from fastmcp import FastMCP
from velmorix.core.base.integration_mcp2fastapi import ASGIIntegrationMCP
integrator = ASGIIntegrationMCP([])
served = FastMCP("served").http_app(path="/")
class Paths:
    def __init__(self, items):
        self._items = items
    def items(self):
        return self._items
    def keys(self):
        return [pair[0] for pair in self._items if isinstance(pair, (list, tuple))]
"""


def mounted_paths_row(items):
    return INTEGRATION + f"integrator.mounted_paths = Paths({items})\n" + (
        "report(lambda: [r.path for r in integrator.create_app().routes if r.path == '/a'])\n")


INTEGRATION_SERVERS_ROWS = [
    # the servers given are read as a `for` loop reads them
    ("integration-servers-endless-after-a-bad-first",
     "import itertools\n"
     "from velmorix.core.base.integration_mcp2fastapi import ASGIIntegrationMCP\n"
     "report(lambda: ASGIIntegrationMCP(itertools.repeat('x')))",
     "AttributeError|'str' object has no attribute 'name'"),
    ("integration-servers-length-lies",
     "from velmorix.core.base.integration_mcp2fastapi import ASGIIntegrationMCP\n"
     "class Lying:\n"
     "    def __len__(self): return 2 ** 62\n"
     "    def __iter__(self): return iter(())\n"
     "report(lambda: ASGIIntegrationMCP(Lying()).mounted_paths)",
     "returned|{}"),
]

ITERATION_ROWS = [
    (f"create-app-mounted-paths-{row_id}", mounted_paths_row(items), expected)
    for row_id, items, expected in [
        ("pairs-as-lists", '[["/a", served]]', "returned|['/a']"),
        ("item-not-iterable", "[5]", "TypeError|cannot unpack non-iterable int object"),
        ("item-too-short", '[("/a",)]', "ValueError|not enough values to unpack (expected 2, got 1)"),
        ("item-too-long", '[["/a", served, 3]]',
         "ValueError|too many values to unpack (expected 2, got 3)"),
        ("items-not-iterable", "5", "TypeError|'int' object is not iterable"),
    ]
] + [
    # The mounted applications' keys change while the application is being built: Python
    # refuses to go on walking a dict that changed size.
    ("create-app-mounted-paths-change-size",
     INTEGRATION + """
integrator.mounted_paths = {"/a": served}
import fastapi
original = fastapi.FastAPI.mount
def mount(self, path, app, name=None):
    integrator.mounted_paths["/b" + str(len(integrator.mounted_paths))] = served
    return original(self, path, app, name)
fastapi.FastAPI.mount = mount
report(lambda: integrator.create_app())
""", "RuntimeError|dictionary changed size during iteration"),
]

# The stdio bridge unpacks the pair of streams it makes for its child's session, as
# `send, receive = anyio.create_memory_object_stream(0)` would.
STREAMS = """
import anyio, os, tempfile
from fastmcp import Client
from velmorix.core.proxy.mcp_proxy_local2http import get_local2http_proxy_mcp
script = os.path.join(tempfile.mkdtemp(), "idle.py")
with open(script, "w") as f:
    f.write("import time\\ntime.sleep(30)\\n")
real = anyio.create_memory_object_stream
class Streams:
    def __getitem__(self, item_type):
        return real[item_type]
    def __call__(self, size):
        return MADE
anyio.create_memory_object_stream = Streams()
async def listing():
    async with Client(get_local2http_proxy_mcp(script, "bridge")) as client:
        return await client.list_tools()
def listed():
    try:
        return asyncio.run(listing())
    except Exception as e:
        raise RuntimeError(f"{type(e).__name__}: {str(e).replace(script, 'idle.py')}")
"""

STREAM_ROWS = [
    (f"bridge-streams-{row_id}", STREAMS + f"MADE = {made}\nreport(listed)\n",
     "RuntimeError|McpError: Client failed to connect: 'python3 idle.py' failed the MCP "
     "handshake: " + message)
    for row_id, made, message in [
        ("not-iterable", "5", "cannot unpack non-iterable int object"),
        ("one-item", "(1,)", "not enough values to unpack (expected 2, got 1)"),
    ]
]

# The manager tools walk the task server's mounted servers; a subclass whose task server
# is a property making a fresh object each time must not leave the loop reading one that
# is already gone.
FRESH_TASK_SERVER = """
from fastmcp import Client
from velmorix.core.composition.fastapi_mcp_composition import MCPCompositionServer
class Fresh(MCPCompositionServer):
    pass
application = Fresh()
def fresh(self):
    made = types.SimpleNamespace()
    made._mounted_servers = []
    return made
Fresh.task_mcp = property(fresh)
async def call(name, arguments):
    async with Client(application.manager_mcp) as client:
        return [block.text for block in (await client.call_tool(name, arguments)).content]
"""

COMPOSITION_ROWS = [
    (f"composition-fresh-task-server-{tool}",
     FRESH_TASK_SERVER + f"report(lambda: asyncio.run(call({tool!r}, {arguments})))\n",
     "returned|[]")
    for tool, arguments in [("list_mcp_servers", "{}"), ("delete_mcp_server", "{'name': 'x'}")]
]

ROWS = (AEXIT_ROWS + REENTRY_ROWS + CORO_ROWS + IMPORTER_ROWS + FUNCTION_ROWS + CLASSES
        + BINDING_ROWS + RAW_ROWS + LOOKUP_ROWS + INTEGRATION_SERVERS_ROWS + ITERATION_ROWS
        + STREAM_ROWS
        + COMPOSITION_ROWS)


@pytest.fixture(scope="module")
def outcomes(python):
    """Every row's child, a few at a time: row id -> completed process."""

    def run(code):
        return python(PRELUDE + textwrap.dedent(code), env={"PYTHONWARNINGS": "ignore"})

    workers = min(4, os.cpu_count() or 1)
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        futures = {row_id: pool.submit(run, code) for row_id, code, _ in ROWS}
        return {row_id: f.result() for row_id, f in futures.items()}


@pytest.mark.parametrize("row_id, expected", [(r[0], r[2]) for r in ROWS],
                         ids=[r[0] for r in ROWS])
def test_hostile_call(outcomes, row_id, expected):
    r = outcomes[row_id]
    assert r.returncode == 0, f"child ended with status {r.returncode}\n{r.stderr[-3000:]}"
    lines = [line for line in r.stdout.splitlines() if line.startswith("OUTCOME|")]
    assert lines, r.stdout + r.stderr[-3000:]
    assert lines[-1].removeprefix("OUTCOME|") == expected
