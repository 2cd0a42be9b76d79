"""Request bodies that a server can read: a multipart form field by field, a "+json" media
type as JSON. A FastAPI service on loopback reads them as any web application does."""

import io

import pytest

from velmorix.core.tools.http_tool import ssrf_proxy
from velmorix.core.tools.http_tool.api_tool import ApiTool
from velmorix.core.tools.http_tool.parser import ApiBasedToolSchemaParser
from velmorix.core.tools.http_tool.tool_bundle import ApiToolBundle

PNG = b"\x89PNG\r\n\x1a\n\x00\xff--\r\n--end"
HOSTILE_NAME = 'we"ird\\\r\nX-Injected: 1'


@pytest.fixture
def no_proxy(monkeypatch):
    monkeypatch.setattr(ssrf_proxy, "SSRF_PROXY_ALL_URL", "")
    monkeypatch.setattr(ssrf_proxy, "proxies", None)


def tool(media_type, properties):
    operation = {"operationId": "send",
                 "requestBody": {"content": {media_type: {"schema": {"properties": properties}}}}}
    return ApiTool(api_bundle=ApiToolBundle(server_url="http://unused/", method="post",
                                            operation_id="send", openapi=operation))


def send(url, media_type, properties, arguments, headers=None, method="post"):
    headers = {} if headers is None else headers
    response = tool(media_type, properties).do_http_request(url, method, headers, arguments)
    assert response.status_code == 200, response.text
    return response.json(), headers


def test_a_multipart_body_is_read_field_by_field(no_proxy, body_reader, tmp_path):
    (tmp_path / "report.csv").write_bytes(b"a,b\n1,2\n")
    properties = {
        "file": {"type": "string", "format": "binary"},
        "attachment": {"type": "string", "format": "binary"},
        "name": {"type": "string"},
        "count": {"type": "integer"},
        "flag": {"type": "boolean"},
        "tags": {"type": "array"},
        "attributes": {"type": "object"},
        "note": {"type": "string"},
        "mode": {"type": "string", "default": "fast"},
        HOSTILE_NAME: {"type": "string"},
    }
    with open(tmp_path / "report.csv", "rb") as attachment:
        arguments = {"file": PNG, "attachment": attachment, "name": "Zoë", "count": "3",
                     "flag": "false", "tags": "['a', 'b']", "attributes": {"name": "ü.csv"},
                     HOSTILE_NAME: "x"}
        record, headers = send(f"{body_reader}/form", "multipart/form-data", properties,
                               arguments, method="PUT")
    assert record["fields"] == [
        ["file", "file", "upload", "application/octet-stream", PNG.decode("latin-1")],
        ["attachment", "file", "report.csv", "text/csv", "a,b\n1,2\n"],
        ["name", "text", "Zoë"],
        ["count", "text", "3"],  # coerced to its schema type, then sent by its text form
        ["flag", "text", "False"],
        # an array as one field per item, an object as JSON, as an API reads them
        ["tags", "text", "a"],
        ["tags", "text", "b"],
        ["attributes", "text", '{"name": "\\u00fc.csv"}'],
        ["mode", "text", "fast"],  # "note" has no value and is left out, as in a form body
        ['we%22ird\\%0D%0AX-Injected: 1', "text", "x"],  # one field: no header got in
    ]
    assert record["content_type"].startswith("multipart/form-data; boundary=")
    assert headers == {"Content-Type": record["content_type"]}


@pytest.mark.parametrize(
    "value, content",
    [
        (bytearray(b"raw"), "raw"),
        (memoryview(b"raw"), "raw"),
        (io.BytesIO(b"raw"), "raw"),
        (io.StringIO("zoë"), "zoë".encode().decode("latin-1")),  # text read is sent as UTF-8
        (b"", ""),
    ],
    ids=["bytearray", "memoryview", "binary-stream", "text-stream", "empty-bytes"],
)
def test_binary_values_are_file_parts(no_proxy, body_reader, value, content):
    record, _ = send(f"{body_reader}/form", "multipart/form-data", {"f": {"type": "string"}},
                     {"f": value})
    assert record["fields"] == [["f", "file", "upload", "application/octet-stream", content]]


def test_a_caller_multipart_type_without_a_request_body(no_proxy, body_reader):
    headers = {"content-type": "multipart/form-data"}
    operation = {"operationId": "send"}
    t = ApiTool(api_bundle=ApiToolBundle(server_url="http://unused/", method="post",
                                         operation_id="send", openapi=operation))
    record = t.do_http_request(f"{body_reader}/form", "post", headers, {}).json()
    assert record["fields"] == []
    assert headers == {"Content-Type": record["content_type"]}
    assert record["content_type"].startswith("multipart/form-data; boundary=")


def test_a_retried_multipart_request_sends_the_whole_body_again(no_proxy, recorder, key, sleeps):
    t = tool("multipart/form-data", {"f": {"type": "string"}})
    t.api_bundle.openapi["parameters"] = [{"name": "fail", "in": "query"},
                                          {"name": "status", "in": "query"}]
    arguments = {"fail": 1, "status": 503, "f": io.BytesIO(b"file content")}
    record = t.do_http_request(f"{recorder}/flaky/{key}", "post", {}, arguments).json()
    assert record["attempt"] == 2 and sleeps == [0.5]
    boundary = [v for k, v in record["headers"] if k == "content-type"][0].split("boundary=")[1]
    assert record["body"] == (
        f'--{boundary}\r\nContent-Disposition: form-data; name="f"; filename="upload"\r\n'
        f"Content-Type: application/octet-stream\r\n\r\nfile content\r\n--{boundary}--\r\n")


@pytest.mark.parametrize(
    "media_type",
    ["application/json-patch+json", "application/merge-patch+json",
     "application/vnd.api+json; charset=utf-8", "Application/Problem+JSON"],
)
def test_a_json_suffix_media_type_is_sent_as_json(no_proxy, body_reader, media_type):
    properties = {"name": {"type": "string"}, "age": {"type": "integer"}, "note": {}}
    record, _ = send(f"{body_reader}/json", media_type, properties, {"name": "Rex", "age": "3"},
                     method="patch")
    assert record == {"content_type": media_type, "body": {"name": "Rex", "age": 3, "note": None}}


@pytest.mark.parametrize("media_type",
                         ["multipart/mixed", "application/xml", "application/json+xml"])
def test_other_media_types_keep_the_body_mapping(no_proxy, recorder, media_type):
    record, _ = send(f"{recorder}/x", media_type, {"a": {}}, {"a": "v"})
    assert record["body"] == "a=v"


def test_a_document_with_mapping_defaults_runs(no_proxy, body_reader):
    page = {"size": 20, "sort": ["name"], "after": None}
    document = {
        "info": {}, "servers": [{"url": body_reader}],
        "paths": {"/json": {"post": {
            "parameters": [{"name": "filter", "in": "query", "schema": {"default": {"a": 1}}}],
            "requestBody": {"content": {"application/json": {"schema": {"properties": {
                "page": {"type": "object", "default": page}, "name": {"type": "string"}}}}}},
        }}},
    }
    [bundle] = ApiBasedToolSchemaParser.parse_openapi_to_tool_bundle(document)
    assert [p.default for p in bundle.parameters] == [{"a": 1}, page, None]
    runner = ApiTool(api_bundle=bundle)
    arguments = {"name": "Rex"}
    runner.assembling_request(arguments)
    assert arguments == {"name": "Rex", "filter": {"a": 1}, "page": page}
    record = runner.do_http_request(bundle.server_url, bundle.method, {}, arguments).json()
    assert record["body"] == {"page": page, "name": "Rex"}


# An encoded body reaches the server byte for byte, and a user's script sees no notice from
# the HTTP library about how it was handed over.
@pytest.mark.filterwarnings("error")
@pytest.mark.parametrize(
    "media_type, arguments, expected",
    [
        ("application/json", {"name": "Zoë", "tags": "['a']"},
         lambda _: b'{"name": "Zo\\u00eb", "tags": ["a"]}'),
        ("application/merge-patch+json", {"name": "x"}, lambda _: b'{"name": "x", "tags": null}'),
        ("application/x-www-form-urlencoded", {"name": "x y&z", "tags": "é"},
         lambda _: b"name=x+y%26z&tags=%C3%A9"),
        ("multipart/form-data", {"name": PNG},
         lambda b: (f'--{b}\r\nContent-Disposition: form-data; name="name"; filename="upload"\r\n'
                    f"Content-Type: application/octet-stream\r\n\r\n").encode()
         + PNG + f"\r\n--{b}--\r\n".encode()),
    ],
    ids=["json", "merge-patch", "form", "multipart"],
)
def test_an_encoded_body_arrives_unchanged(no_proxy, recorder, media_type, arguments, expected):
    properties = {"name": {"type": "string"}, "tags": {"type": "array"}}
    record, headers = send(f"{recorder}/x", media_type, properties, arguments)
    boundary = headers["Content-Type"].partition("boundary=")[2]
    assert bytes.fromhex(record["body_hex"]) == expected(boundary)


# Dates and times that a YAML document holds unquoted, read by a web application from
# every kind of body as ISO text.
DATED_BODY = """
info: {title: Dated}
servers: [{url: "http://dated.example"}]
paths:
  /{endpoint}:
    post:
      parameters: [{name: endpoint, in: path, required: true}]
      requestBody:
        content:
          MEDIA:
            schema:
              properties:
                day: {type: string, format: date, default: 2024-01-02}
                at: {type: string, format: date-time, default: 2024-01-01 10:00:00}
                any: {default: 2024-01-01T10:00:00+02:00}
"""


@pytest.mark.filterwarnings("error")
@pytest.mark.parametrize("assembled", [True, False], ids=["assembled", "straight"])
@pytest.mark.parametrize(
    "media_type, endpoint, read",
    [
        ("application/json", "json", lambda r: r["body"]),
        ("application/x-www-form-urlencoded", "form", lambda r: {f[0]: f[2] for f in r["fields"]}),
        ("multipart/form-data", "form", lambda r: {f[0]: f[2] for f in r["fields"]}),
    ],
    ids=["json", "form", "multipart"],
)
def test_dates_in_a_body_are_sent_as_iso_text(no_proxy, body_reader, assembled, media_type,
                                               endpoint, read):
    [bundle] = ApiBasedToolSchemaParser.parse_openapi_yaml_to_tool_bundle(
        DATED_BODY.replace("MEDIA", media_type))
    arguments = {"endpoint": endpoint}
    t = ApiTool(api_bundle=bundle)
    if assembled:
        t.assembling_request(arguments)
    response = t.do_http_request(bundle.server_url.replace("http://dated.example", body_reader),
                                 bundle.method, {}, arguments)
    assert response.status_code == 200, response.text
    assert read(response.json()) == {"day": "2024-01-02", "at": "2024-01-01T10:00:00",
                                     "any": "2024-01-01T10:00:00+02:00"}
