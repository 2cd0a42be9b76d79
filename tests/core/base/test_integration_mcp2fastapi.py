import asyncio
import json
import os
import sys
from contextlib import asynccontextmanager

import httpx
import pytest
import uvicorn
from fastapi import FastAPI
from fastmcp import Client, FastMCP
from starlette.routing import Mount

from velmorix.core.base.integration_mcp2fastapi import ASGIIntegrationMCP

TESTS = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEMO = os.path.join(TESTS, "fixtures", "run_integration_demo.py")


def server(name, log=None, fail_on=()):
    """A FastMCP server with one tool `whoami`; its lifespan writes to `log` and raises
    where `fail_on` says ("enter" or "exit")."""

    @asynccontextmanager
    async def lifespan(_):
        log.append(("enter", name))
        if "enter" in fail_on:
            raise RuntimeError(f"{name} cannot start")
        try:
            yield
        finally:
            log.append(("exit", name))
            if "exit" in fail_on:
                raise RuntimeError(f"{name} cannot stop")

    mcp = FastMCP(name=name, lifespan=lifespan) if log is not None else FastMCP(name=name)

    @mcp.tool
    def whoami() -> str:
        return name

    return mcp


class RecordingApp:
    """A stand-in sub-application that answers with the scope it was given."""

    def __init__(self, name, log):
        self.name, self.log = name, log

    async def __call__(self, scope, receive, send):
        body = json.dumps(
            {
                "path": scope["path"],
                "root_path": scope.get("root_path", ""),
                "raw_path": scope["raw_path"].decode(),
                "query": scope["query_string"].decode(),
            }
        ).encode()
        await send({"type": "http.response.start", "status": 200,
                    "headers": [(b"content-type", b"application/json")]})
        await send({"type": "http.response.body", "body": body})

    def lifespan(self, app):
        @asynccontextmanager
        async def cm():
            self.log.append(("enter", self.name))
            yield
            self.log.append(("exit", self.name))

        return cm()


@asynccontextmanager
async def served(app, port):
    config = uvicorn.Config(app, host="127.0.0.1", port=port, log_level="warning")
    uv = uvicorn.Server(config)
    task = asyncio.create_task(uv.serve())
    try:
        async with asyncio.timeout(30):
            while not uv.started:
                if task.done():
                    task.result()
                    pytest.fail("uvicorn ended before it started")
                await asyncio.sleep(0.02)
        yield f"http://127.0.0.1:{port}"
    finally:
        uv.should_exit = True
        await asyncio.wait_for(task, 30)


@pytest.mark.parametrize(
    "names, keys",
    [
        (["MCP1", "MCP2", "MCP3"], ["/mcp1", "/mcp2", "/mcp3"]),
        # full Unicode lower-casing, nothing trimmed or escaped
        (["ΟΔΟΣ", " My Server", "a/b"], ["/οδος", "/ my server", "/a/b"]),
        ([], []),
    ],
)
def test_each_server_is_keyed_and_mounted_by_its_lower_cased_name(names, keys):
    mcps = [server(n) for n in names]
    integrator = ASGIIntegrationMCP(mcps)
    assert integrator.mcps is mcps
    assert list(integrator.mounted_paths) == keys
    for (key, sub_app), mcp in zip(integrator.mounted_paths.items(), mcps, strict=True):
        assert sub_app.state.path == "/"
        assert sub_app.state.fastmcp_server is mcp

    app = integrator.create_app()
    assert isinstance(app, FastAPI)
    mounts = [(r.path, r.app) for r in app.routes if isinstance(r, Mount)]
    assert mounts == list(integrator.mounted_paths.items())


@pytest.mark.parametrize(
    "names, refused",
    [
        (["Alpha", "beta", "alpha"], "Servers 'Alpha' and 'alpha' would both be served at /alpha"),
        (["ΟΔΟΣ", "οδος"], "Servers 'ΟΔΟΣ' and 'οδος' would both be served at /οδος"),
        (["a", "a/b"], "Server 'a/b' would be served at /a/b, inside /a where server 'a' is served"),
        (["a/b", "A"], "Server 'A' would be served at /a, around /a/b where server 'a/b' is served"),
        (["Docs"], "Server 'Docs' would be served at /docs, which the application keeps for its own pages"),
        (["openapi.json"], "Server 'openapi.json' would be served at /openapi.json, which the application keeps for its own pages"),
        (["redoc"], "Server 'redoc' would be served at /redoc, which the application keeps for its own pages"),
        (["docs/oauth2-redirect"], "Server 'docs/oauth2-redirect' would be served at /docs/oauth2-redirect, which the application keeps for its own pages"),
        (["../up"], "Server '../up' cannot be served at /../up: a client cannot request that path"),
        (["a/./b"], "Server 'a/./b' cannot be served at /a/./b: a client cannot request that path"),
        (["a//b"], "Server 'a//b' cannot be served at /a//b: a client cannot request that path"),
        (["a/"], "Server 'a/' cannot be served at /a/: a client cannot request that path"),
        (["/x"], "Server '/x' cannot be served at //x: a client cannot request that path"),
        # a URL's path ends at "?" or "#"; the server decodes "%" with what follows it; no
        # request line carries a control character
        (["x?y"], "Server 'x?y' cannot be served at /x?y: a client cannot request that path"),
        (["x#y"], "Server 'x#y' cannot be served at /x#y: a client cannot request that path"),
        (["100%"], "Server '100%' cannot be served at /100%: a client cannot request that path"),
        (["%2e%2E"],
         "Server '%2e%2E' cannot be served at /%2e%2e: a client cannot request that path"),
        (["tab\tname"],
         "Server 'tab\\tname' cannot be served at /tab\tname: a client cannot request that path"),
        (["del\x7f"],
         "Server 'del\\x7f' cannot be served at /del\x7f: a client cannot request that path"),
    ],
)
def test_names_that_collide_or_cannot_be_served_are_refused(names, refused):
    made = []

    class Recorded(FastMCP):
        def http_app(self, *args, **kwargs):
            made.append(self.name)
            return super().http_app(*args, **kwargs)

    with pytest.raises(ValueError) as err:
        ASGIIntegrationMCP([Recorded(name=n) for n in names])
    assert str(err.value) == refused
    # refused before any server's application was made
    assert made == []


async def test_served_by_uvicorn_each_server_answers_at_its_own_path(get_free_port):
    log = []
    integrator = ASGIIntegrationMCP([server(n, log) for n in ("MCP1", "MCP2", "MCP3")])
    async with served(integrator.create_app(), get_free_port()) as base:
        assert log == [("enter", "MCP1"), ("enter", "MCP2"), ("enter", "MCP3")]
        for path, name in [("/mcp1", "MCP1"), ("/mcp2/", "MCP2"), ("/mcp3", "MCP3"),
                           ("/mcp1/", "MCP1")]:
            async with Client(base + path, timeout=30) as client:
                assert [t.name for t in await client.list_tools()] == ["whoami"]
                assert (await client.call_tool("whoami", {})).data == name
        log.clear()
    assert log == [("exit", "MCP3"), ("exit", "MCP2"), ("exit", "MCP1")]


@pytest.mark.parametrize(
    "url, seen",
    [
        ("/one", {"path": "/one/", "root_path": "/one", "raw_path": "/one", "query": ""}),
        ("/one/", {"path": "/one/", "root_path": "/one", "raw_path": "/one/", "query": ""}),
        ("/one?x=1&y=", {"path": "/one/", "root_path": "/one", "raw_path": "/one",
                         "query": "x=1&y="}),
        ("/one/x", {"path": "/one/x", "root_path": "/one", "raw_path": "/one/x", "query": ""}),
        ("/two", {"path": "/two/", "root_path": "/two", "raw_path": "/two", "query": ""}),
        # no case folding, no prefix match: these reach no mount
        ("/ONE", None),
        ("/on", None),
        ("/onex", None),
    ],
)
@pytest.mark.parametrize("method", ["GET", "POST", "DELETE"])
async def test_bare_mount_paths_reach_the_mounted_root_without_redirect(
    get_free_port, url, seen, method
):
    log = []
    integrator = ASGIIntegrationMCP([])
    integrator.mounted_paths["/one"] = RecordingApp("one", log)
    integrator.mounted_paths["/two"] = RecordingApp("two", log)
    async with served(integrator.create_app(), get_free_port()) as base:
        async with httpx.AsyncClient(follow_redirects=False) as http:
            response = await http.request(method, base + url)
    if seen is None:
        assert response.status_code == 404
    else:
        assert response.status_code == 200
        assert response.json() == seen


async def test_bare_path_reaches_the_mcp_endpoint(get_free_port):
    integrator = ASGIIntegrationMCP([server("MCP1")])
    async with served(integrator.create_app(), get_free_port()) as base:
        async with httpx.AsyncClient(follow_redirects=False) as http:
            bare, slashed, other = [
                await http.post(base + p, json={}, headers={"accept": "text/plain"})
                for p in ("/mcp1", "/mcp1/", "/mcp2")
            ]
    assert bare.status_code == slashed.status_code not in (307, 404)
    assert bare.text == slashed.text
    assert other.status_code == 404


@pytest.mark.parametrize(
    "fail, raised, log",
    [
        # start-up stops at the failing lifespan after leaving those already entered; the
        # MCP library's task group hands the error on inside a group
        ({"B": "enter"}, pytest.RaisesGroup(pytest.RaisesExc(RuntimeError, match="^B cannot start$")),
         [("enter", "A"), ("enter", "B"), ("exit", "A")]),
        # shutdown leaves every lifespan and raises the last failure
        ({"A": "exit", "C": "exit"}, pytest.RaisesExc(RuntimeError, match="^A cannot stop$"),
         [("enter", "A"), ("enter", "B"), ("enter", "C"),
          ("exit", "C"), ("exit", "B"), ("exit", "A")]),
    ],
)
async def test_lifespan_failures(fail, raised, log):
    events = []
    integrator = ASGIIntegrationMCP(
        [server(n, events, fail_on=(fail.get(n, ""),)) for n in ("A", "B", "C")]
    )
    app = integrator.create_app()
    with raised:
        async with app.router.lifespan_context(app):
            pass
    assert events == log


async def test_each_app_has_its_own_mounts_and_reads_the_mapping_when_it_starts(get_free_port):
    log = []
    integrator = ASGIIntegrationMCP([])
    integrator.mounted_paths["/one"] = RecordingApp("one", log)
    first = integrator.create_app()
    integrator.mounted_paths["/late"] = RecordingApp("late", log)
    second = integrator.create_app()
    assert first is not second

    def mounts(app):
        return {r.path: r.app for r in app.routes if isinstance(r, Mount)}

    assert mounts(first) == {"/one": integrator.mounted_paths["/one"]}
    assert mounts(second) == integrator.mounted_paths
    async with served(first, get_free_port()) as base:
        # the late entry's lifespan runs, but the first app neither mounts nor rewrites it
        assert log == [("enter", "one"), ("enter", "late")]
        async with httpx.AsyncClient(follow_redirects=False) as http:
            assert (await http.get(base + "/late")).status_code == 404
            assert (await http.get(base + "/late/")).status_code == 404
    assert log[2:] == [("exit", "late"), ("exit", "one")]


async def test_demonstration_serves_three_servers(spawn, get_free_port):
    port = get_free_port()
    proc = spawn.start([sys.executable, DEMO, str(port)], port=port)
    requested = [line for line in spawn.log_of(proc).splitlines() if line.startswith("requested ")]
    assert [json.loads(line.split(" ", 1)[1]) for line in requested] == [
        {"host": "0.0.0.0", "port": 8080}
    ]
    base = f"http://127.0.0.1:{port}"
    for path, tool, result in [("/mcp1", "add", 5), ("/mcp2", "sub", -1), ("/mcp3/", "mul", 6)]:
        async with Client(base + path, timeout=30) as client:
            (listed,) = await client.list_tools()
            assert (listed.name, listed.description) == (tool, None)
            assert listed.inputSchema["required"] == ["a", "b"]
            assert {p["type"] for p in listed.inputSchema["properties"].values()} == {"integer"}
            assert (await client.call_tool(tool, {"a": 2, "b": 3})).data == result
