"""Generated documents, well-formed or not: the parser answers with bundles or with a
Python exception, never brings the process down, never leaves a cycle in the caller's
document, and makes the same records whether or not it goes through the model classes."""

import copy
import json
from unittest import mock

import pytest

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import HealthCheck, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

import velmorix.core.tools.http_tool.parser as parser_module  # noqa: E402
from velmorix.core.tools.http_tool.parser import ApiBasedToolSchemaParser as Parser  # noqa: E402
from velmorix.core.tools.http_tool.tool_bundle import ApiToolBundle  # noqa: E402
from velmorix.core.tools.http_tool.tool_entities import MultilingualText, ToolParameter  # noqa: E402

WORDS = ["info", "servers", "url", "paths", "get", "post", "put", "parameters", "name", "in",
         "schema", "type", "default", "$ref", "requestBody", "content", "application/json",
         "properties", "required", "responses", "200", "description", "summary", "operationId",
         "components", "schemas", "definitions", "integer", "number", "boolean", "string", "int",
         "null", "/a", "/a/{id}", "#", "#/paths", "#/components/schemas/A",
         "#/components/parameters/P", "#/paths//a/get", "#/paths/b/get", "#/paths/b/post", "A",
         "P", "#/paths/~1a/get", "#/%70aths/~1a~1%7Bid%7D/post", "#/paths/~1a/get/parameters/0",
         "#/paths/~1a/post/requestBody/content/application~1json"]

word = st.sampled_from(WORDS)
leaf = st.one_of(st.none(), st.booleans(), st.integers(-3, 300), st.floats(allow_nan=True),
                 word, st.text(max_size=4))
junk = st.recursive(leaf, lambda inner: st.one_of(
    st.lists(inner, max_size=3),
    st.dictionaries(st.one_of(word, st.text(max_size=3), st.integers(0, 300)), inner,
                    max_size=3)), max_leaves=8)


def maybe(strategy, one_in=4):
    """Mostly `strategy`, now and then anything at all."""
    return st.sampled_from([True] * (one_in - 1) + [False]).flatmap(
        lambda fine: strategy if fine else junk)


ref = st.fixed_dictionaries({"$ref": word})
definition = maybe(st.one_of(ref, st.fixed_dictionaries({}, optional={
    "type": st.one_of(word, st.lists(word, max_size=2)), "description": maybe(st.text(max_size=3)),
    "default": leaf, "schema": maybe(st.fixed_dictionaries({}, optional={
        "type": word, "default": leaf}))})))
parameter = maybe(st.one_of(ref, st.fixed_dictionaries({"name": maybe(word)}, optional={
    "in": word, "required": leaf, "description": leaf, "type": word,
    "schema": maybe(st.fixed_dictionaries({}, optional={"type": word, "default": leaf}))})))
schema = maybe(st.one_of(ref, st.fixed_dictionaries({}, optional={
    "properties": maybe(st.dictionaries(word, definition, max_size=3)),
    "required": maybe(st.lists(word, max_size=2))})))
content = maybe(st.dictionaries(word, maybe(st.fixed_dictionaries({}, optional={
    "schema": schema})), max_size=2))
operation = maybe(st.fixed_dictionaries({}, optional={
    "parameters": maybe(st.lists(parameter, max_size=3)),
    "requestBody": maybe(st.fixed_dictionaries({}, optional={"content": content})),
    "responses": maybe(st.dictionaries(st.sampled_from(["200", 200, "201"]),
                                       maybe(st.fixed_dictionaries({}, optional={
                                           "content": content})), max_size=2)),
    "operationId": maybe(word), "description": leaf, "summary": leaf}))
path_item = maybe(st.dictionaries(
    st.sampled_from(["get", "post", "put", "parameters", "Get", "summary"]),
    st.sampled_from([True, True, True, False]).flatmap(
        lambda op: operation if op else st.lists(parameter, max_size=2)),
    min_size=1, max_size=3))
documents = st.fixed_dictionaries({
    "info": maybe(st.fixed_dictionaries({}, optional={"description": leaf}), 12),
    "servers": maybe(st.lists(maybe(st.fixed_dictionaries({"url": maybe(st.just("http://h"))}),
                                    12), min_size=1, max_size=2), 12),
    "paths": maybe(st.dictionaries(st.sampled_from(["/a", "/a/{id}", "b", "/", 7, "/ü"]),
                                   path_item, min_size=1, max_size=3), 12),
}, optional={
    "components": maybe(st.fixed_dictionaries({}, optional={
        "schemas": st.dictionaries(word, schema, max_size=2),
        "parameters": st.dictionaries(word, parameter, max_size=2)})),
    "definitions": junk,
})

SETTINGS = settings(max_examples=400, deadline=None, derandomize=True,
                    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])


def assert_no_cycle(value, path=()):
    if isinstance(value, (dict, list)):
        assert id(value) not in path, "the document holds a cycle"
        children = value.values() if isinstance(value, dict) else value
        for child in children:
            assert_no_cycle(child, path + (id(value),))


def outcome(doc):
    try:
        bundles = Parser.parse_openapi_to_tool_bundle(doc, warning={"w": 0}, extra_info={"e": 0})
    except Exception as e:  # a crash would end the process, not land here
        return ("error", type(e), str(e))
    dump = []
    for b in bundles:
        assert type(b) is ApiToolBundle
        assert isinstance(b.parameters, list) and isinstance(b.returns, list)
        assert b.openapi["operationId"] == b.operation_id
        dump.append((b.model_dump(), b.model_fields_set))
        for p in b.parameters + b.returns:
            dump.append((p.model_dump(), p.model_fields_set, type(p.default),
                         p.label.model_fields_set, p.human_description.model_fields_set))
    return ("bundles", dump)


class FixedUuid:
    """Generated operation ids made the same in two runs that are compared."""

    @staticmethod
    def uuid4():
        return "00000000-0000-4000-8000-000000000000"


def slow_outcome(doc):
    # replaced model classes make the parser construct every record through them
    with mock.patch.object(parser_module, "MultilingualText", lambda **kw: MultilingualText(**kw)), \
            mock.patch.object(parser_module, "ToolParameter", type("ToolParameter", (ToolParameter,), {})):
        return outcome(doc)


@SETTINGS
@given(documents)
def test_generated_documents(doc):
    fast_doc, slow_doc = copy.deepcopy(doc), copy.deepcopy(doc)
    with mock.patch.object(parser_module, "uuid", FixedUuid):
        fast = outcome(fast_doc)
        slow = slow_outcome(slow_doc)
    assert fast == slow
    assert_no_cycle(fast_doc)
    # the document as the first parse left it parses again without harm
    outcome(fast_doc)
    assert_no_cycle(fast_doc)


@SETTINGS
@given(st.one_of(documents.map(json.dumps), st.text(max_size=40),
                 documents.map(lambda d: json.dumps(d)[:-1])))
def test_generated_texts(text):
    def no_network(*args, **kwargs):
        raise ConnectionError("no network in this test")

    with mock.patch.object(parser_module, "get", no_network):
        try:
            bundles, kind = Parser.auto_parse_to_tool_bundle(text)
        except (ValueError, ConnectionError, RecursionError):
            return
    assert kind in ("openapi", "swagger")
    assert all(type(b) is ApiToolBundle for b in bundles)


@SETTINGS
@given(st.one_of(documents, junk))
def test_generated_swagger_mappings(source):
    try:
        converted = Parser.parse_swagger_to_openapi(source)
    except Exception:
        return
    assert list(converted) == ["openapi", "info", "servers", "paths", "components"]
