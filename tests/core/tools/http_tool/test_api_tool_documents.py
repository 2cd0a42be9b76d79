"""Bundles parsed from API documents, run against the recording service."""

import datetime
import email
import email.policy
import json
import os
from urllib.parse import parse_qsl, quote

import httpx
import pytest

from velmorix.core.tools.http_tool import ssrf_proxy
from velmorix.core.tools.http_tool.api_tool import ApiTool
from velmorix.core.tools.http_tool.parser import ApiBasedToolSchemaParser


# A text argument for each body property type, and what the request body must carry for it.
SAMPLES = {
    "integer": ("7", 7),
    "number": ("2.5", 2.5),
    "boolean": ("false", False),
    "string": ("s é", "s é"),
    "array": ("['x', 1]", ["x", 1]),
    "object": ('{"k": "it\'s"}', {"k": "it's"}),
}


@pytest.fixture(autouse=True)
def no_proxy(monkeypatch):
    monkeypatch.setattr(ssrf_proxy, "SSRF_PROXY_ALL_URL", "")
    monkeypatch.setattr(ssrf_proxy, "proxies", None)


def header(record, name):
    return [v for k, v in record["headers"] if k.lower() == name.lower()]


def query_text(value):
    """How the HTTP library writes a query value."""
    if isinstance(value, bool):
        return "true" if value else "false"
    return "" if value is None else str(value)


def body_schema(operation):
    request_body = operation.get("requestBody")
    if not request_body or "content" not in request_body or not request_body["content"]:
        return None, None
    media_type = next(iter(request_body["content"]))
    return media_type, request_body["content"][media_type]["schema"]


def arguments_for(operation):
    """Arguments for every kind of place, with some optional ones left out or given empty."""
    arguments, optional = {}, 0
    for parameter in operation.get("parameters", []):
        name, where = parameter["name"], parameter["in"]
        if where == "path":
            arguments[name] = f"{name} ü/?#"
        elif where == "header":
            arguments[name] = f"h-{name}"
        elif where == "query" and (parameter.get("schema") or {}).get("type") == "array":
            arguments[name] = [f"{name} 1", "x&y"]
        elif parameter.get("required"):
            arguments[name] = f"q {name}&"
        else:
            optional += 1
            if optional % 3 == 1:
                arguments[name] = f"q {name}&"
            elif optional % 3 == 2:
                arguments[name] = ""
    _, schema = body_schema(operation)
    required = (schema or {}).get("required", [])
    for i, (name, prop) in enumerate((schema or {}).get("properties", {}).items()):
        if name in arguments or (name not in required and i % 2):
            continue
        arguments[name] = SAMPLES.get(prop.get("type"), ("z", "z"))[0]
    return arguments


def expected_body(tool, operation, arguments):
    _, schema = body_schema(operation)
    body = {}
    for name, prop in (schema or {}).get("properties", {}).items():
        if name in arguments:
            body[name] = tool._convert_body_property_type(prop, arguments[name])
            sample = SAMPLES.get(prop.get("type"))
            if sample and arguments[name] == sample[0]:
                assert body[name] == sample[1]
        else:
            body[name] = prop.get("default")
    return body


def check_request(record, bundle, path, arguments, caller_headers):
    operation = bundle.openapi
    assert record["method"] == bundle.method.upper()

    expected_path = path
    for parameter in operation.get("parameters", []):
        if parameter["in"] == "path":
            hole = "{" + parameter["name"] + "}"
            expected_path = expected_path.replace(hole, quote(arguments[parameter["name"]], safe=""))
    # Some templates name a variant of an operation in a fragment, which is never sent.
    assert record["path"] == expected_path.split("#", 1)[0]

    expected_query = []
    for parameter in operation.get("parameters", []):
        if parameter["in"] != "query":
            continue
        name = parameter["name"]
        value = arguments[name] if name in arguments else (parameter.get("schema") or {}).get("default", "")
        if isinstance(value, list):  # "form" style: exploded unless the document says not
            texts = [query_text(item) for item in value]
            if parameter.get("explode", True):
                expected_query += [(name, text) for text in texts]
            else:
                expected_query.append((name, ",".join(texts)))
        elif value != "":
            expected_query.append((name, query_text(value)))
    assert parse_qsl(record["query"], keep_blank_values=True) == expected_query

    for parameter in operation.get("parameters", []):
        if parameter["in"] == "header":
            assert header(record, parameter["name"]) == [arguments[parameter["name"]]]
    assert header(record, "x-caller") == ["kept"]

    media_type, _ = body_schema(operation)
    if media_type is None:
        assert header(record, "content-type") == []
        return
    body = expected_body(ApiTool(api_bundle=bundle), operation, arguments)
    if media_type == "multipart/form-data":
        [content_type] = header(record, "content-type")
        assert content_type.startswith("multipart/form-data; boundary=")
        assert multipart_fields(content_type, record["body"]) == form_fields(body, multipart=True)
        assert caller_headers["Content-Type"] == content_type
        return
    assert header(record, "content-type") == [media_type]
    if media_type == "application/json":
        assert list(json.loads(record["body"]).items()) == list(body.items())
        assert record["body"].isascii()
    elif media_type == "application/x-www-form-urlencoded":
        assert parse_qsl(record["body"], keep_blank_values=True) == form_fields(body)
    assert caller_headers["Content-Type"] == media_type


def form_fields(body, multipart=False):
    """The fields of a form body, by OpenAPI's defaults: an array one field per item, an
    object one field per property (in a multipart body one field of JSON)."""
    def text(value):
        return json.dumps(value) if isinstance(value, (dict, list)) else str(value)

    fields = []
    for name, value in body.items():
        if isinstance(value, list):
            fields += [(name, text(item)) for item in value if item is not None]
        elif isinstance(value, dict) and not multipart:
            fields += [(key, text(item)) for key, item in value.items() if item is not None]
        elif value is not None:
            fields.append((name, text(value)))
    return fields


def multipart_fields(content_type, body):
    """The (name, text) fields of a multipart body, in order."""
    message = email.message_from_bytes(
        f"Content-Type: {content_type}\r\n\r\n{body}".encode(), policy=email.policy.HTTP)
    return [(part.get_param("name", header="content-disposition"),
             part.get_payload(decode=True).decode())
            for part in message.iter_parts()]


@pytest.mark.parametrize("document", ["box.json", "twilio_api_v2010.json"])
def test_every_operation_of_a_real_document(recorder, document, openapi_documents_dir):
    with open(os.path.join(openapi_documents_dir, document)) as f:
        description = json.load(f)
    server = description["servers"][0]["url"]
    bundles = ApiBasedToolSchemaParser.parse_openapi_to_tool_bundle(description)
    assert len(bundles) > 100
    checked = 0
    for bundle in bundles:
        path = bundle.server_url[len(server):]
        tool = ApiTool(api_bundle=bundle)
        arguments = arguments_for(bundle.openapi)
        headers = {"X-Caller": "kept"}
        tool.assembling_request(arguments)
        if bundle.method not in ("get", "head", "post", "put", "delete", "patch"):
            with pytest.raises(ValueError, match=f"^Invalid http method {bundle.method}$"):
                tool.do_http_request(recorder + path, bundle.method, headers, arguments)
            continue
        response = tool.do_http_request(recorder + path, bundle.method, headers, arguments)
        assert response.status_code == 200
        record = response.json() if bundle.method != "head" else httpx.get(recorder + "/_last").json()
        check_request(record, bundle, path, arguments, headers)
        checked += 1
    assert checked > 100


PETSTORE = """
openapi: 3.0.0
info: {title: Pets, description: A small shop}
servers:
  - url: http://pets.example/v1
paths:
  /shops/{shop}/pets/{petId}:
    put:
      operationId: updatePet
      description: Update a pet
      parameters:
        - {name: shop, in: path, required: true, schema: {type: string}}
        - {name: petId, in: path, required: true, schema: {type: integer}}
        - {name: dryRun, in: query, schema: {type: boolean, default: false}}
        - {name: note, in: query, schema: {type: string}}
        - {name: X-Request-Id, in: header, schema: {type: string}}
        - {name: session, in: cookie, required: true, schema: {type: string}}
      requestBody:
        content:
          application/json:
            schema: {$ref: '#/components/schemas/Pet'}
      responses:
        '200':
          content:
            application/json:
              schema: {$ref: '#/components/schemas/Pet'}
    delete:
      parameters:
        - {name: shop, in: path, required: true}
        - {name: petId, in: path, required: true}
components:
  schemas:
    Pet:
      required: [name]
      properties:
        name: {type: string}
        age: {type: integer}
        tags: {type: array}
        chipped: {type: boolean}
        owner: {anyOf: [{type: 'null'}, {type: integer}, {type: string}]}
        status: {type: string, default: available}
        weight: {type: number}
"""


def test_a_parsed_yaml_document_runs_end_to_end(recorder):
    bundles = ApiBasedToolSchemaParser.parse_openapi_yaml_to_tool_bundle(PETSTORE)
    update, delete = bundles
    assert [p.name for p in update.parameters][:6] == ["shop", "petId", "dryRun", "note", "X-Request-Id", "session"]

    tool = ApiTool(api_bundle=update)
    arguments = {"shop": "Café Nord", "petId": 42, "session": "s1", "X-Request-Id": "r-1", "note": "",
                 "name": "Rex", "age": "3", "tags": "['a']", "chipped": "FALSE", "owner": "12"}
    headers = tool.assembling_request(arguments)
    assert headers == {} and arguments["dryRun"] is False
    url = update.server_url.replace("http://pets.example/v1", recorder)
    response = tool.do_http_request(url, update.method, headers, arguments)
    record = response.json()
    assert record["method"] == "PUT"
    assert record["path"] == "/shops/Caf%C3%A9%20Nord/pets/42"
    assert record["query"] == "dryRun=false"
    assert header(record, "x-request-id") == ["r-1"]
    assert header(record, "cookie") == ["session=s1"]
    assert header(record, "content-type") == ["application/json"]
    assert record["body"] == (
        '{"name": "Rex", "age": 3, "tags": ["a"], "chipped": false, "owner": 12,'
        ' "status": "available", "weight": null}'
    )
    assert json.loads(tool.validate_and_parse_response(response))["method"] == "PUT"

    with pytest.raises(ValueError, match="^Missing required parameter session$"):
        tool.do_http_request(url, "put", {}, {"shop": "s", "petId": 1, "name": "x"})
    with pytest.raises(ValueError, match="^Missing required parameter name in operation updatePet$"):
        tool.do_http_request(url, "put", {}, {"shop": "s", "petId": 1, "session": "x"})

    tool = ApiTool(api_bundle=delete)
    assert delete.operation_id == "shopsshoppetspetId_delete"
    response = tool.do_http_request(delete.server_url.replace("http://pets.example/v1", recorder),
                                    delete.method, {}, {"shop": "a", "petId": "b c"})
    assert response.json()["path"] == "/shops/a/pets/b%20c"
    assert response.json()["body"] == ""


# Unquoted dates and times, as YAML documents write them: PyYAML reads them as date and
# datetime objects, in defaults, enumerations, examples and extensions alike.
DIARY = """
openapi: 3.0.3
info: {title: Diary, version: 2024-06-01, description: Notes by day}
servers: [{url: "http://diary.example"}]
x-released: 2023-12-24
paths:
  /entries/{at}:
    post:
      operationId: addEntry
      parameters:
        - {name: at, in: path, schema: {type: string, format: date-time, default: 2024-01-01T10:00:00Z}}
        - {name: since, in: query, schema: {type: string, format: date, default: 2024-01-01}}
        - {name: until, in: query, schema: {type: string, format: date-time, default: 2024-03-01 08:30:00}}
        - name: span
          in: query
          schema: {type: array, items: {type: string, format: date}, default: [2024-01-01, 2024-01-02]}
        - {name: kind, in: query, schema: {type: string, enum: [2024-01-01, 2024-12-31]}, example: 2024-01-01}
        - {name: X-Day, in: header, schema: {type: string, format: date, default: 2024-02-29}}
        - {name: seen, in: cookie, schema: {type: string, format: date-time, default: 2024-01-01T10:00:00+02:00}}
      requestBody:
        content:
          application/json:
            schema:
              properties:
                day: {type: string, format: date, default: 2024-01-02, example: 2024-01-03}
                when: {type: string, format: date-time, default: 2024-01-01T10:00:00.5Z}
                days: {type: array, items: {type: string, format: date}, default: [2024-01-01]}
                note: {type: string}
      responses:
        '200':
          content:
            application/json:
              schema:
                properties:
                  created: {type: string, format: date-time, default: 2024-01-01T00:00:00Z}
"""

DIARY_QUERY = [("since", "2024-01-01"), ("until", "2024-03-01T08:30:00"),
               ("span", "2024-01-01"), ("span", "2024-01-02")]
DIARY_BODY = {"day": "2024-01-02", "when": "2024-01-01T10:00:00.500000+00:00",
              "days": ["2024-01-01"], "note": None}


@pytest.mark.filterwarnings("error")
@pytest.mark.parametrize("assembled", [True, False], ids=["assembled", "straight"])
def test_a_yaml_document_with_dates_runs(recorder, assembled):
    bundles, kind = ApiBasedToolSchemaParser.auto_parse_to_tool_bundle(DIARY)
    assert kind == "openapi"
    [bundle] = bundles
    since, until = bundle.parameters[1:3]
    assert until.default == datetime.datetime(2024, 3, 1, 8, 30)
    assert since.default == datetime.date(2024, 1, 1) and bundle.returns[0].name == "created"
    dumped = json.loads(bundle.model_dump_json())
    assert [p["default"] for p in dumped["parameters"]] == [
        "2024-01-01T10:00:00Z", "2024-01-01", "2024-03-01T08:30:00", ["2024-01-01", "2024-01-02"],
        None, "2024-02-29", "2024-01-01T10:00:00+02:00", "2024-01-02", "2024-01-01T10:00:00.500000Z",
        ["2024-01-01"], None]

    tool = ApiTool(api_bundle=bundle)
    arguments = {"note": "hi"}
    if assembled:  # the tool parameters' defaults are written into the arguments
        tool.assembling_request(arguments)
    else:  # the operation's own defaults are read while the request is made
        arguments["at"] = bundle.parameters[0].default
    url = bundle.server_url.replace("http://diary.example", recorder)
    response = tool.do_http_request(url, bundle.method, {}, arguments)
    record = response.json()
    assert record["path"] == "/entries/2024-01-01T10%3A00%3A00%2B00%3A00"
    assert parse_qsl(record["query"]) == DIARY_QUERY
    assert header(record, "x-day") == ["2024-02-29"]
    assert header(record, "cookie") == ["seen=2024-01-01T10:00:00+02:00"]
    assert json.loads(record["body"]) == {**DIARY_BODY, "note": "hi"}


# A body composed with allOf, reached through two references, and a parameter reached the
# same way, as large vendor documents write them.
SIGNING = """
openapi: 3.0.2
info: {title: Signing}
servers: [{url: "http://sign.example/2.0"}]
paths:
  /sign_requests:
    post:
      operationId: post_sign_requests
      parameters:
        - $ref: '#/components/parameters/Fields'
      requestBody:
        content:
          application/json:
            schema: {$ref: '#/components/schemas/SignRequestCreateRequest'}
components:
  parameters:
    Fields: {$ref: '#/components/parameters/FieldList'}
    FieldList: {name: fields, in: query, explode: false, schema: {type: array, items: {type: string}}}
  schemas:
    SignRequestCreateRequest: {$ref: '#/components/schemas/SignRequest'}
    SignRequest:
      type: object
      allOf:
        - $ref: '#/components/schemas/SignRequest--Base'
        - properties:
            source_files: {type: array}
            signature_color: {type: string}
          required: [source_files]
    SignRequest--Base:
      properties:
        is_document_preparation_needed: {type: boolean}
        days_valid: {type: integer}
"""


def test_a_composed_body_reached_through_references_is_sent_whole(recorder):
    [bundle] = ApiBasedToolSchemaParser.parse_openapi_yaml_to_tool_bundle(SIGNING)
    assert [(p.name, p.required) for p in bundle.parameters] == [
        ("fields", False), ("is_document_preparation_needed", False), ("days_valid", False),
        ("source_files", True), ("signature_color", False)]
    tool = ApiTool(api_bundle=bundle)
    url = bundle.server_url.replace("http://sign.example/2.0", recorder)
    arguments = {"fields": ["id", "status"], "source_files": "[{'id': '1', 'type': 'file'}]",
                 "days_valid": "30", "is_document_preparation_needed": "false"}
    record = tool.do_http_request(url, bundle.method, {}, arguments).json()
    assert parse_qsl(record["query"]) == [("fields", "id,status")]
    assert json.loads(record["body"]) == {
        "is_document_preparation_needed": False, "days_valid": 30,
        "source_files": [{"id": "1", "type": "file"}], "signature_color": None}
    with pytest.raises(ValueError,
                       match="^Missing required parameter source_files in operation post_sign_requests$"):
        tool.do_http_request(url, bundle.method, {}, {"days_valid": 1})


# Properties and parameter schemas given by reference, or wrapped in allOf beside a
# description of their own, as generated documents write them.
WRAPPED = """
openapi: 3.0.3
info: {title: Shelter}
servers: [{url: "http://shelter.example"}]
paths:
  /pets:
    post:
      operationId: add_pet
      parameters:
        - {name: limit, in: query, schema: {$ref: '#/components/schemas/Limit'}}
        - {name: X-Shelter, in: header, schema: {$ref: '#/components/schemas/ShelterId'}}
      requestBody:
        content:
          application/json:
            schema:
              required: [pet]
              properties:
                pet: {$ref: '#/components/schemas/Pet'}
                tags: {allOf: [{$ref: '#/components/schemas/Tags'}], description: Labels}
                weight: {$ref: '#/components/schemas/Weight'}
                kind: {allOf: [{$ref: '#/components/schemas/Kind'}], nullable: true}
components:
  schemas:
    Limit: {$ref: '#/components/schemas/Count'}
    Count: {type: integer, default: 20}
    ShelterId: {type: string, default: north}
    Pet:
      type: object
      properties: {name: {type: string}}
    Tags: {type: array, items: {type: string}}
    Weight: {$ref: '#/components/schemas/Number'}
    Number: {type: number, default: 1.5}
    Kind: {type: string, enum: [cat, dog]}
"""


def test_properties_and_parameters_given_by_reference_are_resolved(recorder):
    [bundle] = ApiBasedToolSchemaParser.parse_openapi_yaml_to_tool_bundle(WRAPPED)
    assert [(p.name, p.type.value, p.required, p.default, p.llm_description)
            for p in bundle.parameters] == [
        ("limit", "number", False, 20, None), ("X-Shelter", "string", False, "north", None),
        ("pet", "string", True, None, ""), ("tags", "string", False, None, "Labels"),
        ("weight", "number", False, 1.5, ""), ("kind", "string", False, None, "")]
    tool = ApiTool(api_bundle=bundle)
    url = bundle.server_url.replace("http://shelter.example", recorder)
    arguments = {"pet": '{"name": "Rex"}', "tags": "['a', 'b']", "kind": "dog"}
    record = tool.do_http_request(url, bundle.method, {}, arguments).json()
    assert parse_qsl(record["query"]) == [("limit", "20")]
    assert header(record, "x-shelter") == ["north"]
    assert json.loads(record["body"]) == {"pet": {"name": "Rex"}, "tags": ["a", "b"],
                                          "weight": 1.5, "kind": "dog"}
