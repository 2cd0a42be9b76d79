"""Request assembly and body value coercion: velmorix against the same logic in plain Python.

Usage: python bench/bench_api_tool.py [--rounds N]

Both sides run on this interpreter over the same bundle and arguments; the outbound call is
replaced by a function that returns its arguments, so only the assembly is timed. Prints
microseconds per call for each side and the ratio (Python time / velmorix time).
"""

import argparse
import json
import math
import timeit
from typing import Any, Dict, List
from urllib.parse import quote, urlencode

from pydantic import BaseModel

from velmorix.core.tools.http_tool import ssrf_proxy
from velmorix.core.tools.http_tool.api_tool import ApiTool
from velmorix.core.tools.http_tool.tool_bundle import ApiToolBundle


def bare(media_type):
    return media_type.split(";", 1)[0].strip().lower()


TOKEN = set("!#$%&'*+-.^_`|~0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ")
COOKIE_SAFE = "!#$&'()*+-./:<=>?@[]^_`{|}~"


def cookie_value(value):
    return quote(value if isinstance(value, str) else str(value), safe=COOKIE_SAFE)


def to_int(value):
    if isinstance(value, float) and math.isfinite(value) and not value.is_integer():
        raise ValueError("a fraction")
    return int(value)


def non_finite(value):
    if isinstance(value, float):
        return value if not math.isfinite(value) else None
    if isinstance(value, dict):
        items = [x for kv in value.items() for x in kv]
    elif isinstance(value, (list, tuple)):
        items = value
    else:
        return None
    for item in items:
        found = non_finite(item)
        if found is not None:
            return found
    return None


def is_file_content(value):
    if isinstance(value, (bytes, bytearray, memoryview)):
        return True
    return type(value) not in (str, int, bool, float, dict, list, type(None)) and hasattr(value, "read")


class PyApiTool(BaseModel):
    """The runner's assembly and coercion written in Python, for comparison."""

    api_bundle: ApiToolBundle

    @staticmethod
    def get_parameter_value(parameter, parameters):
        if parameter["name"] in parameters:
            return parameters[parameter["name"]]
        if parameter.get("required", False):
            raise ValueError(f"Missing required parameter {parameter['name']}")
        return (parameter.get("schema") or {}).get("default", "")

    def do_http_request(self, url, method, headers, parameters):
        method = method.lower()
        params, path_params, body, cookies = {}, {}, {}, {}
        operation = self.api_bundle.openapi
        for parameter in operation.get("parameters", []):
            value = self.get_parameter_value(parameter, parameters)
            where = parameter["in"]
            if where == "path":
                path_params[parameter["name"]] = (value, parameter.get("style"))
            elif where == "query":
                if value != "":
                    params[parameter["name"]] = value
            elif where == "cookie":
                if not parameter["name"] or not set(parameter["name"]) <= TOKEN:
                    raise ValueError(f"Invalid cookie name {parameter['name']!r}")
                cookies[parameter["name"]] = None if value is None else cookie_value(value)
            elif where == "header":
                headers[parameter["name"]] = value
        request_body = operation.get("requestBody")
        if "requestBody" in operation and request_body is not None and "content" in request_body:
            for content_type in request_body["content"]:
                for key in [k for k in headers if isinstance(k, str) and k.lower() == "content-type"]:
                    if key != "Content-Type":
                        del headers[key]
                headers["Content-Type"] = content_type
                schema = request_body["content"][content_type]["schema"]
                required = schema.get("required", [])
                multipart = None
                for name, prop in schema.get("properties", {}).items():
                    if name in parameters:
                        value = parameters[name]
                        if is_file_content(value):
                            if multipart is None:
                                multipart = bare(content_type) == "multipart/form-data"
                            if multipart:
                                body[name] = value
                                continue
                        body[name] = self._convert_body_property_type(prop, value)
                    elif name in required:
                        raise ValueError(
                            f"Missing required parameter {name} in operation {self.api_bundle.operation_id}"
                        )
                    elif "default" in prop:
                        body[name] = prop["default"]
                    else:
                        body[name] = None
                break
        for name, (value, style) in path_params.items():
            # scalars in the default style only: what the benchmark's operation has
            assert style in (None, "simple") and not isinstance(value, (list, tuple, dict))
            text = str(value)
            hole = "{" + name + "}"
            if text in (".", "..") and hole in url:
                raise ValueError(f"Invalid value {text!r} for path parameter {name}")
            url = url.replace(hole, quote(text, safe=""))
        content_type = headers.get("Content-Type")
        if content_type is None:
            content_type = next((v for k, v in headers.items() if isinstance(k, str) and k.lower() == "content-type"), None)
        if isinstance(content_type, str):
            media = bare(content_type)
            if media == "application/json" or ("/" in media and media.endswith("+json")):
                try:
                    body = json.dumps(body, allow_nan=False)
                except ValueError:
                    for name, value in body.items():
                        bad = non_finite(value)
                        if bad is not None:
                            raise ValueError(
                                f"Non-finite number {bad!r} in property {name} cannot be sent as JSON"
                            ) from None
                    raise
            elif media == "application/x-www-form-urlencoded":
                body = urlencode({k: v for k, v in body.items() if v is not None})
            # multipart bodies (file content kept above) are not timed here
        if method not in ("get", "head", "post", "put", "delete", "patch"):
            raise ValueError(f"Invalid http method {method}")

        def sendable(mapping):
            if all(isinstance(v, (str, bytes)) for v in mapping.values()):
                return mapping
            return {k: v if isinstance(v, (str, bytes)) else str(v) for k, v in mapping.items() if v is not None}

        return getattr(ssrf_proxy, method)(
            url, params=params, headers=sendable(headers), cookies=sendable(cookies), data=body,
            timeout=(10, 60), follow_redirects=True,
        )

    def _convert_body_property_any_of(self, property_def, value, any_of, max_recursive=10):
        if max_recursive <= 0:
            raise Exception("Max recursion depth reached")
        if value is None:
            return None
        for option in any_of or []:
            try:
                if "type" in option:
                    t = option["type"]
                    if t == "integer" or t == "int":
                        return to_int(value)
                    if t == "number":
                        return float(value) if "." in str(value) else to_int(value)
                    if t == "string":
                        return str(value)
                    if t == "boolean":
                        text = str(value).lower()
                        if text in ("true", "1"):
                            return True
                        if text in ("false", "0"):
                            return False
                    continue
                if "anyOf" in option and isinstance(option["anyOf"], list):
                    return self._convert_body_property_any_of(property_def, value, option["anyOf"], max_recursive - 1)
            except (ValueError, TypeError):
                continue
        return value

    def _convert_body_property_type(self, property_def, value):
        if value is None:
            return None
        try:
            if "type" in property_def:
                t = property_def["type"]
                if t == "integer" or t == "int":
                    return to_int(value)
                if t == "number":
                    return float(value) if "." in str(value) else to_int(value)
                if t == "string":
                    return str(value)
                if t == "boolean":
                    if isinstance(value, str):
                        text = value.lower()
                        if text in ("true", "1"):
                            return True
                        if text in ("false", "0"):
                            return False
                    return bool(value)
                if t == "null":
                    return value
                if t == "object" or t == "array":
                    if isinstance(value, str):
                        try:
                            return json.loads(value)
                        except ValueError:
                            value = value.replace("'", '"')
                            return json.loads(value)
                    return value
                return value
            if "anyOf" in property_def and isinstance(property_def["anyOf"], list):
                return self._convert_body_property_any_of(property_def, value, property_def["anyOf"])
            return value
        except (ValueError, TypeError):
            return value


PROPERTIES = {
    "name": {"type": "string"}, "age": {"type": "integer"}, "weight": {"type": "number"},
    "height": {"type": "number"}, "vaccinated": {"type": "boolean"}, "tags": {"type": "array"},
    "meta": {"type": "object"}, "nick": {"type": "string"}, "status": {"type": "string", "default": "ok"},
    "owner": {"anyOf": [{"type": "null"}, {"type": "integer"}, {"type": "string"}]},
    "flag": {"anyOf": [{"type": "boolean"}, {"type": "string"}]},
    "code": {"anyOf": [{"anyOf": [{"type": "integer"}]}, {"type": "string"}]},
    "note": {}, "count": {"type": "int"}, "ratio": {"type": "number"}, "label": {"type": "string"},
}
OPERATION = {
    "operationId": "updatePet",
    "parameters": [
        {"name": "petId", "in": "path", "required": True},
        {"name": "shelter", "in": "path", "required": True},
        {"name": "limit", "in": "query", "schema": {"default": 20}},
        {"name": "offset", "in": "query"}, {"name": "sort", "in": "query"},
        {"name": "X-Trace", "in": "header"}, {"name": "X-Count", "in": "header"},
        {"name": "session", "in": "cookie"},
    ],
    "requestBody": {"content": {"application/json": {"schema": {"required": ["name"], "properties": PROPERTIES}}}},
}
ARGUMENTS = {
    "petId": "a/b c", "shelter": "Zürich Nord", "sort": "name", "X-Trace": "t", "X-Count": 3,
    "session": "s", "name": "Rex", "age": "7", "weight": "12.5", "height": "40", "vaccinated": "false",
    "tags": "['a', 'b']", "meta": '{"k": [1, 2, 3]}', "owner": "12", "flag": "TRUE", "code": "x9",
    "count": 4.0, "ratio": 0.5, "label": 12,
}
URL = "http://api.example.com/shelters/{shelter}/pets/{petId}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=15)
    rounds = ap.parse_args().rounds

    bundle = ApiToolBundle(server_url=URL, method="put", operation_id="updatePet", openapi=OPERATION)
    native, python = ApiTool(api_bundle=bundle), PyApiTool(api_bundle=bundle)
    ssrf_proxy.put = lambda url, **kwargs: (url, kwargs)

    a = native.do_http_request(URL, "PUT", {}, dict(ARGUMENTS))
    b = python.do_http_request(URL, "PUT", {}, dict(ARGUMENTS))
    assert a == b, (a, b)
    rows = [(PROPERTIES[k], v) for k, v in ARGUMENTS.items() if k in PROPERTIES]
    for schema, value in rows:
        assert native._convert_body_property_type(schema, value) == python._convert_body_property_type(schema, value)

    def coerce(tool):
        convert = tool._convert_body_property_type
        return lambda: [convert(s, v) for s, v in rows]

    cases = [
        ("request assembly (8 parameters, 16 body properties)",
         lambda t: lambda: t.do_http_request(URL, "PUT", {}, dict(ARGUMENTS))),
        (f"body value coercion ({len(rows)} values)", coerce),
    ]
    print(f"{'':52} {'python':>10} {'velmorix':>10} {'ratio':>7}")
    number = 2000
    for label, make in cases:
        fns = {"python": make(python), "velmorix": make(native)}
        best = {name: float("inf") for name in fns}
        # Interleaved rounds, best of each: noise on a shared machine hits both sides alike.
        for _ in range(rounds):
            for name, fn in fns.items():
                best[name] = min(best[name], timeit.timeit(fn, number=number) / number * 1e6)
        ratio = best["python"] / best["velmorix"]
        print(f"{label:52} {best['python']:9.1f}µs {best['velmorix']:9.1f}µs {ratio:6.2f}x")

if __name__ == "__main__":
    main()
