"""What the package builds is freed once its user drops it, as the same objects written in
Python would be: an application, a server, a manager or a tool leaves nothing behind that
keeps it alive. fastmcp keeps every function it turns into a tool in a bounded cache of its
own for the life of the process, which keeps alive what such a function closes over (an
application whose tools work on it), for the package as for Python code of the same shape:
those are freed once that cache is cleared. Each kind is built, dropped and collected in a
child interpreter of its own."""

import concurrent.futures
import os
import textwrap

import pytest

PRELUDE = """
import gc, os, sys, tempfile, weakref
folder = tempfile.mkdtemp()
def written(name, text):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write(text)
    return path
def report(make):
    made = make()
    ref = weakref.ref(made)
    del made
    gc.collect()
    print("ALIVE", ref() is not None)
    from fastmcp.utilities.types import get_cached_typeadapter
    get_cached_typeadapter.cache_clear()
    gc.collect()
    print("ALIVE ONCE THE LIBRARY FORGETS ITS TOOLS", ref() is not None)
"""

# Kept by fastmcp's cache of tool functions until it is cleared, as their shape in Python is.
KEPT_BY_THE_LIBRARY = {
    "MCPCompositionServer": "python-application-with-tools",
    "MCPCompositionServer-task-server": "python-application-with-tools-task-server",
    "MCPToolManageServer": "python-application-with-tools",
    "MCPToolManageServer-task-server": "python-application-with-tools-task-server",
}

PYTHON_APPLICATION = """
from fastapi import FastAPI
from fastmcp import FastMCP
class Application(FastAPI):
    def __init__(self):
        super().__init__()
        self.manager_mcp = FastMCP("manager")
        self.task_mcp = FastMCP("task")
        @self.manager_mcp.tool
        def list_servers() -> list:
            return [record.server.name for record in self.task_mcp._mounted_servers]
        @self.manager_mcp.tool
        async def change(name: str) -> list:
            return [name, self.task_mcp.name]
"""

KINDS = {
    "MCPCompositionServer": """
from velmorix.core.composition.fastapi_mcp_composition import MCPCompositionServer
report(MCPCompositionServer)
""",
    "MCPCompositionServer-task-server": """
from velmorix.core.composition.fastapi_mcp_composition import MCPCompositionServer
report(lambda: MCPCompositionServer().task_mcp)
""",
    "MCPToolManageServer": """
from velmorix.core.tools.mcp_tool.fastapi_mcp_toolmanage import MCPToolManageServer
report(MCPToolManageServer)
""",
    "MCPToolManageServer-task-server": """
from velmorix.core.tools.mcp_tool.fastapi_mcp_toolmanage import MCPToolManageServer
report(lambda: MCPToolManageServer().task_mcp)
""",
    "python-application-with-tools": PYTHON_APPLICATION + """
report(Application)
""",
    "python-application-with-tools-task-server": PYTHON_APPLICATION + """
report(lambda: Application().task_mcp)
""",
    "MCPManager": """
from fastmcp import FastMCP
from velmorix.core.tools.mcp_tool.mcp_tool_manager import MCPManager
report(lambda: MCPManager(mcp=FastMCP("served")))
""",
    "YAMLMCP": """
from velmorix.core.split_define.yaml_mcp import YAMLMCP
described = written("d.yaml", "server:\\n  name: n\\n  instructions: i\\n"
                              "tools:\\n  add:\\n    description: adds\\n")
def make():
    mcp = YAMLMCP(described)
    @mcp.tool
    def add(a: int, b: int) -> int:
        return a + b
    return mcp
report(make)
""",
    "ASGIIntegrationMCP-with-application": """
from fastmcp import FastMCP
from velmorix.core.base.integration_mcp2fastapi import ASGIIntegrationMCP
def make():
    integrator = ASGIIntegrationMCP([FastMCP("one"), FastMCP("two")])
    integrator.app = integrator.create_app()
    return integrator
report(make)
""",
    "remote-proxy": """
from velmorix.core.proxy.mcp_proxy_from_url import get_http2http_proxy_mcp
report(lambda: get_http2http_proxy_mcp("http://127.0.0.1:9/mcp", "bridge"))
""",
    "remote-proxy-client": """
from velmorix.core.proxy.mcp_proxy_from_url import get_http2http_proxy_mcp
def make():
    proxy = get_http2http_proxy_mcp("http://127.0.0.1:9/mcp", "bridge")
    return proxy.client_factory()
report(make)
""",
    "local-bridge": """
from velmorix.core.proxy.mcp_proxy_local2http import get_local2http_proxy_mcp
script = written("s.py", "print(1)\\n")
report(lambda: get_local2http_proxy_mcp(script, "bridge"))
""",
    "ApiTool": """
from velmorix.core.tools.http_tool.api_tool import ApiTool
from velmorix.core.tools.http_tool.tool_bundle import ApiToolBundle
def make():
    bundle = ApiToolBundle(server_url="http://127.0.0.1:9/", method="get",
                           operation_id="op", openapi={}, parameters=None)
    return ApiTool(api_bundle=bundle)
report(make)
""",
    "AgentFileDB": """
from velmorix.utils.file_db import AgentFileDB
report(lambda: AgentFileDB(os.path.join(folder, "db")))
""",
    "converted-OpenAPI-server": """
import asyncio
from velmorix.core.openapi.openapi2mcp import get_mcp
document = {
    "openapi": "3.0.0", "info": {"title": "t", "version": "1"},
    "paths": {"/items/{id}": {"get": {"operationId": "item", "parameters": [
        {"name": "id", "in": "path", "required": True, "schema": {"type": "string"}}],
        "responses": {"200": {"description": "the item"}}}}},
}
report(lambda: asyncio.run(get_mcp("http://127.0.0.1:9", document)))
""",
}


@pytest.fixture(scope="module")
def outcomes(python):
    def run(code):
        return python(PRELUDE + textwrap.dedent(code), env={"PYTHONWARNINGS": "ignore"})

    with concurrent.futures.ThreadPoolExecutor(min(4, os.cpu_count() or 1)) as pool:
        futures = {kind: pool.submit(run, code) for kind, code in KINDS.items()}
        return {kind: f.result() for kind, f in futures.items()}


def alive(outcome, line):
    assert outcome.returncode == 0, outcome.stderr[-3000:]
    for seen in outcome.stdout.splitlines():
        if seen.startswith(line + " "):
            return seen[len(line) + 1:] == "True"
    raise AssertionError(outcome.stdout + outcome.stderr[-3000:])


@pytest.mark.parametrize("kind", [kind for kind in KINDS if not kind.startswith("python-")])
def test_dropped_instance_is_freed(outcomes, kind):
    line = "ALIVE ONCE THE LIBRARY FORGETS ITS TOOLS" if kind in KEPT_BY_THE_LIBRARY else "ALIVE"
    assert not alive(outcomes[kind], line)


@pytest.mark.parametrize("kind", KEPT_BY_THE_LIBRARY)
def test_kept_as_long_as_python_code_of_its_shape(outcomes, kind):
    python_code = outcomes[KEPT_BY_THE_LIBRARY[kind]]
    for line in ("ALIVE", "ALIVE ONCE THE LIBRARY FORGETS ITS TOOLS"):
        assert alive(outcomes[kind], line) == alive(python_code, line), line


def test_tool_outliving_its_application(python):
    # Kept on its own, the manager server's tool keeps its application, and works.
    r = python(PRELUDE + textwrap.dedent("""
        import asyncio
        from fastmcp import Client
        from velmorix.core.composition.fastapi_mcp_composition import MCPCompositionServer
        manager = MCPCompositionServer().manager_mcp
        gc.collect()
        async def main():
            async with Client(manager) as client:
                result = await client.call_tool("list_mcp_servers", {}, raise_on_error=False)
                return result.is_error, [block.text for block in result.content]
        print("RESULT", *asyncio.run(main()))
    """), env={"PYTHONWARNINGS": "ignore"})
    assert r.returncode == 0, r.stderr[-3000:]
    assert "RESULT False []" in r.stdout.splitlines(), r.stdout
