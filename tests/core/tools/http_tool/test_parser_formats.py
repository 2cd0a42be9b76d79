import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest
import yaml

import velmorix.core.tools.http_tool.parser as parser_module
from velmorix.core.tools.http_tool.parser import (
    ApiBasedToolSchemaParser as Parser,
    parser_tool,
    parser_tool_from_path,
)

OPENAPI = {
    "openapi": "3.0.0",
    "info": {"title": "T", "description": "Things"},
    "servers": [{"url": "http://api.test"}],
    "paths": {"/things/{id}": {"get": {"operationId": "getThing", "parameters": [
        {"name": "id", "in": "path", "required": True, "schema": {"type": "integer"}}]}}},
}

SWAGGER = {
    "swagger": "2.0",
    "servers": [{"url": "http://api.test"}],
    "paths": {
        "/pets": {
            "get": {"operationId": "listPets", "summary": "List", "produces": ["x"],
                    "parameters": [{"name": "limit", "in": "query", "type": "integer"}]},
            "post": {"operationId": "addPet", "summary": "",
                     "requestBody": {"content": {"application/json": {
                         "schema": {"$ref": "#/components/schemas/Pet"}}}}},
        }
    },
    "definitions": {"Pet": {"properties": {"name": {"type": "string"}}}, "Err": {}},
}


class Site:
    """A real HTTP server on loopback whose answers a test sets, recording requests."""

    def __init__(self):
        self.routes = {}
        self.requests = []
        site = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                site.requests.append((self.path, dict(self.headers)))
                status, text = site.routes.get(self.path, (404, "missing"))
                data = text.encode()
                self.send_response(status)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return f"http://127.0.0.1:{self.server.server_address[1]}{path}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(timeout=10)


@pytest.fixture
def site():
    s = Site()
    yield s
    s.close()


def manifest(url, kind="openapi"):
    return json.dumps({"schema_version": "v1", "api": {"type": kind, "url": url}})


@pytest.mark.parametrize("text", ["", "# only a comment\n", "null", "~"])
def test_yaml_without_a_document(text):
    with pytest.raises(ValueError, match=r"^Invalid OpenAPI YAML\.$"):
        Parser.parse_openapi_yaml_to_tool_bundle(text)


@pytest.mark.parametrize("text, error", [("- a\n", TypeError), ("words", TypeError),
                                         ("a: [b", yaml.YAMLError), ("{}", KeyError)])
def test_yaml_other_values_reach_the_core_operation(text, error):
    with pytest.raises(error):
        Parser.parse_openapi_yaml_to_tool_bundle(text)


def test_yaml_document_with_unquoted_200_gives_no_returns():
    text = """
info: {description: from yaml}
servers: [{url: "http://h"}]
paths:
  /a:
    get:
      responses:
        200:
          content: {application/json: {schema: {properties: {x: {type: string}}}}}
"""
    extra = {"x": 0}
    (bundle,) = Parser.parse_openapi_yaml_to_tool_bundle(text, extra_info=extra)
    assert bundle.returns == [] and bundle.operation_id == "a_get"
    assert extra["description"] == "from yaml"


def test_swagger_conversion():
    source = json.loads(json.dumps(SWAGGER))
    warning = {"before": 1}
    converted = Parser.parse_swagger_to_openapi(source, warning=warning)
    assert list(converted) == ["openapi", "info", "servers", "paths", "components"]
    assert converted["openapi"] == "3.0.0"
    assert converted["info"] == {"title": "Swagger", "description": "Swagger", "version": "1.0.0"}
    assert converted["servers"] is source["servers"]
    get, post = converted["paths"]["/pets"].values()
    assert list(get) == ["operationId", "summary", "description", "parameters", "responses"]
    assert get["parameters"] is source["paths"]["/pets"]["get"]["parameters"]
    assert (get["description"], get["responses"]) == ("", {})
    assert list(post) == ["operationId", "summary", "description", "parameters", "responses",
                          "requestBody"]
    assert post["requestBody"] is source["paths"]["/pets"]["post"]["requestBody"]
    assert list(converted["components"]["schemas"]) == ["Pet", "Err"]
    assert warning == {"before": 1,
                       "missing_summary": "No summary or description found in operation post /pets."}


@pytest.mark.parametrize(
    "info, expected",
    [({"title": "X", "other": 1}, {"title": "X", "description": "Swagger", "version": "1.0.0"}),
     ({"title": None, "description": "D", "version": "2"},
      {"title": None, "description": "D", "version": "2"})],
)
def test_swagger_info(info, expected):
    converted = Parser.parse_swagger_to_openapi({**SWAGGER, "info": info})
    assert converted["info"] == expected


@pytest.mark.parametrize(
    "source, error, message",
    [
        ({"host": "h", "basePath": "/v1", "paths": {"/a": {}}}, ValueError,
         "No server found in the Swagger specification."),
        ({}, ValueError, "No server found in the Swagger specification."),
        ({"servers": [1]}, ValueError, "No paths found in the Swagger specification."),
        ({"servers": [1], "paths": {}}, ValueError, "No paths found in the Swagger specification."),
        ({"servers": [1], "paths": {"/a": {"parameters": [], "get": {"operationId": "g"}}}},
         ValueError, "No operationId found in operation parameters /a."),
        ({"servers": [1], "paths": {"/a": {"get": {"summary": "s"}}}}, ValueError,
         "No operationId found in operation get /a."),
        ({"servers": 5, "paths": {}}, TypeError, "has no len()"),
        ({"servers": [1], "paths": {}, "info": []}, AttributeError, "'list' object"),
    ],
)
def test_swagger_failures(source, error, message):
    with pytest.raises(error) as info:
        Parser.parse_swagger_to_openapi(source)
    assert message in str(info.value)


def test_missing_summary_keeps_the_last_operation_and_only_a_non_empty_mapping_sees_it():
    source = {"servers": [1], "paths": {"/a": {"get": {"operationId": "a", "summary": ""},
                                              "put": {"operationId": "b", "description": None}}}}
    warning = {"k": 0}
    Parser.parse_swagger_to_openapi(source, warning=warning)
    assert warning["missing_summary"].endswith("operation put /a.")
    empty = {}
    Parser.parse_swagger_to_openapi(source, warning=empty)
    assert empty == {}


@pytest.mark.parametrize(
    "text, error, message",
    [
        ("not json", ValueError, "Invalid OpenAI plugin JSON."),
        ('{"name": "x"}', ValueError, "Invalid OpenAI plugin JSON."),
        ('{"api": {"type": "openapi"}}', ValueError, "Invalid OpenAI plugin JSON."),
        ('{"api": {"url": "http://127.0.0.1:9"}}', ValueError, "Invalid OpenAI plugin JSON."),
        ('{"api": {"url": "http://127.0.0.1:9", "type": "yaml"}}', ValueError,
         "Only OpenAPI format is supported."),
        ("[1]", TypeError, "list indices"),
        ('{"api": "text"}', TypeError, "string indices"),
    ],
)
def test_plugin_manifest_errors(text, error, message):
    with pytest.raises(error) as info:
        Parser.parse_openai_plugin_json_to_tool_bundle(text)
    assert message in str(info.value)


def test_plugin_manifest_error_is_raised_while_handling_the_cause():
    with pytest.raises(ValueError) as info:
        Parser.parse_openai_plugin_json_to_tool_bundle('{"api": {}}')
    assert isinstance(info.value.__context__, KeyError) and info.value.__cause__ is None


def test_plugin_manifest_fetches_its_document(site):
    site.routes["/openapi.json"] = (200, json.dumps(OPENAPI))
    warning, extra = {"w": 1}, {"e": 1}
    (bundle,) = Parser.parse_openai_plugin_json_to_tool_bundle(
        manifest(site.url("/openapi.json")), extra_info=extra, warning=warning)
    assert bundle.operation_id == "getThing" and bundle.parameters[0].name == "id"
    assert extra["description"] == "Things"
    (path, headers), = site.requests
    assert path == "/openapi.json"
    assert headers["User-Agent"] == "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) "


def test_plugin_fetch_has_a_time_out(monkeypatch):
    seen = {}

    def fake_get(url, **kw):
        seen.update(kw, url=url)
        raise ConnectionError("stop here")

    monkeypatch.setattr(parser_module, "get", fake_get)
    with pytest.raises(ConnectionError):
        Parser.parse_openai_plugin_json_to_tool_bundle(manifest("http://x/doc"))
    assert seen == {"url": "http://x/doc", "timeout": 5,
                    "headers": {"User-Agent": "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) "}}


@pytest.mark.parametrize("status", [404, 201])
def test_plugin_fetch_must_answer_200(site, status):
    site.routes["/doc"] = (status, json.dumps(OPENAPI))
    with pytest.raises(ValueError, match=r"^Cannot get OpenAPI YAML from URL\.$"):
        Parser.parse_openai_plugin_json_to_tool_bundle(manifest(site.url("/doc")))


def test_detection_of_each_kind(site):
    bundles, kind = Parser.auto_parse_to_tool_bundle("\n  " + json.dumps(OPENAPI) + "\n\t")
    assert (kind, [b.operation_id for b in bundles]) == ("openapi", ["getThing"])

    bundles, kind = Parser.auto_parse_to_tool_bundle(yaml.safe_dump(SWAGGER))
    assert kind == "swagger"
    assert [b.operation_id for b in bundles] == ["listPets", "addPet"]
    assert bundles[0].parameters[0].type == "number"
    # the reference still points into "components", where the definitions went
    assert [p.name for p in bundles[1].parameters] == ["name"]

    site.routes["/api.yaml"] = (200, yaml.safe_dump(OPENAPI))
    bundles, kind = Parser.auto_parse_to_tool_bundle(manifest(site.url("/api.yaml")))
    assert (kind, [b.operation_id for b in bundles]) == ("openai_plugin", ["getThing"])


def test_a_readable_swagger_document_counts_as_openapi():
    readable = {**SWAGGER, "info": {}, "paths": {"/pets": {"get": SWAGGER["paths"]["/pets"]["get"]}}}
    bundles, kind = Parser.auto_parse_to_tool_bundle(json.dumps(readable))
    assert kind == "openapi" and [b.operation_id for b in bundles] == ["listPets"]
    # with a reference into "components", which a Swagger document lacks, the first
    # attempt fails and the conversion is used
    bundles, kind = Parser.auto_parse_to_tool_bundle(json.dumps({**SWAGGER, "info": {}}))
    assert kind == "swagger"


@pytest.mark.parametrize(
    "text, message",
    [
        ("{}", "Invalid API schema. OpenAPI error: 'info', Swagger error: No server found in the "
               "Swagger specification., OpenAI plugin error: Invalid OpenAI plugin JSON."),
        ("null", "Invalid API schema, schema is neither JSON nor YAML. JSON error: None, "
                 "YAML error: None"),
        ("   ", "Invalid API schema, schema is neither JSON nor YAML. JSON error: Expecting "
               "value: line 1 column 1 (char 0), YAML error: None"),
    ],
)
def test_detection_messages(text, message):
    with pytest.raises(ValueError) as info:
        Parser.auto_parse_to_tool_bundle(text)
    assert str(info.value) == message


def test_detection_of_text_that_is_neither():
    with pytest.raises(ValueError) as info:
        Parser.auto_parse_to_tool_bundle("a: [b")
    assert str(info.value).startswith(
        "Invalid API schema, schema is neither JSON nor YAML. JSON error: Expecting value")
    assert "YAML error: while parsing a flow sequence" in str(info.value)
    with pytest.raises(ValueError, match="^Invalid API schema. OpenAPI error: string indices"):
        Parser.auto_parse_to_tool_bundle("plain words")


def test_detection_without_a_json_form_fails_in_the_serialiser():
    with pytest.raises(ValueError) as info:
        Parser.auto_parse_to_tool_bundle("when: 2024-01-02")
    assert "OpenAI plugin error: Object of type date is not JSON serializable" in str(info.value)


def test_detection_lets_interrupts_through(monkeypatch):
    def interrupted(*a, **kw):
        raise KeyboardInterrupt

    monkeypatch.setattr(Parser, "parse_openapi_to_tool_bundle", staticmethod(interrupted))
    with pytest.raises(KeyboardInterrupt):
        Parser.auto_parse_to_tool_bundle(json.dumps(OPENAPI))


def test_from_path_with_a_reader(monkeypatch):
    calls = []

    class Reader:
        def read_json(self, path):
            calls.append(path)
            return OPENAPI

    # the stored value is written out through the module's json, as the detection expects
    dumped = []

    class Json:
        @staticmethod
        def dumps(value, **options):
            dumped.append((value, options))
            return json.dumps(value, **options)

    monkeypatch.setattr(parser_module, "json", Json)
    bundles, kind = parser_tool_from_path("/data/tools/x.json", Reader())
    assert calls == ["/data/tools/x.json"] and kind == "openapi"
    assert dumped == [(OPENAPI, {})]

    class Empty:
        def read_json(self, path):
            return {}

    with pytest.raises(ValueError, match=r"^Invalid API schema\. OpenAPI error: 'info'"):
        parser_tool_from_path("x", file_reader=Empty())


def test_from_path_reads_the_default_store(tmp_path, monkeypatch, python):
    monkeypatch.chdir(tmp_path)
    from velmorix.utils.file_db import AgentFileDB

    AgentFileDB("tmp/test.db").write_json(OPENAPI, "/data/tools/SampleTool.json")
    bundles, kind = parser_tool_from_path("/data/tools/SampleTool.json")
    assert (kind, bundles[0].operation_id) == ("openapi", "getThing")
    # a reader of one's own never loads the store module
    code = ("import sys\n"
            "from velmorix.core.tools.http_tool.parser import parser_tool_from_path\n"
            "class R:\n"
            "    def read_json(self, p): return {}\n"
            "try: parser_tool_from_path('p', R())\n"
            "except ValueError: pass\n"
            "print('velmorix.utils.file_db' in sys.modules)\n")
    result = python(code, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "False"


# runpy warns that the module is already imported; running it again as __main__ is the point
@pytest.mark.filterwarnings("ignore:.*found in sys.modules:RuntimeWarning")
def test_run_as_main_program(tmp_path, monkeypatch):
    import runpy

    from velmorix.utils.file_db import AgentFileDB

    monkeypatch.chdir(tmp_path)
    store = AgentFileDB()
    store.write_json(OPENAPI, "data/tools/SampleTool.json")
    g = runpy.run_module("velmorix.core.tools.http_tool.parser", run_name="__main__")
    assert (g["schema_type"], g["operation_id"], g["request_method"], g["summary"]) == (
        "openapi", "getThing", "get", None)
    assert g["server_url"] == "http://api.test/things/{id}"
    assert [p.name for p in g["parameters"]] == ["id"] and g["returns"] == []

    store.write_json({**OPENAPI, "paths": {}}, "data/tools/SampleTool.json")
    with pytest.raises(IndexError):
        runpy.run_module("velmorix.core.tools.http_tool.parser", run_name="__main__")


@pytest.mark.parametrize(
    "data, error",
    [({"servers": [{"url": "u"}], "paths": {}}, IndexError),
     ({"servers": [{"url": "u"}], "paths": {"/a": {"get": {}}}}, KeyError),
     ({"servers": []}, IndexError)],
)
def test_parser_tool_example(data, error):
    assert parser_tool({"servers": [{"url": "u"}],
                        "paths": {"/a": {"post": {"description": "d"}}}}) is None
    with pytest.raises(error):
        parser_tool(data)
