import asyncio
import inspect
import json
import os
import shutil
import sys
import tracemalloc
from typing import Any, Dict, List, Optional

import fastmcp
import fastmcp.server.openapi
import httpx
import pytest
from fastmcp import Client, FastMCP
from fastmcp.exceptions import ToolError
from fastmcp.server.openapi import OpenAPITool
from fastmcp.tools import Tool

from velmorix.core.openapi import openapi2mcp as script

MODULE = "velmorix.core.openapi.openapi2mcp"
TESTS = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FIXTURES = os.path.join(TESTS, "fixtures")
SERVICE_OPERATIONS = {"get_item", "list_items", "create_item"}
CONVERTED_NAME = "OpenAPI to MCP Converted Server"


@pytest.fixture(scope="module")
def service(spawn_module, get_free_port):
    """The inventory service on loopback; its base URL and its process."""
    port = get_free_port()
    proc = spawn_module.start(
        [sys.executable, os.path.join(FIXTURES, "inventory_service.py"), str(port)], port=port
    )
    return f"http://127.0.0.1:{port}", proc


@pytest.fixture
def recorded_clients(monkeypatch):
    """Every httpx.AsyncClient made while the test runs, in order."""
    made = []

    class Recording(httpx.AsyncClient):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            made.append(self)

    monkeypatch.setattr(httpx, "AsyncClient", Recording)
    return made


def test_functions_have_the_published_signatures():
    assert sorted(k for k in vars(script) if not k.startswith("__")) == sorted(
        ["Optional", "Dict", "Any", "FastMCP", "httpx", "asyncio", "sys", "List", "Union",
         "argparse", "get_config", "fetch_openapi_json", "get_mcp", "FETCH_MAX_BYTES",
         "FETCH_TIMEOUT"]
    )
    assert str(inspect.signature(script.get_config)) == str(
        inspect.Signature([inspect.Parameter("args", inspect.Parameter.POSITIONAL_OR_KEYWORD,
                                             default=None, annotation=Optional[List[str]])])
    )
    assert script.fetch_openapi_json.__annotations__ == {"url": str, "return": dict}
    assert script.get_mcp.__annotations__ == {
        "base_url": str, "openapi_spec": Optional[Dict[str, Any]], "return": Optional[FastMCP]
    }
    assert script.get_mcp.__defaults__ == (None,)
    assert not inspect.iscoroutinefunction(script.get_config)
    assert inspect.iscoroutinefunction(script.fetch_openapi_json)
    assert inspect.iscoroutinefunction(script.get_mcp)
    assert script.get_config.__doc__ is script.get_mcp.__doc__ is script.__doc__ is None


@pytest.mark.parametrize(
    "argv, given, base_url",
    [
        ([], None, "http://0.0.0.0:10050"),
        (["--base_url", "http://svc:1"], None, "http://svc:1"),
        (["--base_url=http://svc:2/"], None, "http://svc:2/"),
        # the list handed in is not what is parsed: the process's own arguments are
        ([], ["--base_url", "http://ignored"], "http://0.0.0.0:10050"),
        (["--base_url", "http://own"], ["--base_url", "http://ignored"], "http://own"),
    ],
)
def test_get_config_parses_the_process_arguments(monkeypatch, argv, given, base_url):
    monkeypatch.setattr(sys, "argv", ["prog", *argv])
    assert vars(script.get_config(given)) == {"base_url": base_url}


@pytest.mark.parametrize(
    "base_url, fetched",
    [
        ("http://0.0.0.0:10050", "http://0.0.0.0:10050/openapi.json"),
        ("http://svc:1/", "http://svc:1//openapi.json"),
        ("http://svc:1/api/v2", "http://svc:1/api/v2/openapi.json"),
    ],
)
async def test_get_mcp_fetches_base_url_plus_document_path(monkeypatch, base_url, fetched):
    urls = []

    async def fetch(url):
        urls.append(url)
        return None

    monkeypatch.setattr(script, "fetch_openapi_json", fetch)
    assert await script.get_mcp(base_url) is None
    assert urls == [fetched]


@pytest.mark.parametrize("document", [{}, [], 0, ""])
async def test_get_mcp_with_a_false_document_builds_nothing(
    monkeypatch, recorded_clients, document
):
    async def fetch(url):
        raise AssertionError("fetched although a document was given")

    monkeypatch.setattr(script, "fetch_openapi_json", fetch)
    assert await script.get_mcp("http://127.0.0.1:9", document) is None
    assert recorded_clients == []


async def test_get_mcp_with_a_document_fetches_nothing(capfd, service):
    base_url, _ = service
    async with httpx.AsyncClient() as client:
        document = (await client.get(base_url + "/openapi.json")).json()
    document["info"]["title"] = "Some other title"
    # nothing answers at this base URL: a fetch would report a request error
    server = await script.get_mcp("http://127.0.0.1:9", document)
    assert server.name == CONVERTED_NAME
    assert set((await server.get_tools())) == SERVICE_OPERATIONS
    assert capfd.readouterr().err.count("error: ") == 0


async def test_fetch_client_is_closed_and_tool_client_stays_open(service, recorded_clients):
    base_url, _ = service
    server = await script.get_mcp(base_url)
    fetch_client, tool_client = recorded_clients
    assert fetch_client.is_closed
    assert not tool_client.is_closed
    assert tool_client.base_url == httpx.URL(base_url)
    assert server._client is tool_client
    await tool_client.aclose()


@pytest.mark.parametrize(
    "path, report",
    [
        ("/missing", "HTTP error: 404 - no document here\nask the owner\n"),
        ("/moved", "HTTP error: 307 - \n"),
        ("/text", "Other error: the document at {url} is not JSON (text/plain; charset=utf-8): "
                  "Expecting value: line 1 column 1 (char 0)\n"),
        ("/html", "Other error: the document at {url} is not JSON (text/html; charset=utf-8): "
                  "Expecting value: line 1 column 1 (char 0)\n"),
        ("/array", "Other error: the document at {url} is an array, not a JSON object\n"),
        (None, "Request error: All connection attempts failed\n"),
    ],
)
async def test_fetch_failures_are_reported_on_stderr_only(
    capfd, service, recorded_clients, get_free_port, path, report
):
    base_url, _ = service
    url = (base_url + path if path else f"http://127.0.0.1:{get_free_port()}") + "/openapi.json"
    assert await script.fetch_openapi_json(url) is None
    assert capfd.readouterr() == ("", report.format(url=url))
    assert [c.is_closed for c in recorded_clients] == [True]


@pytest.fixture
def small_bounds(monkeypatch):
    """Fetch bounds a test can wait out: 100 kB and half a second."""
    monkeypatch.setattr(script, "FETCH_MAX_BYTES", 100_000)
    monkeypatch.setattr(script, "FETCH_TIMEOUT", 0.5)


@pytest.mark.parametrize(
    "path, report",
    [
        ("/endless", "Other error: the document at {url} is larger than 100000 bytes\n"),
        ("/large", "Other error: the document at {url} is larger than 100000 bytes\n"),
        ("/compressed", "Other error: the document at {url} is larger than 100000 bytes\n"),
        ("/trickle", "Request error: no complete document from {url} within 0.5 seconds\n"),
        ("/slow", "Request error: no complete document from {url} within 0.5 seconds\n"),
    ],
)
async def test_fetch_is_bounded_in_size_and_time(
    capfd, service, recorded_clients, small_bounds, path, report
):
    base_url, _ = service
    url = base_url + path + "/openapi.json"
    started = asyncio.get_running_loop().time()
    assert await script.fetch_openapi_json(url) is None
    assert asyncio.get_running_loop().time() - started < 5
    assert capfd.readouterr() == ("", report.format(url=url))
    assert [c.is_closed for c in recorded_clients] == [True]


async def test_a_document_compressed_twice_is_bounded_while_it_is_decoded(
    capfd, service, recorded_clients, small_bounds
):
    # A few hundred bytes that are 64 MiB once both layers are undone: the bound stops the
    # decoding itself, so the fetch never holds much more than the bound.
    base_url, _ = service
    url = base_url + "/stacked/openapi.json"
    tracemalloc.start()
    try:
        assert await script.fetch_openapi_json(url) is None
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert capfd.readouterr().err == (
        f"Other error: the document at {url} is larger than 100000 bytes\n"
    )
    assert peak < 16 * 2**20
    assert [c.is_closed for c in recorded_clients] == [True]


async def test_a_coding_that_cannot_be_undone_within_the_bound_is_refused(capfd, monkeypatch):
    # Codings of packages the HTTP library uses once they are installed (brotli, zstd):
    # their decoders make all their output at once, so they are neither asked for nor taken.
    class Expanding(httpx._decoders.IdentityDecoder):
        def decode(self, data):
            return data * 1000

    monkeypatch.setitem(httpx._decoders.SUPPORTED_DECODERS, "br", Expanding)
    asked = []

    def answer(request):
        asked.append(request.headers["accept-encoding"])
        return httpx.Response(200, content=b"{}", headers={"content-encoding": "br"})

    class Mocked(httpx.AsyncClient):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, transport=httpx.MockTransport(answer), **kwargs)

    monkeypatch.setattr(httpx, "AsyncClient", Mocked)
    url = "http://svc/openapi.json"
    assert await script.fetch_openapi_json(url) is None
    assert capfd.readouterr().err == (
        f"Other error: the document at {url} is encoded with 'br', which the fetch cannot "
        f"decode within its size bound\n"
    )
    assert asked == ["gzip, deflate"]


@pytest.mark.parametrize("path", ["/large", "/encoded/gzip-twice", "/encoded/deflate",
                                  "/encoded/raw-deflate", "/late"])
async def test_a_document_within_the_bounds_is_fetched(service, path, monkeypatch):
    base_url, _ = service
    monkeypatch.setattr(script, "FETCH_MAX_BYTES", 300_000)
    document = await script.fetch_openapi_json(base_url + path + "/openapi.json")
    if path == "/large":
        assert len(document["padding"]) == 200_000
    else:
        assert document["info"]["title"] == "small"


def test_the_default_bounds_allow_a_large_and_slow_document():
    assert script.FETCH_MAX_BYTES >= 2**20 and script.FETCH_TIMEOUT >= 10


async def test_the_fetch_time_bound_is_the_one_that_applies(service, monkeypatch):
    # The HTTP library's own time-outs (5 seconds by default; here shorter, so that the
    # test need not wait) give way to the fetch's bound: a service that answers within it
    # is not cut off.
    base_url, _ = service

    class Impatient(httpx.AsyncClient):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, timeout=0.2, **kwargs)

    monkeypatch.setattr(httpx, "AsyncClient", Impatient)
    monkeypatch.setattr(script, "FETCH_TIMEOUT", 5)
    document = await script.fetch_openapi_json(base_url + "/late/openapi.json")
    assert document["info"]["title"] == "small"


async def test_a_request_error_without_text_is_named(capfd, monkeypatch):
    def answer(request):
        raise httpx.ReadTimeout("", request=request)

    class Failing(httpx.AsyncClient):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, transport=httpx.MockTransport(answer), **kwargs)

    monkeypatch.setattr(httpx, "AsyncClient", Failing)
    url = "http://svc/openapi.json"
    assert await script.fetch_openapi_json(url) is None
    assert capfd.readouterr().err == f"Request error: ReadTimeout while fetching {url}\n"


@pytest.mark.parametrize(
    "setting, value, shown",
    [
        ("FETCH_MAX_BYTES", 1e6, "1000000.0"),
        ("FETCH_MAX_BYTES", "1000", "'1000'"),
        ("FETCH_MAX_BYTES", -1, "-1"),
        ("FETCH_TIMEOUT", "5", "'5'"),
        ("FETCH_TIMEOUT", -0.5, "-0.5"),
    ],
)
async def test_a_fetch_bound_that_is_no_bound_is_reported(
    capfd, service, recorded_clients, monkeypatch, setting, value, shown
):
    base_url, _ = service
    monkeypatch.setattr(script, setting, value)
    assert await script.fetch_openapi_json(base_url + "/openapi.json") is None
    what = "a whole number of bytes" if setting == "FETCH_MAX_BYTES" else "a number of seconds"
    assert capfd.readouterr() == (
        "", f"Other error: {setting} must be {what} of 0 or more, or None for no bound, "
            f"not {shown}\n"
    )
    assert [c.is_closed for c in recorded_clients] == [True]


async def test_cancelled_fetch_propagates_unreported_and_closes_its_client(
    capfd, service, recorded_clients
):
    base_url, _ = service
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(script.fetch_openapi_json(base_url + "/slow/openapi.json"), 0.5)
    assert capfd.readouterr() == ("", "")
    assert [c.is_closed for c in recorded_clients] == [True]


async def test_failing_report_replaces_the_handled_error(monkeypatch, service, recorded_clients):
    base_url, _ = service

    def broken_print(*args, **kwargs):
        raise OSError("stderr is gone")

    monkeypatch.setattr(script, "print", broken_print, raising=False)
    with pytest.raises(OSError) as info:
        await script.fetch_openapi_json(base_url + "/missing/openapi.json")
    assert isinstance(info.value.__context__, httpx.HTTPStatusError)
    assert [c.is_closed for c in recorded_clients] == [True]


async def test_script_serves_the_service_over_stdio(service, stdio_client):
    base_url, service_proc = service
    async with stdio_client(MODULE, "--base_url", base_url) as client:
        assert client.initialize_result.serverInfo.name == CONVERTED_NAME
        assert {t.name for t in await client.list_tools()} == SERVICE_OPERATIONS
        item = await client.call_tool("get_item", {"item_id": 1})
        assert item.structured_content == {
            "id": 1, "name": "bolt", "stock": 40, "served_by": service_proc.pid
        }
        made = await client.call_tool("create_item", {"name": "washer", "stock": 500})
        listed = await client.call_tool("list_items", {"min_stock": 100})
    assert made.structured_content["name"] == "washer"
    assert [i["name"] for i in listed.structured_content["result"]] == ["washer"]


def test_script_standard_output_carries_only_protocol_messages(service, raw_stdio_session):
    base_url, _ = service
    rc, lines, stderr = raw_stdio_session(
        MODULE, "--base_url", base_url,
        requests=[{"jsonrpc": "2.0", "id": 2, "method": "tools/list"}],
    )
    assert rc == 0, stderr
    messages = [json.loads(line) for line in lines]
    assert [m.get("id") for m in messages] == [1, 2]
    assert {t["name"] for t in messages[1]["result"]["tools"]} == SERVICE_OPERATIONS


@pytest.mark.parametrize(
    "path, expected",
    [
        ("/missing", "HTTP error: 404 - no document here\nask the owner\n"),
        ("/text", "is not JSON (text/plain; charset=utf-8): Expecting value: line 1 column 1"),
        ("/array", "is an array, not a JSON object\n"),
        ("/broken", "ValueError: Invalid OpenAPI schema"),
        (None, "Request error: All connection attempts failed\n"),
    ],
)
def test_script_without_a_server_ends_with_status_1(
    service, run_module, get_free_port, path, expected
):
    base_url, _ = service
    target = base_url + path if path else f"http://127.0.0.1:{get_free_port()}"
    r = run_module(MODULE, "--base_url", target)
    assert (r.returncode, r.stdout) == (1, "")
    assert expected in r.stderr


def test_script_rejects_the_hyphenated_option(run_module):
    r = run_module(MODULE, "--base-url", "http://127.0.0.1:9")
    assert (r.returncode, r.stdout) == (2, "")
    # the program name is the module's origin, as for any script run with -m
    assert "usage: openapi2mcp.py [-h] [--base_url BASE_URL]" in r.stderr
    assert "openapi2mcp.py: error: unrecognized arguments: --base-url" in r.stderr


@pytest.mark.parametrize("document", ["twilio_api_v2010.json", "box.json"])
async def test_every_operation_of_a_real_document_becomes_a_tool(
    spawn, get_free_port, tmp_path, document, openapi_documents_dir
):
    source = os.path.join(openapi_documents_dir, document)
    shutil.copy(source, tmp_path / "openapi.json")
    port = get_free_port()
    spawn.start(
        [sys.executable, "-m", "http.server", str(port), "--bind", "127.0.0.1",
         "--directory", str(tmp_path)],
        port=port,
    )
    with open(source) as f:
        paths = json.load(f)["paths"]
    methods = {"get", "put", "post", "delete", "patch", "options", "head", "trace"}
    operations = sorted((m.upper(), p) for p, item in paths.items() for m in item if m in methods)

    server = await script.get_mcp(f"http://127.0.0.1:{port}")
    tools = await server.get_tools()
    assert sorted((t._route.method, t._route.path) for t in tools.values()) == operations
    await server._client.aclose()


@pytest.fixture(scope="module")
def echo_service(spawn_module, get_free_port):
    """The request echo service on loopback; its base URL."""
    port = get_free_port()
    spawn_module.start(
        [sys.executable, os.path.join(FIXTURES, "request_echo_service.py"), str(port)], port=port
    )
    return f"http://127.0.0.1:{port}"


@pytest.fixture
async def echo_client(echo_service):
    server = await script.get_mcp(echo_service)
    async with Client(server) as client:
        yield client
    await server._client.aclose()


@pytest.mark.parametrize(
    "user_id",
    ["x y#z?w", "{order_id}", "%2F%2e%2e", "é&ü=", "a.b", "...", "~user"],
)
async def test_a_path_argument_fills_its_own_segment(echo_client, user_id):
    result = await echo_client.call_tool("get_order", {"user_id": user_id, "order_id": "7"})
    assert result.structured_content["user"] == user_id
    assert result.structured_content["order"] == "7"
    assert result.structured_content["raw_path"].count("/") == 4


@pytest.mark.parametrize("user_id", ["a/../b", "../../items/3?verbose=true#", "é/ü", "a/b"])
async def test_a_path_argument_with_a_slash_reaches_no_other_operation(echo_client, user_id):
    # The service decodes the path before routing, so an encoded "/" matches none of its
    # operations: it answers 404 instead of answering for another user or operation.
    with pytest.raises(ToolError, match=r"HTTP error 404: Not Found - \{'detail': 'Not Found'\}"):
        await echo_client.call_tool("get_order", {"user_id": user_id, "order_id": "7"})


@pytest.mark.parametrize("user_id", ["..", ".", ""])
async def test_a_path_argument_that_would_leave_its_segment_is_refused(echo_client, user_id):
    with pytest.raises(ToolError, match=f"Invalid value {user_id!r} for path parameter user_id"):
        await echo_client.call_tool("get_order", {"user_id": user_id, "order_id": "7"})


@pytest.mark.parametrize("a, b", [(".", ".."), ("..", "."), ("...", "..")])
async def test_a_path_argument_that_shares_its_segment_may_be_dots(echo_client, a, b):
    result = await echo_client.call_tool("get_pair", {"a": a, "b": b})
    assert result.structured_content == {"a": a, "b": b, "raw_path": f"/pairs/{a}-{b}"}


async def test_the_experimental_parser_of_the_library_does_not_take_over(
    echo_service, monkeypatch
):
    # With the library's setting for its experimental parser, FastMCP.from_openapi makes
    # tools of another class, which put path arguments into the URL as they are.
    monkeypatch.setattr(fastmcp.settings.experimental, "enable_new_openapi_parser", True)
    server = await script.get_mcp(echo_service)
    tools = (await server.get_tools()).values()
    assert tools and all(isinstance(t, OpenAPITool) for t in tools)
    async with Client(server) as client:
        with pytest.raises(ToolError, match=r"HTTP error 404: Not Found"):
            await client.call_tool(
                "get_order", {"user_id": "../../items/3?verbose=true#", "order_id": "7"}
            )
        with pytest.raises(ToolError, match="Invalid value '..' for path parameter user_id"):
            await client.call_tool("get_order", {"user_id": "..", "order_id": "7"})
    await server._client.aclose()


async def test_a_tool_the_conversion_cannot_make_safe_is_refused(echo_service, monkeypatch):
    conversion = fastmcp.server.openapi.FastMCPOpenAPI

    def plain_tool(self, route, name, tags):
        self._tool_manager._tools[name] = Tool.from_function(lambda: "as is", name=name)

    monkeypatch.setattr(conversion, "_create_openapi_tool", plain_tool)
    with pytest.raises(RuntimeError, match=r"The conversion made tool '\w+' of class "
                                           r"FunctionTool, whose requests are not assembled"):
        await script.get_mcp(echo_service)


async def test_tools_and_schemas_are_the_library_conversion(echo_service):
    async with httpx.AsyncClient() as client:
        document = (await client.get(echo_service + "/openapi.json")).json()
    plain = FastMCP.from_openapi(openapi_spec=document, client=httpx.AsyncClient(), name="plain")
    ours = await script.get_mcp(echo_service, document)

    async def listing(server):
        async with Client(server) as client:
            return [t.model_dump() for t in await client.list_tools()]

    assert await listing(ours) == await listing(plain)
    assert all(isinstance(t, OpenAPITool) for t in (await ours.get_tools()).values())
    assert (await ours.get_tool("get_order"))._route.path == "/users/{user_id}/orders/{order_id}"


@pytest.mark.parametrize(
    "tool, arguments, expected",
    [
        ("get_item", {"item_id": 3, "verbose": True}, {"item": 3, "verbose": True}),
        ("login", {"username": "ann", "password": "a&b=c d"},
         {"user": "ann", "password": "a&b=c d", "remember": False, "scopes": []}),
        ("login", {"username": "ann", "password": "p", "remember": True, "scopes": ["r", "w"]},
         {"user": "ann", "password": "p", "remember": True, "scopes": ["r", "w"]}),
        ("upload", {"file": "line one\nline two", "note": "n"},
         {"filename": "file", "content": "line one\nline two", "note": "n"}),
        ("upload_many", {"files": ["a", "b"]}, {"result": ["a", "b"]}),
        ("whoami", {"session": "abc"}, {"session": "abc", "cookies": {"session": "abc"}}),
        ("whoami", {"session": 'x; admin=1, "q" \\ é'},
         {"session": 'x; admin=1, "q" \\ é', "cookies": {"session": 'x; admin=1, "q" \\ é'}}),
        # None stands for no value in a list as on its own; a file given a structured
        # value gets the text a plain field would send for it
        ("login", {"username": "ann", "password": "p", "scopes": [None, "w", None]},
         {"user": "ann", "password": "p", "remember": False, "scopes": ["w"]}),
        ("upload", {"file": {"k": [1, True]}, "note": "n"},
         {"filename": "file", "content": '{"k": [1, true]}', "note": "n"}),
        ("upload_many", {"files": [None, "a", {"k": 1}]}, {"result": ["a", '{"k": 1}']}),
    ],
    ids=["query", "form", "form-lists", "file", "files", "cookie", "cookie-quoted",
         "form-list-none", "file-structured", "files-none"],
)
async def test_forms_files_and_cookies_reach_the_service(echo_client, tool, arguments, expected):
    result = await echo_client.call_tool(tool, arguments)
    assert result.structured_content == expected


@pytest.mark.parametrize("name, text", [("bob", "hello bob"), ("123", "hello 123"), ("", "hello you")])
async def test_a_text_response_is_the_result(echo_client, name, text):
    result = await echo_client.call_tool("greeting", {"name": name})
    assert result.structured_content == {"result": text}
    assert [c.text for c in result.content] == [text]


@pytest.mark.parametrize(
    "tool, arguments, expected",
    [
        # JSON labelled as text is the library's result, as without the conversion's class
        ("object_as_text", {}, {"a": 1}),
        ("object_as_html", {}, {"a": 1}),
        ("list_as_text", {}, {"result": [1, 2]}),
        ("number_as_text", {}, {"result": 5}),
        ("untyped_text", {}, {"a": 1}),
        # text the schema asks for stays text, JSON or not
        ("echo_text", {"text": "123"}, {"result": "123"}),
        ("echo_text", {"text": "[1]"}, {"result": "[1]"}),
        ("echo_text", {"text": "plain words"}, {"result": "plain words"}),
        ("latin1_text", {}, {"result": "café"}),
    ],
)
async def test_json_in_a_text_response_is_the_result_the_library_gives(
    echo_client, tool, arguments, expected
):
    result = await echo_client.call_tool(tool, arguments)
    assert result.structured_content == expected


@pytest.mark.parametrize("session, char", [("€", "€"), ("日本", "日"), ("ok ÿ then \U0001F600", "\U0001F600")])
async def test_a_cookie_value_no_cookie_can_carry_is_refused_by_name(echo_client, session, char):
    with pytest.raises(ToolError, match=f"Invalid value for cookie parameter session: a cookie "
                                        f"value cannot carry the character '{char}'"):
        await echo_client.call_tool("whoami", {"session": session})


async def test_failures_of_the_service_are_reported_as_before(echo_client):
    with pytest.raises(ToolError, match=r"HTTP error 422: Unprocessable \w+ - \{'detail'"):
        await echo_client.call_tool("get_item", {"item_id": "x"})
    with pytest.raises(ToolError, match=r"Missing required path parameters: \{'item_id'\}"):
        await echo_client.call_tool("get_item", {})


SYNTHETIC = {
    "openapi": "3.0.3",
    "info": {"title": "t", "version": "1"},
    "paths": {
        "/things/{id}": {
            "post": {
                "operationId": "update_thing",
                "parameters": [
                    {"name": "id", "in": "path", "required": True, "schema": {"type": "integer"}},
                    {"name": "tags", "in": "query", "schema": {"type": "array", "items": {"type": "string"}}},
                    {"name": "csv", "in": "query", "explode": False,
                     "schema": {"type": "array", "items": {"type": "string"}}},
                    {"name": "filter", "in": "query", "style": "deepObject",
                     "schema": {"type": "object"}},
                    {"name": "name", "in": "query", "schema": {"type": "string"}},
                    {"name": "X-Trace", "in": "header", "schema": {"type": "string"}},
                ],
                "requestBody": {"content": {"application/json": {"schema": {
                    "type": "object",
                    "properties": {"name": {"type": "string"}, "size": {"type": "integer"}},
                }}}},
                "responses": {"200": {"description": "ok", "content": {"application/json": {
                    "schema": {"type": "object"}}}}},
            }
        },
        "/lists/{ids}": {
            "get": {
                "operationId": "get_lists",
                "parameters": [{"name": "ids", "in": "path", "required": True,
                                "schema": {"type": "array", "items": {"type": "string"}}}],
                "responses": {"200": {"description": "ok"}},
            }
        },
    },
}


@pytest.mark.parametrize(
    "tool, arguments",
    [
        ("update_thing", {"id": 5, "tags": ["a", "b"], "csv": ["x", "y"], "filter": {"k": "v"},
                          "name__query": "q", "name": "body name", "size": 3, "X-Trace": "t1"}),
        ("update_thing", {"id": 5, "tags": [], "name__query": "", "filter": {}}),
        ("update_thing", {"id": 0}),
        ("get_lists", {"ids": ["a", "b", 3]}),
    ],
)
async def test_query_headers_and_json_bodies_are_sent_as_the_library_sends_them(tool, arguments):
    def recording_client():
        seen = []

        def answer(request):
            seen.append((request.method, str(request.url), request.headers.get("x-trace"),
                         request.headers.get("content-type"), request.content))
            return httpx.Response(200, json={"ok": True})

        return seen, httpx.AsyncClient(base_url="http://svc", transport=httpx.MockTransport(answer))

    library_seen, library_client = recording_client()
    plain = FastMCP.from_openapi(openapi_spec=SYNTHETIC, client=library_client)
    our_seen, our_client = recording_client()
    ours = await script.get_mcp("http://svc", SYNTHETIC)
    for converted in (await ours.get_tools()).values():
        converted._client = our_client
    expected = await (await plain.get_tool(tool)).run(arguments)
    result = await (await ours.get_tool(tool)).run(arguments)
    assert our_seen == library_seen
    assert result.structured_content == expected.structured_content


SEGMENTS = {
    "openapi": "3.0.3",
    "info": {"title": "t", "version": "1"},
    "paths": {
        path: {"get": {"operationId": op, "parameters": [
            {"name": n, "in": "path", "required": True, "schema": {"type": "string"}}
            for n in names
        ], "responses": {"200": {"description": "ok"}}}}
        for path, op, names in [
            ("/joined/{a}{b}/x", "joined", ["a", "b"]),
            ("/dotted/{a}.", "dotted", ["a"]),
        ]
    },
}


@pytest.mark.parametrize(
    "tool, arguments, outcome",
    [
        ("joined", {"a": ".", "b": "."},
         "Invalid values for path parameters a, b: together they make the path segment '..'"),
        ("joined", {"a": "", "b": ""},
         "Invalid values for path parameters a, b: together they make the path segment ''"),
        ("joined", {"a": ".", "b": "x"}, "/joined/.x/x"),
        ("joined", {"a": "", "b": "x"}, "/joined/x/x"),
        ("dotted", {"a": "."}, "Invalid value '.' for path parameter a: it makes the path "
                               "segment '..'"),
        ("dotted", {"a": ""}, "Invalid value '' for path parameter a: it makes the path "
                              "segment '.'"),
        ("dotted", {"a": ".."}, "/dotted/..."),
    ],
)
async def test_arguments_that_together_would_leave_their_segment_are_refused(
    tool, arguments, outcome
):
    sent = []

    def answer(request):
        sent.append(request.url.raw_path.decode())
        return httpx.Response(200, json={"ok": True})

    server = await script.get_mcp("http://svc", SEGMENTS)
    for converted in (await server.get_tools()).values():
        converted._client = httpx.AsyncClient(base_url="http://svc",
                                              transport=httpx.MockTransport(answer))
    converted = await server.get_tool(tool)
    if outcome.startswith("/"):
        await converted.run(arguments)
        assert sent == [outcome]
    else:
        with pytest.raises(ValueError) as info:
            await converted.run(arguments)
        assert str(info.value) == outcome
        assert sent == []
