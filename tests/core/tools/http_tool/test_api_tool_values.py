"""How argument values go on the wire: arrays and objects by the style and explode that the
operation gives each parameter (and each body property), cookies that carry exactly the
cookie they name, and numbers that reach the service as the caller gave them."""

import email
import email.policy
import json
import math
import re
from urllib.parse import parse_qsl, unquote

import pytest

from velmorix.core.tools.http_tool import ssrf_proxy
from velmorix.core.tools.http_tool.api_tool import ApiTool
from velmorix.core.tools.http_tool.tool_bundle import ApiToolBundle

COLORS = ["blue", "black", "brown"]
RGB = {"R": 100, "G": 200, "B": 150}


@pytest.fixture(autouse=True)
def no_proxy(monkeypatch):
    monkeypatch.setattr(ssrf_proxy, "SSRF_PROXY_ALL_URL", "")
    monkeypatch.setattr(ssrf_proxy, "proxies", None)


def tool(operation):
    bundle = ApiToolBundle(server_url="http://unused/", method="post", operation_id="op",
                           openapi={"operationId": "op", **operation})
    return ApiTool(api_bundle=bundle)


def header(record, name):
    return [v for k, v in record["headers"] if k.lower() == name.lower()]


def cookies(record):
    """The (name, value) pairs of the request's Cookie header, as a server splits them."""
    [line] = header(record, "cookie")
    return [tuple(pair.split("=", 1)) for pair in line.split("; ")]


def parameter(where, name="color", style=None, explode=None):
    p = {"name": name, "in": where}
    if style is not None:
        p["style"] = style
    if explode is not None:
        p["explode"] = explode
    return p


def form_operation(properties, encoding=None, media_type="application/x-www-form-urlencoded"):
    media = {"schema": {"properties": properties}}
    if encoding is not None:
        media["encoding"] = encoding
    return {"requestBody": {"content": {media_type: media}}}


def send(recorder, operation, arguments, path="/x", headers=None):
    response = tool(operation).do_http_request(recorder + path, "post", {} if headers is None else headers, arguments)
    assert response.status_code == 200, response.text
    return response.json()


# ---- cookies ----

@pytest.mark.parametrize(
    "value",
    ["a; admin=1", "a;admin=1", 'a"; admin="1', "a, admin=1", "a\\b", "x y", "Zoë", "50%",
     "line\r\nX-Injected: 1", "tab\there", "=;=", ""],
)
def test_a_cookie_value_carries_one_cookie(recorder, value):
    operation = {"parameters": [parameter("cookie", "sid"), parameter("cookie", "theme")]}
    record = send(recorder, operation, {"sid": value, "theme": "dark"})
    sent = cookies(record)
    assert [name for name, _ in sent] == ["sid", "theme"]
    # what RFC 6265 allows in a cookie value goes as it is; the rest percent-encoded
    encoded = sent[0][1]
    assert all(c in "!#$&'()*+-./:<=>?@[]^_`{|}~" or c.isalnum() or c == "%" for c in encoded)
    assert encoded.isascii()
    assert unquote(encoded) == value
    assert sent[1] == ("theme", "dark")


def test_cookie_values_that_need_no_encoding_go_as_given(recorder):
    operation = {"parameters": [parameter("cookie", "seen"), parameter("cookie", "n")]}
    record = send(recorder, operation, {"seen": "2024-01-01T10:00:00+02:00", "n": 7})
    assert cookies(record) == [("seen", "2024-01-01T10:00:00+02:00"), ("n", "7")]


@pytest.mark.parametrize("name", ["a=1; admin", "a b", "a;b", "a,b", 'a"b', "Zoë", "", "a\r\nb"])
def test_a_cookie_name_that_is_no_token_is_refused(recorder, name):
    operation = {"parameters": [parameter("cookie", name)]}
    with pytest.raises(ValueError, match="^Invalid cookie name " + repr(name).replace("\\", "\\\\")):
        tool(operation).do_http_request(recorder + "/x", "get", {}, {name: "v"})


def test_a_cookie_name_made_of_token_characters_is_sent(recorder):
    name = "my-Cookie.v1!#$&'*+^_`|~"
    record = send(recorder, {"parameters": [parameter("cookie", name)]}, {name: "v"})
    assert cookies(record) == [(name, "v")]


# ---- arrays and objects by style and explode ----

QUERY = [
    # (style, explode, value, query pairs); no style is "form", no explode is true for "form"
    (None, None, COLORS, [("color", "blue"), ("color", "black"), ("color", "brown")]),
    ("form", True, COLORS, [("color", "blue"), ("color", "black"), ("color", "brown")]),
    (None, False, COLORS, [("color", "blue,black,brown")]),
    ("form", False, ("a", 1, True, None), [("color", "a,1,true,")]),
    ("spaceDelimited", False, COLORS, [("color", "blue black brown")]),
    ("pipeDelimited", False, COLORS, [("color", "blue|black|brown")]),
    ("spaceDelimited", True, COLORS, [("color", "blue"), ("color", "black"), ("color", "brown")]),
    (None, None, RGB, [("R", "100"), ("G", "200"), ("B", "150")]),
    ("form", False, RGB, [("color", "R,100,G,200,B,150")]),
    ("deepObject", True, {"k": "v w", "n": 1}, [("color[k]", "v w"), ("color[n]", "1")]),
    ("deepObject", None, {"k": True}, [("color[k]", "true")]),
    ("pipeDelimited", False, RGB, [("color", "R|100|G|200|B|150")]),
    # values inside values go as JSON text
    ("form", False, [{"a": 1}, [2]], [("color", '{"a": 1},[2]')]),
    (None, None, [{"a": 1}], [("color", '{"a": 1}')]),
    # nothing to send
    (None, None, [], []),
    (None, False, [], []),
    ("deepObject", True, {}, []),
    # scalars keep their text forms
    ("form", False, "a,b", [("color", "a,b")]),
    ("deepObject", True, 5, [("color", "5")]),
]


@pytest.mark.parametrize("style, explode, value, pairs", QUERY)
def test_query_values_by_style(recorder, style, explode, value, pairs):
    operation = {"parameters": [parameter("query", style=style, explode=explode),
                                parameter("query", "limit")]}
    record = send(recorder, operation, {"color": value, "limit": 5})
    assert parse_qsl(record["query"], keep_blank_values=True) == pairs + [("limit", "5")]


# A service reads a repeated field as its last value (FastAPI does): a property of an object
# spread over the query or a form must not add a field that the operation names itself.
@pytest.mark.parametrize(
    "operation, path, arguments, message",
    [
        ({"parameters": [parameter("query", "owner"), parameter("query", "filter")]}, "/x",
         {"owner": "me", "filter": {"owner": "someone-else", "color": "red"}},
         "query parameter 'filter': it would add the query field 'owner'"),
        # declared after the object, and left out by the caller: still the operation's name
        ({"parameters": [parameter("query", "filter"), parameter("query", "owner")]}, "/x",
         {"filter": {"tag": "x", "owner": "someone-else"}},
         "query parameter 'filter': it would add the query field 'owner'"),
        ({"parameters": [parameter("query", "filter", style="deepObject"),
                         parameter("query", "filter[owner]")]}, "/x",
         {"filter": {"owner": "x"}},
         "query parameter 'filter': it would add the query field 'filter[owner]'"),
        # a field of the URL's own query
        ({"parameters": [parameter("query", "filter")]}, "/items?action=archive",
         {"filter": {"action": "delete"}},
         "query parameter 'filter': it would add the query field 'action'"),
        (form_operation({"tags": {"type": "object"}, "role": {"type": "string"}}), "/x",
         {"tags": {"role": "admin"}, "role": "user"},
         "body property 'tags': it would add the form field 'role'"),
        (form_operation({"tags": {"type": "object"}, "role": {"type": "string"}},
                        {"tags": {"style": "form", "explode": True}},
                        media_type="multipart/form-data"), "/x",
         {"tags": {"role": "admin"}}, "body property 'tags': it would add the form field 'role'"),
    ],
)
def test_an_object_cannot_add_a_field_the_operation_names(recorder, key, operation, path,
                                                          arguments, message):
    url = f"{recorder}/{key}{path}"
    with pytest.raises(ValueError, match="^Invalid value for " + re.escape(message)):
        tool(operation).do_http_request(url, "post", {}, arguments)
    assert ssrf_proxy.get(f"{recorder}/_last").json().get("path") != f"/{key}{path}".split("?")[0]


def test_properties_of_an_object_that_name_no_other_field_go(recorder):
    operation = {"parameters": [parameter("query", "limit"), parameter("query", "filter")]}
    record = send(recorder, operation, {"limit": 5, "filter": {"tag": "x", "size": 2}})
    assert parse_qsl(record["query"]) == [("limit", "5"), ("tag", "x"), ("size", "2")]


# A query in the URL template tells operations apart ("/items?action=archive"): it stays, and
# the parameters are added to it.
@pytest.mark.parametrize(
    "template, arguments, pairs",
    [
        ("/items?action=archive", {}, [("action", "archive")]),
        ("/items?action=delete", {}, [("action", "delete")]),
        ("/items?action=archive", {"dry_run": True}, [("action", "archive"), ("dry_run", "true")]),
        ("/items?a=1&a=2&flag", {"dry_run": 0}, [("a", "1"), ("a", "2"), ("flag", ""),
                                                 ("dry_run", "0")]),
        ("/search?kind={kind}", {"kind": "a b/c&d=e"}, [("kind", "a b/c&d=e")]),
        ("/items?dry_run=x", {"dry_run": False}, [("dry_run", "x"), ("dry_run", "false")]),
        ("/items?q=%C3%A9+x#fragment", {}, [("q", "é x")]),
    ],
)
def test_the_query_of_the_url_stays(recorder, template, arguments, pairs):
    operation = {"parameters": [parameter("query", "dry_run"), parameter("path", "kind")]}
    record = send(recorder, operation, arguments, path=template)
    assert record["path"] == template.split("?")[0]
    assert parse_qsl(record["query"], keep_blank_values=True) == pairs


PATH = [
    (None, None, COLORS, "blue,black,brown"),
    ("simple", True, COLORS, "blue,black,brown"),
    (None, None, RGB, "R,100,G,200,B,150"),
    ("simple", True, RGB, "R=100,G=200,B=150"),
    ("label", False, COLORS, ".blue,black,brown"),
    ("label", True, COLORS, ".blue.black.brown"),
    ("label", False, RGB, ".R,100,G,200,B,150"),
    ("label", True, RGB, ".R=100.G=200.B=150"),
    ("label", None, "blue", ".blue"),
    ("matrix", False, COLORS, ";color=blue,black,brown"),
    ("matrix", True, COLORS, ";color=blue;color=black;color=brown"),
    ("matrix", False, RGB, ";color=R,100,G,200,B,150"),
    ("matrix", True, RGB, ";R=100;G=200;B=150"),
    ("matrix", None, "blue", ";color=blue"),
    ("matrix", None, "", ";color"),
    (None, None, [], ""),
    ("matrix", True, [], ""),
    # every element is one encoded piece; only the separators stay as they are
    (None, None, ["a/b", "c,d", "e f", True], "a%2Fb,c%2Cd,e%20f,True"),
    ("matrix", True, {"k/1": "v;2"}, ";k%2F1=v%3B2"),
    (None, None, [{"a": 1}], "%7B%22a%22%3A%201%7D"),
    # a style that a path does not take reads as the path's default
    ("form", None, COLORS, "blue,black,brown"),
]


@pytest.mark.parametrize("style, explode, value, text", PATH)
def test_path_values_by_style(recorder, style, explode, value, text):
    operation = {"parameters": [parameter("path", style=style, explode=explode)]}
    record = send(recorder, operation, {"color": value}, path="/items/{color}/end")
    assert record["path"] == f"/items/{text}/end"


@pytest.mark.parametrize("style, value", [(None, [".."]), (None, ["."]), ("label", "."),
                                          ("label", "")])
def test_a_styled_path_value_cannot_be_a_dot_segment(style, value):
    t = tool({"parameters": [parameter("path", style=style)]})
    with pytest.raises(ValueError, match="path parameter color"):
        t.do_http_request("http://127.0.0.1:9/items/{color}", "get", {}, {"color": value})


@pytest.mark.parametrize(
    "explode, value, text",
    [(None, COLORS, "blue,black,brown"), (True, COLORS, "blue,black,brown"),
     (None, RGB, "R,100,G,200,B,150"), (True, RGB, "R=100,G=200,B=150"),
     (None, [1, None, {"x": [1]}], '1,None,{"x": [1]}'),
     (None, "kept as it is", "kept as it is")],
)
def test_header_values_by_style(recorder, explode, value, text):
    operation = {"parameters": [parameter("header", "X-Color", explode=explode)]}
    headers = {}
    record = send(recorder, operation, {"X-Color": value}, headers=headers)
    assert header(record, "x-color") == [text]
    assert headers["X-Color"] == text


@pytest.mark.parametrize(
    "explode, value, text",
    [(None, COLORS, "blue%2Cblack%2Cbrown"), (False, COLORS, "blue%2Cblack%2Cbrown"),
     # each property of an exploded object would be a cookie of the caller's naming: one
     # cookie carries them all
     (None, {"admin": 1, "role": "root"}, "admin%2C1%2Crole%2Croot"),
     (True, ["a; admin=1"], "a%3B%20admin=1")],
)
def test_cookie_values_by_style(recorder, explode, value, text):
    operation = {"parameters": [parameter("cookie", explode=explode)]}
    record = send(recorder, operation, {"color": value})
    assert cookies(record) == [("color", text)]


FILTERS = ["onMessageAdded", "onMessageRemoved"]
FORM = [
    # (encoding of "tags", value, form pairs)
    (None, FILTERS, [("tags", "onMessageAdded"), ("tags", "onMessageRemoved")]),
    (None, "['a', 'b']", [("tags", "a"), ("tags", "b")]),  # array text is read as an array
    ({"explode": False}, FILTERS, [("tags", "onMessageAdded,onMessageRemoved")]),
    ({"style": "form", "explode": False}, RGB, [("tags", "R,100,G,200,B,150")]),
    ({"style": "pipeDelimited"}, FILTERS, [("tags", "onMessageAdded|onMessageRemoved")]),
    ({"style": "deepObject", "explode": True}, {"k": "v w"}, [("tags[k]", "v w")]),
    ({"contentType": "application/json"}, {"k": "v"}, [("tags", '{"k": "v"}')]),
    (None, RGB, [("R", "100"), ("G", "200"), ("B", "150")]),
    (None, [True, [1]], [("tags", "True"), ("tags", "[1]")]),
    (None, [], []),
]


@pytest.mark.parametrize("encoding, value, pairs", FORM)
def test_form_body_values_by_encoding(recorder, encoding, value, pairs):
    operation = form_operation({"tags": {"type": "array"}, "name": {"type": "string"}},
                               None if encoding is None else {"tags": encoding})
    record = send(recorder, operation, {"tags": value, "name": "x y"})
    assert parse_qsl(record["body"], keep_blank_values=True) == pairs + [("name", "x y")]


def multipart_fields(record):
    [content_type] = header(record, "content-type")
    message = email.message_from_bytes(
        f"Content-Type: {content_type}\r\n\r\n".encode() + bytes.fromhex(record["body_hex"]),
        policy=email.policy.HTTP)
    return [(part.get_param("name", header="content-disposition"),
             part.get_param("filename", header="content-disposition"),
             part.get_payload(decode=True).decode())
            for part in message.iter_parts()]


MULTIPART = [
    # an array is one part per element; an object is one part of JSON
    (None, FILTERS, [("tags", None, "onMessageAdded"), ("tags", None, "onMessageRemoved")]),
    (None, [b"one", b"two"], [("tags", "upload", "one"), ("tags", "upload", "two")]),
    (None, [{"a": 1}, 2, None], [("tags", None, '{"a": 1}'), ("tags", None, "2")]),
    (None, RGB, [("tags", None, '{"R": 100, "G": 200, "B": 150}')]),
    ({"contentType": "application/json"}, FILTERS,
     [("tags", None, '["onMessageAdded", "onMessageRemoved"]')]),
    ({"style": "form", "explode": False}, FILTERS, [("tags", None, "onMessageAdded,onMessageRemoved")]),
    ({"style": "deepObject"}, {"k": "v"}, [("tags[k]", None, "v")]),
]


@pytest.mark.parametrize("encoding, value, fields", MULTIPART)
def test_multipart_values_by_encoding(recorder, encoding, value, fields):
    operation = form_operation({"tags": {"type": "array"}, "name": {"type": "string"}},
                               None if encoding is None else {"tags": encoding},
                               media_type="multipart/form-data")
    record = send(recorder, operation, {"tags": value, "name": "x"})
    assert multipart_fields(record) == fields + [("name", None, "x")]


# ---- numbers ----

@pytest.mark.parametrize(
    "schema, value, sent",
    [
        ({"type": "integer"}, 2.5, 2.5),  # a fraction is not cut off
        ({"type": "integer"}, -0.5, -0.5),
        ({"type": "int"}, 1e-07, 1e-07),
        ({"type": "integer"}, 2.0, 2),
        ({"type": "integer"}, "7", 7),
        ({"type": "number"}, 1e-07, 1e-07),  # its text has no full stop: still not an integer
        ({"type": "number"}, 2.5, 2.5),
        ({"type": "number"}, 1e20, 100000000000000000000),
        ({"anyOf": [{"type": "integer"}, {"type": "string"}]}, 2.5, "2.5"),
        ({"anyOf": [{"type": "integer"}, {"type": "number"}]}, 2.5, 2.5),
    ],
)
def test_numbers_reach_the_service_unchanged(recorder, schema, value, sent):
    record = send(recorder, form_operation({"n": schema}, media_type="application/json"),
                  {"n": value})
    body = json.loads(record["body"])
    assert body == {"n": sent} and type(body["n"]) is type(sent)


@pytest.mark.parametrize(
    "schema, value",
    [({"type": "number"}, math.nan), ({"type": "integer"}, math.nan), ({}, math.inf),
     ({"type": "array"}, [1.0, -math.inf]), ({"type": "object"}, {"deep": [{"x": math.nan}]})],
)
def test_a_number_json_cannot_carry_is_refused(recorder, key, schema, value):
    operation = form_operation({"a": {"type": "string"}, "weight": schema},
                               media_type="application/json")
    with pytest.raises(ValueError, match="^Non-finite number .* in property weight cannot be sent as JSON$"):
        tool(operation).do_http_request(f"{recorder}/{key}", "post", {}, {"a": "x", "weight": value})
    assert ssrf_proxy.get(f"{recorder}/_last").json().get("path") != f"/{key}"


def test_a_multipart_json_part_refuses_a_non_finite_number(recorder):
    operation = form_operation({"doc": {"type": "object"}}, media_type="multipart/form-data")
    with pytest.raises(ValueError, match="in property doc cannot be sent as JSON$"):
        tool(operation).do_http_request(f"{recorder}/x", "post", {}, {"doc": {"x": math.inf}})


# ---- parameters described by a media type ----

JSON_CONTENT = {"application/json": {"schema": {"type": "object"}}}


@pytest.mark.parametrize(
    "value, text",
    [
        ({"a": 1, "b": [1, "x y"]}, '{"a": 1, "b": [1, "x y"]}'),
        ([1, 2], "[1, 2]"),
        (True, "true"),
        (None, "null"),
        (2.5, "2.5"),
        # text is taken as the JSON the caller wrote
        ('{"a": 1}', '{"a": 1}'),
    ],
)
def test_a_parameter_with_json_content_goes_as_json_text(recorder, value, text):
    operation = {"parameters": [
        {"name": "filter", "in": "query", "content": JSON_CONTENT},
        {"name": "X-Filter", "in": "header", "content": JSON_CONTENT},
        {"name": "id", "in": "path", "content": JSON_CONTENT}]}
    record = send(recorder, operation, {"filter": value, "X-Filter": value, "id": value},
                  path="/items/{id}")
    assert parse_qsl(record["query"]) == [("filter", text)]
    assert header(record, "x-filter") == [text]
    assert unquote(record["path"]) == f"/items/{text}"


def test_a_parameter_with_other_content_is_written_as_before(recorder):
    operation = {"parameters": [
        {"name": "filter", "in": "query", "content": {"text/plain": {}}},
        {"name": "left_out", "in": "query", "content": JSON_CONTENT}]}
    record = send(recorder, operation, {"filter": ["a", "b"]})
    assert parse_qsl(record["query"]) == [("filter", "a"), ("filter", "b")]


# ---- a header parameter named Cookie ----

@pytest.mark.parametrize("name", ["Cookie", "cookie"])
def test_a_cookie_header_parameter_keeps_the_declared_cookies(recorder, name):
    operation = {"parameters": [parameter("header", name), parameter("cookie", "sid"),
                                parameter("cookie", "theme")]}
    headers = {}
    record = send(recorder, operation, {name: "session=abc", "sid": "s 1", "theme": None},
                  headers=headers)
    assert cookies(record) == [("session", "abc"), ("sid", "s%201")]
    assert headers == {name: "session=abc"}


def test_a_cookie_header_of_the_caller_keeps_the_declared_cookies(recorder):
    record = send(recorder, {"parameters": [parameter("cookie", "sid")]}, {"sid": "s1"},
                  headers={"COOKIE": b"session=abc"})
    assert cookies(record) == [("session", "abc"), ("sid", "s1")]
