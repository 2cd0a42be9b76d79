import inspect
import json
import random

import httpx
import pytest

from velmorix.core.tools.http_tool import api_tool, ssrf_proxy
from velmorix.core.tools.http_tool.api_tool import ApiTool
from velmorix.core.tools.http_tool.tool_bundle import ApiToolBundle
from velmorix.core.tools.http_tool.tool_entities import ToolParameter


def header(record, name):
    return [v for k, v in record["headers"] if k.lower() == name.lower()]


def tool(operation=None, parameters=None, operation_id="op"):
    bundle = ApiToolBundle(
        server_url="http://unused/", method="get", operation_id=operation_id,
        openapi=operation if operation is not None else {}, parameters=parameters,
    )
    return ApiTool(api_bundle=bundle)


def nested_any_of(lists, leaf=()):
    """A schema with `lists` "anyOf" lists on one path, the innermost holding `leaf`."""
    schema = {"anyOf": list(leaf)}
    for _ in range(lists - 1):
        schema = {"anyOf": [schema]}
    return schema


@pytest.fixture
def no_proxy(monkeypatch):
    monkeypatch.setattr(ssrf_proxy, "SSRF_PROXY_ALL_URL", "")
    monkeypatch.setattr(ssrf_proxy, "proxies", None)


def test_class_shape():
    assert list(ApiTool.model_fields) == ["api_bundle"]
    assert ApiTool.model_fields["api_bundle"].annotation is ApiToolBundle
    assert ApiTool.__doc__ is None
    methods = ["assembling_request", "get_parameter_value", "do_http_request",
               "_convert_body_property_any_of", "_convert_body_property_type",
               "validate_and_parse_response"]
    assert [n for n in vars(ApiTool) if n in methods] == methods
    assert isinstance(vars(ApiTool)["get_parameter_value"], staticmethod)
    assert str(inspect.signature(ApiTool.do_http_request)) == (
        "(self, url: str, method: str, headers: Dict[str, Any], parameters: Dict[str, Any])"
        " -> httpx.Response"
    )
    assert str(inspect.signature(ApiTool._convert_body_property_any_of)) == (
        "(self, property_def: Dict[str, Any], value: Any, any_of: List[Dict[str, Any]],"
        " max_recursive: int = 10) -> Any"
    )
    assert ApiTool.validate_and_parse_response.__doc__ == "Validate and parse the response."
    assert api_tool.API_TOOL_DEFAULT_TIMEOUT == (10, 60)
    assert tool(operation={"x": 1}).api_bundle.openapi == {"x": 1}


# ---- body value coercion ----

INT, NUM, STR, BOOL, NULL = ({"type": t} for t in ("integer", "number", "string", "boolean", "null"))
OBJ, ARR = {"type": "object"}, {"type": "array"}


def any_of(*types):
    return {"anyOf": [t if isinstance(t, dict) or not isinstance(t, str) else {"type": t} for t in types]}


COERCION = [
    # integer
    (INT, "42", 42), (INT, " -7 ", -7), (INT, "4.2", "4.2"), (INT, True, 1),
    # a number with a fraction cannot be an integer without changing: it goes as given
    (INT, 4.9, 4.9), (INT, -0.5, -0.5), (INT, 4.0, 4), (any_of("integer", "number"), 4.9, 4.9),
    (INT, "abc", "abc"), ({"type": "int"}, "8", 8), (INT, [1], [1]),
    # number: a full stop in the text decides between float and int
    (NUM, "3.5", 3.5), (NUM, "3", 3), (NUM, "1e3", "1e3"), (NUM, "1,5", "1,5"),
    (NUM, "1.5e3", 1500.0), (NUM, 2.0, 2.0), (NUM, 7, 7),
    # string
    (STR, 5, "5"), (STR, "x", "x"), (STR, 1.5, "1.5"),
    # None is sent as null whatever the type
    (STR, None, None), (INT, None, None), (BOOL, None, None), (OBJ, None, None),
    (any_of("string"), None, None), (any_of("null", "string"), None, None),
    # boolean: text is read as a word, other values by their truth
    (BOOL, "false", False), (BOOL, "FALSE", False), (BOOL, "0", False), (BOOL, "True", True),
    (BOOL, "1", True), (BOOL, "yes", True), (BOOL, "", False), (BOOL, 0, False), (BOOL, 2, True),
    (BOOL, [], False), (BOOL, True, True),
    # null keeps everything
    (NULL, "x", "x"), (NULL, 0, 0),
    # object and array: JSON text as written, else with single quotes read as double quotes
    (OBJ, "{'a': 1}", {"a": 1}), (ARR, "[1, 2]", [1, 2]), (OBJ, '{"q": "it\'s"}', {"q": "it's"}),
    (ARR, "['it''s']", "[\"it\"\"s\"]"), (OBJ, "{'a': 1", '{"a": 1'), (ARR, "5", 5),
    (OBJ, '"text"', "text"), (OBJ, {"a": 1}, {"a": 1}), (ARR, 3, 3), (OBJ, "", ""),
    # types that convert nothing, and schemas that are not schemas
    ({"type": "file"}, "x", "x"), ({"type": ["string", "null"]}, 5, 5), ({}, "5", "5"),
    ({"anyOf": "integer"}, "5", "5"), ({"anyOf": ({"type": "integer"},)}, "5", "5"),
    ("not a mapping", "5", "5"), (None, "5", "5"), (["type"], "5", "5"),
    # anyOf: the first alternative that fits
    (any_of("integer", "string"), "12", 12), (any_of("integer", "string"), "abc", "abc"),
    (any_of("number"), "2.5", 2.5), (any_of("string", "integer"), 12, "12"),
    (any_of("boolean"), "TRUE", True), (any_of("boolean"), "1", True), (any_of("boolean"), True, True),
    (any_of("boolean"), "False", False), (any_of("boolean"), "0", False), (any_of("boolean"), False, False),
    (any_of("boolean"), "yes", "yes"), (any_of("boolean", "integer"), "7", 7),
    # "null" takes only None: 0 and "" are values
    (any_of("null", "string"), "", ""), (any_of("null", "string"), 0, "0"), (any_of("null"), 0, 0),
    (any_of("null", "string"), "x", "x"),
    (any_of("object"), "{}", "{}"), (any_of("array", "integer"), "[1]", "[1]"),
    (any_of(1, None, "x", [], "integer"), "7", 7), ({"anyOf": []}, "7", "7"),
    # a nested list answers for its place, even when nothing in it fits
    (any_of(any_of("object"), "integer"), "5", "5"), (any_of(any_of("integer"), "string"), "5", 5),
    (any_of({"type": "object", "anyOf": [{"type": "integer"}]}, "string"), "5", "5"),
    (nested_any_of(10, [{"type": "integer"}]), "9", 9),
]


@pytest.mark.parametrize("schema, value, expected", COERCION)
def test_body_value_coercion(schema, value, expected):
    result = tool()._convert_body_property_type(schema, value)
    assert result == expected
    assert type(result) is type(expected)


def host_number(text, kind):
    """What the host's int() and float() make of text, as the coercion rules use them."""
    try:
        if kind == "integer" or "." not in text:
            return int(text)
        return float(text)
    except ValueError:
        return text


NUMBER_TEXTS = [
    "1_000", "1__0", "_1", "1_", "+", "-", "", " ", " 12 ", "\t12\n", "12\x1c", "+7", "-0", "007",
    "1.", ".5", "1.e5", ".e5", ".", "1_0.5", "1.5_0", "1._5", "1e1_0", "1.5e", "1.5e+", "1.5E-2",
    "inf", "-Infinity", "nan", "inf.", "0x10", "1.5j", "١٢", "٣.٥", "1 2", "--1", "1e400.0", "9" * 5000,
]


@pytest.mark.parametrize("text", NUMBER_TEXTS, ids=lambda t: repr(t)[:24])
@pytest.mark.parametrize("kind", ["integer", "number"])
def test_number_text_follows_the_host_grammar(kind, text):
    result = tool()._convert_body_property_type({"type": kind}, text)
    expected = host_number(text, kind)
    assert type(result) is type(expected)
    assert result == expected or expected != expected


def test_number_text_at_random():
    rng = random.Random(7)
    t = tool()
    for _ in range(3000):
        text = "".join(rng.choice("0123456789_.+-eE in") for _ in range(rng.randint(0, 7)))
        for kind in ("integer", "number"):
            result = t._convert_body_property_type({"type": kind}, text)
            expected = host_number(text, kind)
            assert (type(result), result) == (type(expected), expected) or expected != expected, text


def test_any_of_depth_budget():
    t = tool()
    assert t._convert_body_property_type(nested_any_of(10), "x") == "x"
    for schema in (nested_any_of(11), nested_any_of(11, [{"type": "integer"}])):
        with pytest.raises(Exception) as info:
            t._convert_body_property_type(schema, "x")
        assert type(info.value) is Exception and str(info.value) == "Max recursion depth reached"
    with pytest.raises(Exception) as info:
        t._convert_body_property_any_of({}, "x", [{"type": "string"}], 0)
    assert type(info.value) is Exception and str(info.value) == "Max recursion depth reached"
    assert t._convert_body_property_any_of({}, "x", None) == "x"
    assert t._convert_body_property_any_of({}, "3", [{"type": "integer"}], max_recursive=1) == 3


def test_errors_other_than_value_and_type_errors_pass():
    with pytest.raises(OverflowError):
        tool()._convert_body_property_type(INT, float("inf"))

    class Loud:
        def __str__(self):
            raise KeyError("no text")

    with pytest.raises(KeyError):
        tool()._convert_body_property_type(STR, Loud())


def test_conversions_go_through_the_instance():
    calls = []

    class Traced(ApiTool):
        def _convert_body_property_any_of(self, property_def, value, any_of, max_recursive=10):
            calls.append(max_recursive)
            return super()._convert_body_property_any_of(property_def, value, any_of, max_recursive)

    t = Traced(api_bundle=tool().api_bundle)
    assert t._convert_body_property_type(any_of(any_of("integer")), "4") == 4
    assert calls == [10, 9]


# ---- request assembly ----

def param(name, required=False, default=None):
    return ToolParameter(name=name, label={"en_US": name}, type="string", form="llm",
                         required=required, default=default)


def test_assembling_request_checks_required_and_fills_defaults():
    t = tool(parameters=[param("a", default="x"), param("b", required=True), param("c", default=3),
                         param("d", required=True, default="never")])
    given = {"b": None, "d": 1}
    result = t.assembling_request(given)
    assert result == {} and given == {"b": None, "d": 1, "a": "x", "c": 3}
    assert t.assembling_request(given) is not result

    partial = {"d": 1}
    with pytest.raises(ValueError, match="^Missing required parameter b$"):
        t.assembling_request(partial)
    assert partial == {"d": 1, "a": "x"}
    with pytest.raises(ValueError, match="^Missing required parameter d$"):
        t.assembling_request({"b": 1})


@pytest.mark.parametrize("parameters", [None, []])
def test_assembling_request_without_tool_parameters(parameters):
    given = {"q": 1}
    assert tool(parameters=parameters).assembling_request(given) == {}
    assert given == {"q": 1}


@pytest.mark.parametrize(
    "parameter, given, expected",
    [
        ({"name": "a", "required": True}, {"a": None}, None),
        ({"name": "a"}, {"a": ""}, ""),
        ({"name": "a", "schema": {"default": 5}}, {}, 5),
        ({"name": "a", "schema": {"type": "string"}}, {}, ""),
        ({"name": "a", "schema": None}, {}, ""),
        ({"name": "a", "schema": {}}, {}, ""),
        ({"name": "a", "required": False}, {}, ""),
    ],
)
def test_get_parameter_value(parameter, given, expected):
    assert ApiTool.get_parameter_value(parameter, given) == expected
    assert tool().get_parameter_value(parameter=parameter, parameters=given) == expected


def test_get_parameter_value_of_a_missing_required_parameter():
    with pytest.raises(ValueError, match="^Missing required parameter a$"):
        ApiTool.get_parameter_value({"name": "a", "required": True, "schema": {"default": 1}}, {})
    with pytest.raises(KeyError):
        ApiTool.get_parameter_value({"in": "query"}, {})


PET_OPERATION = {
    "operationId": "updatePet",
    "parameters": [
        {"name": "petId", "in": "path", "required": True, "schema": {"type": "string"}},
        {"name": "owner", "in": "path", "required": True},
        {"name": "limit", "in": "query", "schema": {"type": "integer", "default": 20}},
        {"name": "tag", "in": "query"},
        {"name": "empty", "in": "query"},
        {"name": "zero", "in": "query"},
        {"name": "X-Trace", "in": "header"},
        {"name": "X-Count", "in": "header"},
        {"name": "X-Missing", "in": "header"},
        {"name": "session", "in": "cookie"},
        {"name": "visits", "in": "cookie"},
        {"name": "gone", "in": "cookie"},
        {"name": "elsewhere", "in": "matrix"},
    ],
    "requestBody": {
        "content": {
            "application/json": {
                "schema": {
                    "required": ["name"],
                    "properties": {
                        "name": {"type": "string"},
                        "age": {"type": "integer"},
                        "tags": {"type": "array"},
                        "nick": {"type": "string"},
                        "status": {"type": "string", "default": "available"},
                        "vaccinated": {"type": "boolean"},
                        "owner": {"type": "string"},
                    },
                }
            },
            "application/xml": {"schema": {"properties": {"ignored": {"type": "string"}}}},
        }
    },
}

PET_ARGUMENTS = {
    "petId": "a/b?c", "owner": "Jürgen X", "empty": "", "zero": 0, "X-Trace": "t-1",
    "X-Count": 5, "X-Missing": None, "session": "abc", "visits": 7, "gone": None,
    "elsewhere": "nowhere", "name": "Rex", "age": "3", "tags": "['a', 'b']", "vaccinated": "false",
}


def test_a_request_reaches_the_service_as_placed(no_proxy, recorder):
    headers = {"Accept": "application/json", "content-type": "text/plain"}
    arguments = dict(PET_ARGUMENTS)
    response = tool(PET_OPERATION, operation_id="updatePet").do_http_request(
        f"{recorder}/pets/{{petId}}/owners/{{owner}}/{{petId}}/{{unknown}}", "PUT", headers, arguments
    )
    record = response.json()
    assert record["method"] == "PUT"
    assert record["path"] == "/pets/a%2Fb%3Fc/owners/J%C3%BCrgen%20X/a%2Fb%3Fc/%7Bunknown%7D"
    assert record["query"] == "limit=20&zero=0"
    assert header(record, "x-trace") == ["t-1"]
    assert header(record, "x-count") == ["5"]
    assert header(record, "x-missing") == []
    assert header(record, "accept") == ["application/json"]
    assert header(record, "content-type") == ["application/json"]
    assert header(record, "cookie") == ["session=abc; visits=7"]
    assert record["body"] == (
        '{"name": "Rex", "age": 3, "tags": ["a", "b"], "nick": null, "status": "available",'
        ' "vaccinated": false, "owner": "J\\u00fcrgen X"}'
    )
    # the caller's mappings: header parameters and the media type written, nothing else
    assert headers == {"Accept": "application/json", "X-Trace": "t-1", "X-Count": 5,
                       "X-Missing": None, "Content-Type": "application/json"}
    assert arguments == PET_ARGUMENTS


@pytest.mark.parametrize("value", [".", ".."])
def test_a_dot_segment_cannot_be_a_path_value(value):
    t = tool({"parameters": [{"name": "id", "in": "path"}]})
    with pytest.raises(ValueError, match="path parameter id"):
        t.do_http_request("http://127.0.0.1:9/items/{id}", "get", {}, {"id": value})


def test_path_values_by_their_text_form(no_proxy, recorder):
    t = tool({"parameters": [{"name": "n", "in": "path"}, {"name": "d", "in": "path"}]})
    record = t.do_http_request(f"{recorder}/{{n}}/{{d}}/x{{n}}", "get", {}, {"n": 42, "d": "..."}).json()
    assert record["path"] == "/42/.../x42"


# A "%" sent as it stands would let an encoded dot segment or slash through: the server
# decodes "%2E%2E" into "..", past the dot-segment check above.
@pytest.mark.parametrize(
    "value, sent",
    [
        ("%", "%25"),
        ("%2E%2E", "%252E%252E"),
        ("%2e%2e", "%252e%252e"),
        ("a%2Fb", "a%252Fb"),
        ("..%2F..", "..%252F.."),
        ("50% off", "50%25%20off"),
    ],
)
def test_a_percent_sign_in_a_path_value_is_encoded(no_proxy, recorder, value, sent):
    t = tool({"parameters": [{"name": "id", "in": "path"}]})
    record = t.do_http_request(f"{recorder}/items/{{id}}/tail", "get", {}, {"id": value}).json()
    assert record["path"] == f"/items/{sent}/tail"


FORM_OPERATION = {
    "operationId": "sendMessage",
    "requestBody": {"content": {"application/x-www-form-urlencoded": {"schema": {"properties": {
        "a": {"type": "string"}, "b": {"type": "string"}, "n": {"type": "number"}}}}}},
}


@pytest.mark.parametrize(
    "operation, caller_headers, arguments, content_type, body",
    [
        # a form body: blanks as +, a field without value left out
        (FORM_OPERATION, {}, {"a": "x y", "n": "1.5"}, ["application/x-www-form-urlencoded"], "a=x+y&n=1.5"),
        # the media type decides without its parameters
        ({"requestBody": {"content": {"application/json; charset=utf-8": {"schema": {"properties": {
            "a": {"type": "integer"}}}}}}}, {}, {"a": "1"}, ["application/json; charset=utf-8"], '{"a": 1}'),
        ({"requestBody": {"content": {"Application/JSON": {"schema": {}}}}}, {}, {}, ["Application/JSON"], "{}"),
        # no request body: the caller's own media type still encodes the empty body
        ({"requestBody": None}, {"Content-Type": "application/json"}, {}, ["application/json"], "{}"),
        ({}, {"content-type": "application/x-www-form-urlencoded"}, {},
         ["application/x-www-form-urlencoded"], ""),
        ({"requestBody": {"description": "no content"}}, {}, {}, [], ""),
        ({"requestBody": {"content": {}}}, {}, {}, [], ""),
        # a media type other than JSON or form: the body mapping goes as form data
        ({"requestBody": {"content": {"text/plain": {"schema": {"properties": {"a": {}}}}}}},
         {}, {"a": "v"}, ["text/plain"], "a=v"),
    ],
)
def test_body_encoding(no_proxy, recorder, operation, caller_headers, arguments, content_type, body):
    record = tool(operation).do_http_request(f"{recorder}/x", "post", caller_headers, arguments).json()
    assert header(record, "content-type") == content_type
    assert record["body"] == body


def test_a_missing_required_body_property(no_proxy):
    operation = {"requestBody": {"content": {"application/json": {"schema": {
        "required": ["name"], "properties": {"name": {}}}}}}}
    with pytest.raises(ValueError, match="^Missing required parameter name in operation createPet$"):
        tool(operation, operation_id="createPet").do_http_request("http://127.0.0.1:9/", "post", {}, {})


def test_the_method_is_checked_last():
    headers = {}
    operation = {"parameters": [{"name": "q", "in": "header"}],
                 "requestBody": {"content": {"application/json": {"schema": {}}}}}
    with pytest.raises(ValueError, match="^Invalid http method options$"):
        tool(operation).do_http_request("http://127.0.0.1:9/", "OPTIONS", headers, {"q": "1"})
    assert headers == {"q": "1", "Content-Type": "application/json"}
    with pytest.raises(ValueError, match="^Missing required parameter p$"):
        tool({"parameters": [{"name": "p", "in": "query", "required": True}]}).do_http_request(
            "http://127.0.0.1:9/", "TRACE", {}, {})
    with pytest.raises(AttributeError):
        tool().do_http_request("http://127.0.0.1:9/", None, {}, {})


def test_the_outbound_call(monkeypatch):
    calls = []

    def fake_get(*args, **kwargs):
        calls.append((args, kwargs))
        return "response"

    monkeypatch.setattr(ssrf_proxy, "get", fake_get)
    headers = {}
    t = tool({"parameters": [{"name": "q", "in": "query"}, {"name": "c", "in": "cookie"}]})
    assert t.do_http_request("http://h/p", "Get", headers, {"q": None, "c": "v"}) == "response"
    [(args, kwargs)] = calls
    assert args == ("http://h/p",)
    assert list(kwargs) == ["params", "headers", "cookies", "data", "timeout", "follow_redirects"]
    assert kwargs["params"] == {"q": None}
    assert kwargs["headers"] is headers
    assert kwargs["cookies"] == {"c": "v"}
    assert kwargs["data"] == {}
    assert kwargs["timeout"] == (10, 60)
    assert kwargs["follow_redirects"] is True


def test_methods_are_looked_up_through_the_instance(monkeypatch):
    seen = []

    class Custom(ApiTool):
        def _convert_body_property_type(self, property_def, value):
            seen.append(value)
            return value * 2

        @staticmethod
        def get_parameter_value(parameter, parameters):
            return "fixed"

    monkeypatch.setattr(ssrf_proxy, "post", lambda url, **kw: (url, kw["data"]))
    operation = {"parameters": [{"name": "id", "in": "path"}],
                 "requestBody": {"content": {"application/json": {"schema": {"properties": {"n": {}}}}}}}
    t = Custom(api_bundle=tool(operation).api_bundle)
    assert t.do_http_request("http://h/{id}", "post", {}, {"n": 21}) == ("http://h/fixed", '{"n": 42}')
    assert seen == [21]


# ---- responses ----

@pytest.mark.parametrize(
    "canned, expected",
    [
        ("multiline_json", '{"name": "café", "n": [1, 2]}'),
        ("escaped_json", '{"city": "München"}'),
        ("null_json", "null"),
        ("plain", "plain text, not JSON: ünïcode"),
        ("no_content", "Empty response from the tool, please check your parameters and try again."),
        ("status_399", "odd but fine"),
    ],
)
def test_good_responses_become_text(no_proxy, recorder, canned, expected):
    response = ssrf_proxy.get(f"{recorder}/canned/{canned}")
    assert tool().validate_and_parse_response(response) == expected


@pytest.mark.parametrize(
    "response, message",
    [
        ({"status": 200}, "Invalid response type <class 'dict'>"),
        (None, "Invalid response type <class 'NoneType'>"),
        (httpx.Response(404, text="Not Found"), "Request failed with status code 404 and Not Found"),
        (httpx.Response(400, text="bad"), "Request failed with status code 400 and bad"),
        (httpx.Response(503), "Request failed with status code 503 and "),
    ],
)
def test_bad_responses_raise(response, message):
    with pytest.raises(ValueError) as info:
        tool().validate_and_parse_response(response)
    assert str(info.value) == message


def test_a_failed_request_from_the_service(no_proxy, recorder):
    with pytest.raises(ValueError, match="^Request failed with status code 404 and Not Found$"):
        tool().validate_and_parse_response(ssrf_proxy.get(f"{recorder}/canned/not_found"))


def test_a_response_subclass_is_accepted():
    class Mine(httpx.Response):
        pass

    assert tool().validate_and_parse_response(Mine(200, content=b'{"a":1}')) == '{"a": 1}'


# ---- settings ----

@pytest.mark.parametrize(
    "env, outcome",
    [
        ({"API_TOOL_DEFAULT_CONNECT_TIMEOUT": "5"}, "(5, 60)"),
        ({"API_TOOL_DEFAULT_READ_TIMEOUT": " 0 ", "API_TOOL_DEFAULT_CONNECT_TIMEOUT": "-1"}, "(-1, 0)"),
        ({"API_TOOL_DEFAULT_CONNECT_TIMEOUT": "2.5"}, "ValueError"),
        ({"API_TOOL_DEFAULT_READ_TIMEOUT": "slow"}, "ValueError"),
        ({"API_TOOL_DEFAULT_CONNECT_TIMEOUT": ""}, "ValueError"),
        ({"SSRF_DEFAULT_MAX_RETRIES": "x"}, "ValueError"),
    ],
)
def test_time_outs_are_read_at_import(python, env, outcome):
    r = python(
        "try:\n"
        "    from velmorix.core.tools.http_tool.api_tool import API_TOOL_DEFAULT_TIMEOUT\n"
        "    print(API_TOOL_DEFAULT_TIMEOUT)\n"
        "except ValueError:\n"
        "    print('ValueError')\n",
        env=env,
    )
    assert r.stdout.strip() == outcome, r.stderr
