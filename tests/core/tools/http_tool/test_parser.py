import copy
import datetime
import json
import re

import pydantic
import pytest
import yaml

import velmorix.core.tools.http_tool.parser as parser_module
from velmorix.core.tools.http_tool.parser import ApiBasedToolSchemaParser as Parser
from velmorix.core.tools.http_tool.tool_bundle import ApiToolBundle
from velmorix.core.tools.http_tool.tool_entities import MultilingualText, ToolParameter

Type = ToolParameter.ToolParameterType
Form = ToolParameter.ToolParameterForm
UUID = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"


def document(paths, **extra):
    doc = {"info": {"description": "Pet store"}, "servers": [{"url": "https://api.example.com/v1"}],
           "paths": paths}
    doc.update(extra)
    return doc


def parse(doc, **kw):
    return Parser.parse_openapi_to_tool_bundle(doc, **kw)


def only(doc):
    (bundle,) = parse(doc)
    return bundle


def body(schema, media="application/json"):
    return {"requestBody": {"content": {media: {"schema": schema}}}}


def ok(schema, media="application/json"):
    return {"responses": {"200": {"content": {media: {"schema": schema}}}}}


PETS = document(
    {
        "/pets/{petId}": {
            "summary": "ignored",
            "post": {"operationId": "updatePet", "description": "Update a pet",
                     **body({"$ref": "#/components/schemas/Pet"})},
            "get": {
                "operationId": "getPet",
                "summary": "Get a pet",
                "parameters": [
                    {"name": "petId", "in": "path", "required": True, "description": "Pet id",
                     "schema": {"type": "integer", "default": 5}},
                    {"name": "verbose", "in": "query", "schema": {"type": "boolean"},
                     "default": True},
                ],
                **ok({"$ref": "#/components/schemas/Pet"}),
            },
            "GET": {"operationId": "shouted"},
        }
    },
    components={
        "schemas": {
            "Pet": {
                "type": "object",
                "required": ["name"],
                "properties": {
                    "name": {"type": "string", "description": "Pet name"},
                    "age": {"type": "int", "default": 3},
                    "weight": {"type": "number"},
                    "tags": {"type": "array"},
                },
            }
        }
    },
)


def test_pet_store_bundles():
    doc = copy.deepcopy(PETS)
    get, post = parse(doc)
    assert [(b.method, b.operation_id) for b in (get, post)] == [("get", "getPet"),
                                                                  ("post", "updatePet")]
    assert get.server_url == "https://api.example.com/v1/pets/{petId}"
    assert (get.summary, post.summary) == ("Get a pet", "Update a pet")
    assert (get.author, get.icon) == ("", None)
    assert get.openapi == doc["paths"]["/pets/{petId}"]["get"]

    pet_id, verbose = get.parameters
    assert (pet_id.name, pet_id.type, pet_id.form, pet_id.required, pet_id.default) == (
        "petId", Type.NUMBER, Form.LLM, True, 5)
    assert pet_id.label.to_dict() == {"zh_Hans": "petId", "en_US": "petId"}
    assert pet_id.human_description.to_dict() == {"zh_Hans": "Pet id", "en_US": "Pet id"}
    assert pet_id.llm_description == "Pet id"
    # a default beside the schema is not read; no description means None for the model
    assert (verbose.type, verbose.default, verbose.required) == (Type.BOOLEAN, None, False)
    assert verbose.llm_description is None
    assert verbose.human_description.to_dict() == {"zh_Hans": "", "en_US": ""}

    assert [(p.name, p.type, p.required, p.default, p.llm_description) for p in post.parameters] == [
        ("name", Type.STRING, True, None, "Pet name"),
        ("age", Type.INT, False, 3, ""),
        ("weight", Type.NUMBER, False, None, ""),
        ("tags", Type.STRING, False, None, ""),
    ]
    # the "200" response reads the same schema, but only the first type map applies
    assert [(p.name, p.type) for p in get.returns] == [
        ("name", Type.STRING), ("age", Type.STRING), ("weight", Type.NUMBER),
        ("tags", Type.STRING)]
    assert post.returns == []


def test_references_are_stored_into_the_document_and_a_second_parse_agrees():
    doc = copy.deepcopy(PETS)
    first = parse(doc)
    pet = doc["components"]["schemas"]["Pet"]
    item = doc["paths"]["/pets/{petId}"]
    assert item["post"]["requestBody"]["content"]["application/json"]["schema"] == pet
    assert item["get"]["responses"]["200"]["content"]["application/json"]["schema"] == pet
    second = parse(doc)
    assert [b.model_dump() for b in first] == [b.model_dump() for b in second]


def test_out_parameters_reach_only_a_caller_whose_mapping_is_not_empty():
    doc = document({"/a": {"get": {"parameters": [{"name": "a"}, {"name": "a"}, {"name": "b"},
                                                  {"name": "b"}]},
                           "post": {"parameters": [{"name": "c"}]}}})
    warning, extra = {"kept": 1}, {"kept": 2}
    parse(doc, extra_info=extra, warning=warning)
    assert warning == {"kept": 1, "duplicated_parameter": "Parameter b is duplicated."}
    assert extra == {"kept": 2, "description": "Pet store"}
    empty_warning, empty_extra = {}, {}
    parse(doc, extra_info=empty_extra, warning=empty_warning)
    assert empty_warning == {} and empty_extra == {}


def test_empty_paths_still_report_the_description():
    extra = {"x": 1}
    doc = {"info": {}, "servers": [{"url": "u"}], "paths": {}}
    assert parse(doc, extra_info=extra) == []
    assert extra["description"] == ""


def test_a_body_offered_twice_duplicates_its_properties_and_keeps_them():
    schema = {"type": "object", "properties": {"id": {"type": "string"}}}
    op = {"parameters": [{"name": "id", "in": "query"}],
          "requestBody": {"content": {"application/json": {"schema": schema},
                                      "application/xml": {"schema": schema}}}}
    warning = {"seen": True}
    bundle = parse(document({"/x": {"put": op}}), warning=warning)[0]
    assert [p.name for p in bundle.parameters] == ["id", "id", "id"]
    assert warning["duplicated_parameter"] == "Parameter id is duplicated."


@pytest.mark.parametrize(
    "responses",
    [{200: {"content": {"application/json": {"schema": {"properties": {"a": {}}}}}}},
     {"201": {"content": {"application/json": {"schema": {"properties": {"a": {}}}}}}},
     {"default": {"content": {"application/json": {"schema": {"properties": {"a": {}}}}}}},
     {"200": {"$ref": "#/components/responses/Ok"}}],
)
def test_only_a_text_200_response_with_content_gives_returns(responses):
    assert only(document({"/x": {"get": {"responses": responses}}})).returns == []


@pytest.mark.parametrize(
    "path, method, expected",
    [
        ("/users/{id}", "get", "usersid_get"),
        ("/shop/items.list/{item_id}", "post", "shopitemslistitem_id_post"),
        ("/a/b", "put", "ab_put"),
        ("/ünïcode-ok_1", "delete", "ncode-ok_1_delete"),
        ("/", "get", UUID + "_get"),
        ("/{}/", "head", UUID + "_head"),
    ],
)
def test_generated_operation_ids(path, method, expected):
    assert re.fullmatch(expected, Parser._generate_operation_id(path, method))


def test_a_generated_id_is_stored_and_kept_by_a_second_parse():
    doc = document({"/": {"get": {}}, "/users/{id}": {"get": {"operationId": 7}}})
    with pytest.raises(pydantic.ValidationError):
        parse(doc)  # an existing id is used as it is, and must then be text
    root_id = doc["paths"]["/"]["get"]["operationId"]
    assert re.fullmatch(UUID + "_get", root_id)
    doc["paths"]["/users/{id}"]["get"]["operationId"] = "getUser"
    bundles = parse(doc)
    assert [b.operation_id for b in bundles] == [root_id, "getUser"]
    assert bundles[0].openapi["operationId"] == root_id


@pytest.mark.parametrize(
    "op, summary",
    [({"description": "", "summary": "S"}, "S"), ({"description": "D", "summary": "S"}, "D"),
     ({}, None), ({"description": None}, None)],
)
def test_summary(op, summary):
    assert only(document({"/x": {"get": op}})).summary == summary


def test_server_url_is_joined_without_touching_slashes():
    doc = document({"/pets": {"get": {}}})
    doc["servers"] = [{"url": "https://h/api/"}, {"url": "https://ignored"}]
    assert only(doc).server_url == "https://h/api//pets"


def test_method_order_and_spelling():
    doc = document({"/x": {"trace": {}, "post": {}, "Get": {}, "get": {}, "parameters": []}})
    assert [b.method for b in parse(doc)] == ["get", "post", "trace"]


@pytest.mark.parametrize(
    "definition, parameter_type, property_flag, body_type, returns_type",
    [
        ({"type": "integer"}, Type.NUMBER, Type.STRING, Type.NUMBER, Type.NUMBER),
        ({"type": "number"}, Type.NUMBER, Type.NUMBER, Type.NUMBER, Type.NUMBER),
        ({"type": "boolean"}, Type.BOOLEAN, Type.STRING, Type.BOOLEAN, Type.BOOLEAN),
        ({"type": "string"}, Type.STRING, Type.STRING, Type.STRING, Type.STRING),
        ({"type": "int"}, None, Type.INT, Type.INT, Type.STRING),
        ({"type": "bool"}, None, Type.BOOL, Type.BOOL, Type.STRING),
        ({"type": "float"}, None, Type.FLOAT, Type.FLOAT, Type.STRING),
        ({"type": "array"}, None, Type.STRING, Type.STRING, Type.STRING),
        ({}, None, Type.STRING, Type.STRING, Type.STRING),
        ({"schema": {"type": "integer"}}, Type.NUMBER, Type.STRING, Type.NUMBER, Type.NUMBER),
        ({"type": None, "schema": {"type": "integer"}}, None, Type.STRING, Type.STRING,
         Type.STRING),
        # OpenAPI 3.1 lists of types read as their first type that is not "null"
        ({"type": ["null", "integer"]}, Type.NUMBER, Type.STRING, Type.NUMBER, Type.NUMBER),
        ({"type": ["int", "null"]}, None, Type.INT, Type.INT, Type.STRING),
        ({"type": ["null"]}, None, Type.STRING, Type.STRING, Type.STRING),
    ],
)
def test_type_maps(definition, parameter_type, property_flag, body_type, returns_type):
    assert Parser._get_tool_parameter_type(definition) == parameter_type
    assert Parser._get_property_type_flag(definition.get("type")) == property_flag
    schema = {"properties": {"p": definition}}
    bundle = only(document({"/x": {"post": {**body(schema), **ok(schema)}}}))
    assert (bundle.parameters[0].type, bundle.returns[0].type) == (body_type, returns_type)


def test_operation_parameter_type_prefers_its_own_type_word():
    param = {"name": "n", "type": "integer", "schema": {"type": "string"}}
    assert only(document({"/x": {"get": {"parameters": [param]}}})).parameters[0].type == Type.NUMBER


@pytest.mark.parametrize("default", [True, False, [1, "two"], [], "text", "", 2.5, 7, 0, None,
                                     {"page": {"size": 20, "sort": ["name"]}}, {},
                                     datetime.date(2024, 1, 1), datetime.datetime(2024, 1, 1, 10),
                                     [datetime.date(2024, 1, 1)]])
def test_schema_defaults_keep_their_kind(default):
    param = {"name": "n", "schema": {"default": default}}
    schema = {"properties": {"p": {"default": default}}}
    bundle = only(document({"/x": {"post": {"parameters": [param], **body(schema)}}}))
    for p in bundle.parameters:
        assert p.default == default and type(p.default) is type(default)
    bundle.model_dump_json()


def test_parameter_references_are_resolved_and_written_into_the_operation():
    doc = document(
        {"/pets/{petId}": {"get": {"parameters": [{"$ref": "#/components/parameters/PetId"},
                                                  {"name": "q", "in": "query"}]}}},
        components={"parameters": {"PetId": {"name": "petId", "in": "path", "required": True,
                                              "schema": {"type": "integer"}}}},
    )
    bundle = only(doc)
    assert [(p.name, p.type, p.required) for p in bundle.parameters] == [
        ("petId", Type.NUMBER, True), ("q", Type.STRING, False)]
    # the request runner reads the operation object, so it must see the parameter itself
    op = doc["paths"]["/pets/{petId}"]["get"]
    assert op["parameters"][0] == doc["components"]["parameters"]["PetId"]
    assert bundle.openapi["parameters"] == op["parameters"]


def test_path_item_parameters_apply_to_each_operation():
    shared = [{"name": "id", "in": "path", "required": True, "schema": {"type": "integer"}},
              {"$ref": "#/components/parameters/Trace"}]
    doc = document(
        {"/users/{id}": {
            "parameters": shared,
            "get": {"parameters": [{"name": "q", "in": "query"}]},
            "put": {"parameters": [{"name": "id", "in": "path", "description": "own"}]},
            "delete": {"parameters": [{"name": "id", "in": "query"}]},
            "patch": {},
        }},
        components={"parameters": {"Trace": {"name": "trace", "in": "header"}}},
    )
    bundles = {b.method: b for b in parse(doc)}
    described = {m: [(p.name, p.llm_description) for p in b.parameters] for m, b in bundles.items()}
    assert described == {
        "get": [("id", None), ("trace", None), ("q", None)],
        "put": [("trace", None), ("id", "own")],  # the operation's own parameter wins
        "delete": [("id", None), ("trace", None), ("id", None)],  # same name, other location
        "patch": [("id", None), ("trace", None)],
    }
    item = doc["paths"]["/users/{id}"]
    assert [p["name"] for p in item["patch"]["parameters"]] == ["id", "trace"]
    assert item["parameters"] is shared and "$ref" in shared[1]
    again = parse(doc)
    assert [b.model_dump() for b in again] == [b.model_dump() for b in bundles.values()]


@pytest.mark.parametrize(
    "ref",
    ["#", "", "#/paths", "#/paths/items", "#/paths/items/get",
     "#/paths/items/get/requestBody/content"],
)
def test_a_reference_to_an_enclosing_object_is_refused(ref):
    doc = document({"items": {"get": {"requestBody": {"content": {"a": {"schema": {"$ref": ref}}}}}}})
    with pytest.raises(ValueError, match="Reference " + re.escape(ref) + " points at"):
        parse(doc)
    json.dumps(doc)  # no cycle was written


def test_a_parameter_reference_to_an_enclosing_object_is_refused():
    doc = document({"items": {"get": {"parameters": [{"$ref": "#/paths/items/get/parameters"}]}}})
    with pytest.raises(ValueError, match="points at"):
        parse(doc)
    json.dumps(doc)


# Objects that a YAML alias or the caller's code shares between the operation and the
# object a reference points at: writing the target in place would close a loop.
SHARED_MEDIA_YAML = """
info: {title: shared}
servers: [{url: "http://h"}]
paths:
  /upload:
    post:
      requestBody:
        content:
          application/json: &media
            schema: {$ref: "#/components/schemas/Wrapper"}
components:
  schemas:
    Wrapper:
      type: object
      properties:
        inner: *media
"""

SHARED_RESPONSE_YAML = """
info: {title: shared}
servers: [{url: "http://h"}]
paths:
  /items:
    get:
      responses:
        "200": &ok
          content:
            application/json:
              schema: {$ref: "#/components/schemas/Page"}
components:
  schemas:
    Page:
      properties:
        next: {type: string}
      x-last-page: *ok
"""


def media_in_an_example():
    media = {"schema": {"$ref": "#/components/schemas/Box"}}
    box = {"properties": {"x": {"type": "string"}}, "examples": [{"media": [media]}]}
    paths = {"/a": {"post": {"requestBody": {"content": {"application/json": media}}}}}
    return document(paths, components={"schemas": {"Box": box}}), "#/components/schemas/Box"


def operation_in_a_parameter():
    op = {"parameters": [{"$ref": "#/components/parameters/P"}]}
    parameter = {"name": "p", "in": "query", "x-operation": op}
    doc = document({"/a": {"get": op}}, components={"parameters": {"P": parameter}})
    return doc, "#/components/parameters/P"


def operations_pointing_at_each_other():
    # a document loaded from text shares nothing; the first write alone makes no loop
    text = json.dumps(document({
        "a": {"post": body({"$ref": "#/paths/b/put"})},
        "b": {"put": body({"$ref": "#/paths/a/post"})},
    }))
    return json.loads(text), "#/paths/a/post"


def operations_pointing_at_each_other_through_escapes():
    # "%70aths" is "paths" once percent-decoded, "~1" a "/" inside a key
    text = json.dumps(document({
        "/a": {"post": body({"$ref": "#/%70aths/~1b/put"})},
        "/b": {"put": body({"$ref": "#/%70aths/~1a/post"})},
    }))
    return json.loads(text), "#/%70aths/~1a/post"


def operation_in_a_path_item_parameter():
    op = {}
    doc = document({"/a": {"parameters": [{"name": "p", "in": "query", "x-operation": op}],
                           "get": op}})
    return doc, "/a"


@pytest.mark.parametrize(
    "make",
    [
        lambda: (yaml.safe_load(SHARED_MEDIA_YAML), "#/components/schemas/Wrapper"),
        lambda: (yaml.safe_load(SHARED_RESPONSE_YAML), "#/components/schemas/Page"),
        media_in_an_example,
        operation_in_a_parameter,
        operation_in_a_path_item_parameter,
        operations_pointing_at_each_other,
        operations_pointing_at_each_other_through_escapes,
    ],
    ids=["yaml-media", "yaml-response", "media-in-an-example", "operation-in-a-parameter",
         "operation-in-a-path-item-parameter", "operations-pointing-at-each-other",
         "operations-pointing-at-each-other-through-escapes"],
)
def test_a_resolution_that_would_close_a_loop_is_refused(make):
    doc, name = make()
    json.dumps(doc)  # the document as given has no loop
    with pytest.raises(ValueError, match=re.escape(name) + " (points at|encloses)"):
        parse(doc)
    json.dumps(doc)  # nor after the refusal


def test_a_shared_yaml_media_object_is_refused_from_text_too():
    with pytest.raises(ValueError, match="Reference #/components/schemas/Wrapper points at"):
        Parser.parse_openapi_yaml_to_tool_bundle(SHARED_MEDIA_YAML)
    refused = "OpenAPI error: Reference #/components/schemas/Page points at"
    with pytest.raises(ValueError, match=refused):
        Parser.auto_parse_to_tool_bundle(SHARED_RESPONSE_YAML)


SHARED_SCHEMA_YAML = """
info: {title: shared}
servers: [{url: "http://h"}]
paths:
  /a:
    post:
      requestBody:
        content:
          application/json: &media
            schema: {$ref: "#/components/schemas/Pet"}
      responses:
        "200":
          content:
            application/json: {schema: {$ref: "#/components/schemas/Pet"}}
  /b:
    put:
      requestBody:
        content:
          application/json: *media
      responses:
        "200":
          content:
            application/json: {schema: &inline {properties: {tag: {type: string}}}}
    patch:
      requestBody:
        content:
          application/json: {schema: *inline}
components:
  schemas:
    Pet:
      properties:
        name: {type: string}
        owner: &owner {properties: {id: {type: integer}}}
        previous_owner: *owner
"""


def test_sharing_without_a_loop_stays_allowed():
    doc = yaml.safe_load(SHARED_SCHEMA_YAML)
    bundles = parse(doc)
    pet = doc["components"]["schemas"]["Pet"]
    assert [(b.operation_id, [p.name for p in b.parameters], [r.name for r in b.returns])
            for b in bundles] == [
        ("a_post", ["name", "owner", "previous_owner"], ["name", "owner", "previous_owner"]),
        ("b_put", ["name", "owner", "previous_owner"], ["tag"]),
        ("b_patch", ["tag"], []),
    ]
    media = doc["paths"]["/a"]["post"]["requestBody"]["content"]["application/json"]
    assert media["schema"] is pet
    assert doc["paths"]["/b"]["put"]["requestBody"]["content"]["application/json"] is media
    json.dumps(doc)
    for bundle in bundles:
        bundle.model_dump_json()
    # a schema that already held a loop of the caller's is resolved; the parse adds none
    node = {"properties": {"name": {"type": "string"}}}
    node["properties"]["child"] = node
    doc = document({"/t": {"post": body({"$ref": "#/components/schemas/Node"})}},
                   components={"schemas": {"Node": node}})
    assert [p.name for p in only(doc).parameters] == ["name", "child"]
    media = doc["paths"]["/t"]["post"]["requestBody"]["content"]["application/json"]
    assert media["schema"] is node


# ---- references through references, and allOf ----

def chained(kind, target, steps):
    """Components of `kind` where A1 refers to A2 ... up to `target`, `steps` references
    in all from the operation's reference to A1."""
    entries = {f"A{i}": {"$ref": f"#/components/{kind}/A{i + 1}"} for i in range(1, steps)}
    entries[f"A{steps}"] = target
    return {kind: entries}


@pytest.mark.parametrize("steps", [2, 3, 6])
def test_references_are_followed_to_the_end(steps):
    param = {"name": "petId", "in": "path", "required": True, "schema": {"type": "integer"}}
    pet = {"required": ["name"], "properties": {"name": {"type": "string"}, "age": {"type": "int"}}}
    components = {**chained("parameters", param, steps), **chained("schemas", pet, steps)}
    doc = document({"/pets/{petId}": {"post": {
        "parameters": [{"$ref": "#/components/parameters/A1"}],
        **body({"$ref": "#/components/schemas/A1"}),
        **ok({"$ref": "#/components/schemas/A1"})}}}, components=components)
    bundle = only(doc)
    assert [(p.name, p.type, p.required) for p in bundle.parameters] == [
        ("petId", Type.NUMBER, True), ("name", Type.STRING, True), ("age", Type.INT, False)]
    assert [r.name for r in bundle.returns] == ["name", "age"]
    # what the request runner reads holds the objects at the end of the chains
    op = doc["paths"]["/pets/{petId}"]["post"]
    assert op["parameters"][0] is param
    assert op["requestBody"]["content"]["application/json"]["schema"] is pet
    assert op["responses"]["200"]["content"]["application/json"]["schema"] is pet
    assert [b.model_dump() for b in parse(doc)] == [bundle.model_dump()]


LOOPS = [
    # (components, the operation's reference)
    ({"parameters": {"A": {"$ref": "#/components/parameters/B"},
                     "B": {"$ref": "#/components/parameters/A"}}}, "parameters"),
    ({"parameters": {"A": {"$ref": "#/components/parameters/A"}}}, "parameters"),
    ({"parameters": {"A": {"$ref": "#/components/parameters/B"},
                     "B": {"$ref": "#/components/parameters/C"},
                     "C": {"$ref": "#/components/parameters/B"}}}, "parameters"),
    ({"schemas": {"A": {"$ref": "#/components/schemas/B"},
                  "B": {"$ref": "#/components/schemas/A"}}}, "body"),
    ({"schemas": {"A": {"$ref": "#/components/schemas/A"}}}, "body"),
    ({"schemas": {"A": {"$ref": "#/components/schemas/B"},
                  "B": {"$ref": "#/components/schemas/A"}}}, "response"),
]


@pytest.mark.parametrize("components, where", LOOPS)
def test_a_loop_of_references_is_refused(components, where):
    kind = "parameters" if where == "parameters" else "schemas"
    ref = f"#/components/{kind}/A"
    op = ({"parameters": [{"$ref": ref}]} if where == "parameters"
          else body({"$ref": ref}) if where == "body" else ok({"$ref": ref}))
    doc = document({"/x": {"post": op}}, components=components)
    with pytest.raises(ValueError, match="^Reference " + re.escape(ref)
                       + " leads into a loop of references.$"):
        parse(doc)
    json.dumps(doc)


ALL_OF = document(
    {"/sign": {"post": {"operationId": "sign", **body({"$ref": "#/components/schemas/Request"}),
                        **ok({"$ref": "#/components/schemas/Signed"})}}},
    components={"schemas": {
        "Base": {"type": "object", "required": ["id"],
                 "properties": {"id": {"type": "integer"}, "name": {"type": "string"}}},
        "Alias": {"$ref": "#/components/schemas/Base"},
        "Signed": {"allOf": [{"$ref": "#/components/schemas/Alias"},
                             {"properties": {"sig": {"type": "boolean"}}, "required": ["sig"]}]},
        "Request": {"type": "object", "description": "A request",
                    "allOf": [{"$ref": "#/components/schemas/Signed"},
                              {"properties": {"name": {"type": "string", "description": "again"},
                                              "note": {}}},
                              True, "x", {"type": "object"}],
                    "properties": {"own": {"type": "number"}}, "required": ["own"]},
    }},
)


def test_all_of_members_are_merged_into_the_body():
    doc = copy.deepcopy(ALL_OF)
    warning = {"seen": True}
    [bundle] = parse(doc, warning=warning)
    assert [(p.name, p.type, p.required, p.llm_description) for p in bundle.parameters] == [
        ("id", Type.NUMBER, True, ""), ("name", Type.STRING, False, ""),
        ("sig", Type.BOOLEAN, True, ""), ("note", Type.STRING, False, ""),
        ("own", Type.NUMBER, True, "")]
    assert warning == {"seen": True}  # a property named by two members is offered once
    schemas = doc["components"]["schemas"]
    merged = doc["paths"]["/sign"]["post"]["requestBody"]["content"]["application/json"]["schema"]
    assert merged == {"type": "object", "description": "A request",
                      "properties": {"id": {"type": "integer"}, "name": {"type": "string"},
                                     "sig": {"type": "boolean"}, "note": {},
                                     "own": {"type": "number"}},
                      "required": ["id", "sig", "own"]}
    assert merged["properties"]["id"] is schemas["Base"]["properties"]["id"]
    assert schemas == ALL_OF["components"]["schemas"]  # the components stay as they were
    # a response keeps its schema as the document has it
    assert bundle.returns == []
    assert [b.model_dump() for b in parse(doc)] == [bundle.model_dump()]
    json.dumps(doc)


def test_shared_all_of_members_are_merged_once():
    # every level names the one below twice: walking each way anew would take 2**40 steps
    schemas = {f"S{i}": {"allOf": [{"$ref": f"#/components/schemas/S{i + 1}"},
                                   {"$ref": f"#/components/schemas/S{i + 1}"},
                                   {"properties": {f"p{i}": {"type": "string"}}}]}
               for i in range(40)}
    schemas["S40"] = {"properties": {"leaf": {"type": "integer"}}, "required": ["leaf"]}
    doc = document({"/x": {"post": body({"$ref": "#/components/schemas/S0"})}},
                   components={"schemas": schemas})
    names = [(p.name, p.required) for p in only(doc).parameters]
    assert names == [("leaf", True)] + [(f"p{i}", False) for i in reversed(range(40))]


def test_a_long_chain_of_all_of_members_is_walked_without_deep_recursion():
    depth = 20000
    schemas = {f"S{i}": {"allOf": [{"$ref": f"#/components/schemas/S{i + 1}"}]}
               for i in range(depth)}
    schemas[f"S{depth}"] = {"properties": {"leaf": {"type": "string"}}}
    doc = document({"/x": {"post": body({"$ref": "#/components/schemas/S0"})}},
                   components={"schemas": schemas})
    assert [p.name for p in only(doc).parameters] == ["leaf"]


def test_properties_and_parameter_schemas_given_by_reference():
    schemas = {"Count": {"type": "integer", "default": 3},
               "Alias": {"$ref": "#/components/schemas/Count"},
               "Pet": {"type": "object",
                       "properties": {"parent": {"$ref": "#/components/schemas/Pet"}}},
               "Kind": {"type": "string", "default": "cat", "description": "Any kind"},
               "Listed": {"type": "array", "items": {"$ref": "#/components/schemas/Kind"}}}
    op = {"parameters": [{"name": "n", "in": "query", "schema": {"$ref": "#/components/schemas/Alias"}},
                         {"name": "x", "in": "query", "schema": {"$ref": "#/components/schemas/Listed"}}],
          **body({"properties": {
              "pet": {"$ref": "#/components/schemas/Pet"},
              "kind": {"allOf": [{"$ref": "#/components/schemas/Kind"}], "default": "dog"},
              "count": {"allOf": [{"$ref": "#/components/schemas/Alias"}, {"type": "string"}]},
              "plain": {"type": "boolean"}}})}
    doc = document({"/x": {"post": op}}, components={"schemas": schemas})
    before = copy.deepcopy(doc["components"])
    bundle = only(doc)
    assert [(p.name, p.type, p.default, p.llm_description) for p in bundle.parameters] == [
        ("n", Type.NUMBER, 3, None), ("x", Type.STRING, None, None),
        ("pet", Type.STRING, None, ""), ("kind", Type.STRING, "dog", "Any kind"),
        ("count", Type.NUMBER, 3, ""), ("plain", Type.BOOLEAN, None, "")]
    op = doc["paths"]["/x"]["post"]
    assert op["parameters"][0]["schema"] is schemas["Count"]
    assert op["parameters"][1]["schema"] is schemas["Listed"]
    properties = op["requestBody"]["content"]["application/json"]["schema"]["properties"]
    assert properties["pet"] is schemas["Pet"]  # a schema that refers to itself stays as it is
    assert properties["kind"] == {"type": "string", "default": "dog", "description": "Any kind"}
    assert properties["count"] == {"type": "integer", "default": 3}
    assert properties["plain"] == {"type": "boolean"}
    assert doc["components"] == before
    assert [b.model_dump() for b in parse(doc)] == [bundle.model_dump()]
    json.dumps(doc)


@pytest.mark.parametrize(
    "op, schemas, message",
    [
        ({"parameters": [{"name": "n", "in": "query", "schema": {"$ref": "#/components/schemas/A"}}]},
         {"A": {"$ref": "#/components/schemas/A"}},
         "Reference #/components/schemas/A leads into a loop of references."),
        (body({"properties": {"p": {"$ref": "#/components/schemas/A"}}}),
         {"A": {"$ref": "#/components/schemas/B"}, "B": {"$ref": "#/components/schemas/A"}},
         "Reference #/components/schemas/A leads into a loop of references."),
        ({"parameters": [{"name": "n", "in": "query", "schema": {"$ref": "#/paths/~1x/post"}}]}, {},
         "Reference #/paths/~1x/post points at itself or at an object that encloses it."),
        (body({"properties": {"p": {"$ref": "#/paths/~1x/post/requestBody"}}}), {},
         "Reference #/paths/~1x/post/requestBody points at itself or at an object that encloses it."),
        (body({"properties": {"p": {"allOf": [{"$ref": "#/paths/~1x/post/requestBody"}]}}}), {},
         "An allOf member of a request body property encloses the request body."),
        (body({"properties": {"p": {"$ref": "#/components/schemas/Missing"}}}), {},
         "Reference #/components/schemas/Missing points at nothing: entry 'Missing' not found."),
    ],
)
def test_references_of_properties_and_parameter_schemas_that_cannot_be_resolved(op, schemas, message):
    doc = document({"/x": {"post": op}}, components={"schemas": schemas})
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        parse(doc)
    json.dumps(doc)


@pytest.mark.parametrize(
    "schemas, ref",
    [
        ({"A": {"allOf": [{"$ref": "#/components/schemas/A"}]}}, "#/components/schemas/A"),
        ({"A": {"allOf": [{"$ref": "#/components/schemas/B"}]},
          "B": {"allOf": [{"properties": {"b": {}}}, {"$ref": "#/components/schemas/C"}]},
          "C": {"$ref": "#/components/schemas/A"}}, "#/components/schemas/C"),
        ({"A": {"allOf": [{"$ref": "#/components/schemas/B"}]},
          "B": {"$ref": "#/components/schemas/B"}}, "#/components/schemas/B"),
    ],
)
def test_a_loop_through_all_of_is_refused(schemas, ref):
    doc = document({"/x": {"post": body({"$ref": "#/components/schemas/A"})}},
                   components={"schemas": schemas})
    with pytest.raises(ValueError, match="^Reference " + re.escape(ref)
                       + " leads into a loop of references.$"):
        parse(doc)
    json.dumps(doc)


def test_an_all_of_member_that_encloses_the_body_is_refused():
    media = {"schema": {"allOf": []}}
    media["schema"]["allOf"].append({"properties": {"inner": {"examples": [media]}}})
    doc = document({"/x": {"post": {"requestBody": {"content": {"application/json": media}}}}})
    with pytest.raises(ValueError, match="^An allOf member of a request body's schema encloses"):
        parse(doc)
    assert media["schema"]["allOf"][0]["properties"]["inner"]["examples"][0] is media
    # a schema among its own members without any reference, as a YAML alias makes it
    schema = {"properties": {"a": {}}, "allOf": []}
    schema["allOf"].append({"allOf": [schema]})
    with pytest.raises(ValueError, match="^A schema is one of its own allOf members.$"):
        parse(document({"/x": {"post": body(schema)}}))


@pytest.mark.parametrize(
    "doc, error, text",
    [
        ({}, KeyError, "'info'"),
        ({"info": {}}, KeyError, "'servers'"),
        ({"info": {}, "servers": []}, ValueError, "No server found in the OpenAPI specification."),
        ({"info": {}, "servers": None}, TypeError, "has no len()"),
        ({"info": {}, "servers": [{}]}, KeyError, "'url'"),
        ({"info": {}, "servers": [{"url": "u"}]}, KeyError, "'paths'"),
        ({"info": [], "servers": []}, AttributeError, "'list' object has no attribute 'get'"),
        (document({"/x": {"get": None}}), TypeError, "not iterable"),
        (document({"/x": {"get": {"parameters": [{"in": "query"}]}}}), KeyError, "'name'"),
        (document({"/x": {"get": {"parameters": [{"$ref": "#/components/parameters/P"}]}}}),
         ValueError, "Reference #/components/parameters/P points at nothing: entry 'components'"
                     " not found."),
        (document({"/x": {"get": body({"$ref": "#/components/schemas/A~1C"})}},
                  components={"schemas": {"A/B": {}}}),
         ValueError, "Reference #/components/schemas/A~1C points at nothing: entry 'A/C' not found."),
        (document({"/x": {"get": body({"$ref": "#/servers/1"})}}), ValueError,
         "Reference #/servers/1 points at nothing: entry '1' not found."),
        (document({"/x": {"get": {"parameters": [{"name": "n", "type": {"a": 1}}]}}}), TypeError,
         "unhashable"),
        (document({"/x": {"get": {"parameters": [{"name": 5}]}}}), pydantic.ValidationError,
         "MultilingualText"),
        (document({"/x": {"get": {"description": ["no"]}}}), pydantic.ValidationError,
         "ApiToolBundle"),
    ],
)
def test_failures(doc, error, text):
    with pytest.raises(error) as info:
        parse(doc)
    assert text in str(info.value)


def test_failure_keeps_what_was_stored_before_it():
    doc = document({"/a": {"get": {}}, "/b": {"get": {"parameters": [{}]}}})
    extra = {"x": 1}
    with pytest.raises(KeyError):
        parse(doc, extra_info=extra)
    assert doc["paths"]["/a"]["get"]["operationId"] == "a_get"
    assert extra["description"] == "Pet store"


@pytest.mark.parametrize(
    "ref, root, expected",
    [("#/a/b", {"a": {"b": 3}}, 3), ("Pet", {"x": 1}, {"x": 1}),
     ("other.json#/a", {"a": 2}, 2)],
)
def test_resolve_reference(ref, root, expected):
    assert Parser._resolve_reference(ref, root) == expected


USERS = {"get": {"parameters": [{"name": "id", "in": "path"}, {"name": "q", "in": "query"}]}}
POINTED = {
    "paths": {"/users/{id}": USERS},
    "components": {"schemas": {"A/B": "slash", "A~B": "tilde", "~1": "tilde one", "a b": "blank",
                               "Ünï": "utf-8", "100%": "percent", "Lit~1eral": "literal"}},
}


@pytest.mark.parametrize(
    "ref, expected",
    [
        ("#/components/schemas/A~1B", "slash"),
        ("#/components/schemas/A~0B", "tilde"),
        ("#/components/schemas/~01", "tilde one"),  # "~0" first gives "~1", which stays
        ("#/components/schemas/a%20b", "blank"),
        ("#/components/schemas/%C3%9Cn%C3%AF", "utf-8"),
        ("#/components/schemas/A%7E1B", "slash"),  # percent-decoded before "~1" is read
        ("#/components/schemas/100%", "percent"),  # no escape: taken as written
        ("#/components/schemas/100%25", "percent"),
        # a key holding "~1" itself, written without escaping, is still found
        ("#/components/schemas/Lit~1eral", "literal"),
        ("#/paths/~1users~1{id}/get", USERS["get"]),
        ("#/paths/~1users~1%7Bid%7D/get/parameters/1", {"name": "q", "in": "query"}),
        ("#/paths/~1users~1%7Bid%7D/get/parameters/0/name", "id"),
    ],
)
def test_escaped_references_follow_json_pointer(ref, expected):
    assert Parser._resolve_reference(ref, POINTED) == expected


@pytest.mark.parametrize(
    "ref, missing",
    [
        ("#/components/schemas/Nope", "Nope"),
        ("#/components/schemas/A~1B/x", "x"),  # into a text
        ("#/components/schemas/", ""),
        ("#/components/schemas/A%2FB", "A"),  # a percent-encoded "/" still separates
        ("#/paths/~1users~1{id}/get/parameters/2", "2"),
        ("#/paths/~1users~1{id}/get/parameters/01", "01"),
        ("#/paths/~1users~1{id}/get/parameters/-", "-"),
        ("#/paths/~1users~1{id}/get/parameters/name", "name"),
        ("#/paths/~1users~1{id}/get/parameters/-1", "-1"),
    ],
)
def test_a_reference_to_nothing_is_named(ref, missing):
    message = f"Reference {ref} points at nothing: entry {missing!r} not found."
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        Parser._resolve_reference(ref, POINTED)


def test_documents_with_escaped_references_parse():
    doc = document(
        {"/users/{id}": {
            "get": {"parameters": [{"$ref": "#/components/parameters/A~1Id"}],
                    **ok({"$ref": "#/components/schemas/User~0V2"})},
            "put": {"parameters": [{"$ref": "#/paths/~1users~1%7Bid%7D/get/parameters/0"}],
                    **body({"$ref": "#/paths/~1users~1{id}/get/responses/200/content/"
                                    "application~1json/schema"})},
        }},
        components={"parameters": {"A/Id": {"name": "id", "in": "path", "required": True}},
                    "schemas": {"User~V2": {"properties": {"name": {"type": "string"}}}}},
    )
    get, put = parse(doc)
    assert [p.name for p in get.parameters] == ["id"] and [p.name for p in get.returns] == ["name"]
    assert [p.name for p in put.parameters] == ["id", "name"]
    json.dumps(doc)


@pytest.mark.parametrize(
    "operation",
    [{"parameters": [{"$ref": "#/components/parameters/Gone"}]},
     body({"$ref": "#/components/schemas/Gone"}),
     ok({"$ref": "#/components/schemas/Gone"})],
    ids=["parameter", "request-body", "response"],
)
def test_a_document_with_a_reference_to_nothing_names_it(operation):
    doc = document({"/x": {"get": operation}}, components={"schemas": {}, "parameters": {}})
    named = "Reference #/components/{}/Gone points at nothing: entry 'Gone' not found.".format(
        "parameters" if "parameters" in operation else "schemas")
    with pytest.raises(ValueError, match="^" + re.escape(named) + "$"):
        parse(doc)
    with pytest.raises(ValueError, match="OpenAPI error: " + re.escape(named)):
        Parser.auto_parse_to_tool_bundle(json.dumps(doc))


def test_internal_operations_called_directly():
    with pytest.raises(KeyError, match="requestBody"):
        Parser._parse_request_body({"path": "/x", "method": "get", "operation": {}}, {})
    doc = copy.deepcopy(PETS)
    op = doc["paths"]["/pets/{petId}"]["post"]
    interface = {"path": "/pets/{petId}", "method": "post", "operation": op}
    assert [p.name for p in Parser._parse_request_body(interface, doc)] == [
        "name", "age", "weight", "tags"]
    assert Parser._parse_responses(interface, doc) == []


def test_class_shape():
    members = [name for name, value in vars(Parser).items() if isinstance(value, staticmethod)]
    assert members == [
        "parse_openapi_to_tool_bundle", "_parse_request_body", "_parse_responses",
        "_resolve_reference", "_get_property_type_flag", "_generate_operation_id",
        "_get_tool_parameter_type", "parse_openapi_yaml_to_tool_bundle",
        "parse_swagger_to_openapi", "parse_openai_plugin_json_to_tool_bundle",
        "auto_parse_to_tool_bundle",
    ]
    assert Parser.__doc__ == "Parser for API-based tool schemas"
    assert Parser.parse_openapi_to_tool_bundle.__doc__.startswith(
        "Parse OpenAPI specification to tool bundles.")
    names = [n for n in vars(parser_module) if not n.startswith("__")]
    assert names == ["re", "uuid", "Any", "Dict", "List", "Tuple", "Optional", "json_dumps",
                     "json_loads", "JSONDecodeError", "json", "get", "YAMLError", "safe_load",
                     "MultilingualText", "ToolParameter", "ApiToolBundle", "parser_tool",
                     "ApiBasedToolSchemaParser", "parser_tool_from_path"]


def records(bundles):
    """Everything observable of the records, for comparing two parses."""
    out = []
    for b in bundles:
        out.append((b.model_dump(), b.model_fields_set, list(b.__dict__)))
        for p in b.parameters + b.returns:
            out.append((p.model_dump(), p.model_fields_set, type(p.default),
                        p.label.model_fields_set, p.human_description.model_fields_set))
    return out


def test_records_equal_those_the_model_classes_build(monkeypatch):
    schema = {"required": ["a"], "properties": {"a": {"type": "int", "default": 1.5},
                                                "b": {"description": "B", "default": "x"},
                                                "c": {"default": False}}}
    doc = document({
        "/x/{a}": {"post": {"parameters": [{"name": "a", "required": True, "description": "",
                                            "schema": {"type": "integer", "default": 3}},
                                           {"name": "s", "required": "yes"}],
                            **body(schema), **ok({"$ref": "#/components/schemas/S"})}},
    }, components={"schemas": {"S": schema}})
    fast = parse(copy.deepcopy(doc))
    # replacing the model classes in the module makes the parser go through them
    calls = []

    def text(**kw):
        calls.append(kw)
        return MultilingualText(**kw)

    monkeypatch.setattr(parser_module, "MultilingualText", text)
    monkeypatch.setattr(parser_module, "ToolParameter", type("ToolParameter", (ToolParameter,), {}))
    slow = parse(copy.deepcopy(doc))
    assert calls
    assert records(fast) == records(slow)
    assert all(type(p) is ToolParameter for b in fast for p in b.parameters)
    assert all(type(b) is ApiToolBundle for b in fast)
    assert fast[0].openapi is not doc["paths"]["/x/{a}"]["post"]


def test_records_made_by_the_parser_behave_as_validated_records():
    bundle = parse(copy.deepcopy(PETS))[0]
    again = ApiToolBundle.model_validate(bundle.model_dump())
    assert again == bundle
    param = bundle.parameters[0]
    param.min = 1
    assert "min" in param.model_fields_set and "min" not in bundle.parameters[1].model_fields_set
    assert param.model_copy(update={"name": "z"}).name == "z"
    assert ToolParameter.model_validate(param.model_dump()) == param
