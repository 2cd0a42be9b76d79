"""The real API descriptions in the shared fixtures, each parsed whole."""

import collections
import copy
import json
import os

import pytest

from velmorix.core.tools.http_tool.parser import ApiBasedToolSchemaParser as Parser
from velmorix.core.tools.http_tool.tool_bundle import ApiToolBundle
from velmorix.core.tools.http_tool.tool_entities import ToolParameter

Type = ToolParameter.ToolParameterType
METHODS = ["get", "post", "put", "delete", "patch", "head", "options", "trace"]


@pytest.fixture(scope="module", params=["box.json", "twilio_api_v2010.json"])
def source(request, openapi_documents_dir):
    with open(os.path.join(openapi_documents_dir, request.param), encoding="utf-8") as f:
        text = f.read()
    return request.param, text, json.loads(text)


def operations(doc):
    return [(path, m, item[m]) for path, item in doc["paths"].items() for m in METHODS if m in item]


def schemas(op):
    for media in op.get("requestBody", {}).get("content", {}).values():
        yield "body", media
    for media in op.get("responses", {}).get("200", {}).get("content", {}).values():
        yield "200", media


def test_every_operation_becomes_one_bundle(source):
    name, _, original = source
    doc = copy.deepcopy(original)
    warning = {"seen": True}
    bundles = Parser.parse_openapi_to_tool_bundle(doc, warning=warning)
    ops = operations(original)
    assert len(bundles) == len(ops) == {"box.json": 296, "twilio_api_v2010.json": 197}[name]
    assert all(type(b) is ApiToolBundle for b in bundles)

    ids = [b.operation_id for b in bundles]
    assert all(isinstance(i, str) and i for i in ids)
    assert len(set(ids)) == len(ids)

    server = original["servers"][0]["url"]
    for bundle, (path, method, op) in zip(bundles, ops):
        assert (bundle.server_url, bundle.method) == (server + path, method)
        assert bundle.openapi == doc["paths"][path][method]
        assert bundle.operation_id == op["operationId"]
        expected = len(op.get("parameters", []))
        for where, media in schemas(doc["paths"][path][method]):
            # references were resolved and written into the document
            assert "$ref" not in media["schema"]
            if where == "body":
                expected += len(media["schema"].get("properties", {}))
        assert len(bundle.parameters) == expected
        for p in bundle.parameters + bundle.returns:
            assert type(p) is ToolParameter and isinstance(p.type, Type)
            assert p.label.en_US == p.label.zh_Hans == p.name
    # one Twilio operation takes AccountSid both in its path and in its body
    assert warning == {"seen": True, **({"duplicated_parameter": "Parameter AccountSid is duplicated."}
                                        if name.startswith("twilio") else {})}


def test_parameters_are_typed_from_their_schemas(source):
    _, _, original = source
    bundles = Parser.parse_openapi_to_tool_bundle(copy.deepcopy(original))
    kinds = collections.Counter()
    expected = {"integer": Type.NUMBER, "number": Type.NUMBER, "boolean": Type.BOOLEAN,
                "string": Type.STRING}
    for bundle, (_, _, op) in zip(bundles, operations(original)):
        for p, definition in zip(bundle.parameters, op.get("parameters", [])):
            word = definition.get("schema", {}).get("type")
            assert p.type == expected.get(word, Type.STRING)
            assert p.required == definition.get("required", False)
            assert p.llm_description == definition.get("description")
            kinds[p.type] += 1
    assert kinds[Type.NUMBER] and kinds[Type.BOOLEAN] and kinds[Type.STRING]


def test_spot_checks(openapi_documents_dir):
    with open(os.path.join(openapi_documents_dir, "box.json"), encoding="utf-8") as f:
        box = json.load(f)
    bundles = {b.operation_id: b for b in Parser.parse_openapi_to_tool_bundle(box)}
    get_file = bundles["get_files_id"]
    assert get_file.server_url == "https://api.box.com/2.0/files/{file_id}"
    assert [(p.name, p.required) for p in get_file.parameters][:2] == [("file_id", True),
                                                                        ("fields", False)]
    # an allOf schema has no properties of its own and gives no returns
    assert get_file.returns == []
    token = bundles["post_oauth2_token"]
    assert "grant_type" in [p.name for p in token.parameters]
    assert [p.name for p in token.returns][:3] == ["access_token", "expires_in", "token_type"]
    assert box["paths"]["/oauth2/token"]["post"]["responses"]["200"]["content"][
        "application/json"]["schema"] == box["components"]["schemas"]["AccessToken"]

def test_detection_and_a_second_parse_agree(source):
    _, text, original = source
    doc = copy.deepcopy(original)
    first = Parser.parse_openapi_to_tool_bundle(doc)
    again = Parser.parse_openapi_to_tool_bundle(doc)
    detected, kind = Parser.auto_parse_to_tool_bundle(text)
    assert kind == "openapi"
    dumps = [b.model_dump() for b in first]
    assert dumps == [b.model_dump() for b in again] == [b.model_dump() for b in detected]
