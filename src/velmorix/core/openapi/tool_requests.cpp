// Request assembly of the converted tools: the library's own rules for query, header and
// JSON arguments and for answers, with path arguments kept to their segments, form and
// multipart bodies, cookies and text answers added.
#include "velmorix/core/openapi/tool_requests.hpp"

#include "runtime/coro.hpp"
#include "runtime/klass.hpp"

#include <array>
#include <string>
#include <vector>

namespace velmorix::core::openapi::openapi2mcp {

namespace {

using rt::Args;
using rt::Coro;
using rt::P;

nb::object module(const char *name) { return rt::import_module(name); }

nb::object concat(nb::handle a, nb::handle b) {
    return rt::steal_or_throw(PyUnicode_Concat(a.ptr(), b.ptr()));
}

bool contains(nb::handle container, nb::handle key) {
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0)
        rt::throw_current();
    return r == 1;
}

bool text_is(nb::handle value, const char *text) {
    return PyUnicode_Check(value.ptr()) && PyUnicode_CompareWithASCIIString(value.ptr(), text) == 0;
}

bool is_list(nb::handle v) { return PyList_Check(v.ptr()); }
bool is_dict(nb::handle v) { return PyDict_Check(v.ptr()); }

// mapping.get(key, default), for the schemas and records the library keeps as dicts
nb::object get(nb::handle mapping, const char *key, nb::handle fallback = nb::none()) {
    return mapping.attr("get")(key, fallback);
}

nb::object json_text(nb::handle value) { return module("json").attr("dumps")(value); }

// ---- Path -----------------------------------------------------------------------------

// Percent-encodes text as one path segment: only RFC 3986's unreserved characters stay,
// so "/", "?", "#", "%" and the braces of another placeholder cannot act as such.
nb::object encode_segment(nb::handle text) {
    Py_ssize_t n = 0;
    const char *s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!s)
        rt::throw_current();
    auto unreserved = [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.' || c == '_' || c == '~';
    };
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve((size_t)n * 3);
    for (Py_ssize_t i = 0; i < n; ++i) {
        unsigned char c = (unsigned char)s[i];
        if (unreserved(c)) {
            out.push_back((char)c);
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return nb::str(out.data(), out.size());
}

bool is_simple(nb::handle v) {
    return PyUnicode_Check(v.ptr()) || PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr());
}

// The encoded segment text of one path argument. An array goes the library's "simple"
// way, its items joined by commas, each item encoded on its own.
nb::object path_text(nb::handle value, nb::handle name, nb::handle info) {
    nb::object encoded;
    bool array = false;
    if (info.is_valid() && is_list(value)) {
        nb::object schema = info.attr("schema_");
        nb::object type = get(schema, "type");
        array = text_is(type, "array");
    }
    if (array) {
        bool simple = true;
        for (nb::handle item : value)
            simple = simple && is_simple(item);
        if (simple) {
            nb::list parts;
            for (nb::handle item : value)
                parts.append(encode_segment(nb::str(item)));
            encoded = nb::str(",").attr("join")(parts);
        } else {
            nb::object formatted = module("fastmcp.utilities.openapi")
                                       .attr("format_array_parameter")(
                                           value, name, nb::arg("is_query_parameter") = false);
            encoded = encode_segment(nb::str(formatted));
        }
    } else {
        encoded = encode_segment(nb::str(value));
    }
    return encoded;
}

// Unreserved as they are, "." and ".." still move the request to another path, and an
// empty segment joins its neighbours into one: a segment that the arguments make into
// one of these is refused. Within a segment that holds more than the argument (as
// "{a}-{b}" does), the same values are harmless.
bool leaves_its_place(nb::handle segment) {
    return text_is(segment, "") || text_is(segment, ".") || text_is(segment, "..");
}

// The value of a path, header or cookie parameter by the library's rule: the name with
// its location suffix first, then the plain name; None counts as absent.
nb::object pick(nb::handle arguments, nb::handle name, const char *location) {
    nb::object suffixed = concat(name, nb::str((std::string("__") + location).c_str()));
    for (nb::handle key : {nb::handle(suffixed), name}) {
        if (contains(arguments, key)) {
            nb::object value = arguments.attr("get")(key);
            if (!value.is_none())
                return value;
        }
    }
    return nb::none();
}

nb::object fill_path(nb::handle route, nb::handle parameters, nb::handle arguments) {
    nb::object path = route.attr("path");
    nb::dict values;
    nb::object missing = rt::steal_or_throw(PySet_New(nullptr));
    for (nb::handle p : parameters) {
        nb::object location = p.attr("location");
        if (!text_is(location, "path"))
            continue;
        nb::object name = p.attr("name");
        nb::object value = pick(arguments, name, "path");
        if (!value.is_none())
            values[name] = value;
    }
    for (nb::handle p : parameters) {
        nb::object location = p.attr("location");
        nb::object name = p.attr("name");
        nb::object required = p.attr("required");
        if (text_is(location, "path") && rt::truthy(required) && !values.contains(name))
            PySet_Add(missing.ptr(), name.ptr());
    }
    if (PySet_GET_SIZE(missing.ptr()) > 0) {
        nb::object ToolError = module("fastmcp.exceptions").attr("ToolError");
        nb::object message = nb::str("Missing required path parameters: {}").format(missing);
        PyErr_SetObject(ToolError.ptr(), message.ptr());
        throw nb::python_error();
    }
    // (placeholder, name, value, encoded text) of each argument, in the order given
    std::vector<std::array<nb::object, 4>> filled;
    for (auto [name, value] : rt::items(values)) {
        nb::handle info;
        nb::object found;
        for (nb::handle p : parameters) {
            nb::object p_name = p.attr("name");
            if (rt::equal(p_name, name)) {
                found = nb::borrow(p);
                break;
            }
        }
        if (found.is_valid())
            info = found;
        nb::object hole = concat(concat(nb::str("{"), name), nb::str("}"));
        filled.push_back({hole, nb::borrow(name), nb::borrow(value), path_text(value, name, info)});
    }
    nb::object segments = path.attr("split")("/");
    nb::list out;
    for (nb::handle segment : segments) {
        nb::object text = nb::borrow(segment);
        std::vector<size_t> used;
        for (size_t i = 0; i < filled.size(); ++i) {
            if (!contains(segment, filled[i][0]))
                continue;
            // Encoded, a value holds no brace, so no value is taken for a placeholder.
            text = text.attr("replace")(filled[i][0], filled[i][3]);
            used.push_back(i);
        }
        if (!used.empty() && leaves_its_place(text)) {
            if (used.size() == 1 && rt::equal(segment, filled[used[0]][0])) {
                auto &[hole, name, value, encoded] = filled[used[0]];
                nb::object shown = is_list(value) ? encoded : nb::object(nb::str(value));
                rt::raise(PyExc_ValueError, "Invalid value %R for path parameter %U",
                          shown.ptr(), name.ptr());
            }
            if (used.size() == 1) {
                auto &[hole, name, value, encoded] = filled[used[0]];
                nb::object shown = is_list(value) ? encoded : nb::object(nb::str(value));
                rt::raise(PyExc_ValueError,
                          "Invalid value %R for path parameter %U: it makes the path segment %R",
                          shown.ptr(), name.ptr(), text.ptr());
            }
            nb::list names;
            for (size_t i : used)
                names.append(filled[i][1]);
            nb::object listed = nb::str(", ").attr("join")(names);
            rt::raise(PyExc_ValueError,
                      "Invalid values for path parameters %U: together they make the path "
                      "segment %R",
                      listed.ptr(), text.ptr());
        }
        out.append(text);
    }
    return nb::str("/").attr("join")(out);
}

// ---- Query and headers (the library's rules) --------------------------------------------

bool usable_query_value(nb::handle v) {
    if (v.is_none())
        return false;
    int ne = PyObject_RichCompareBool(v.ptr(), rt::str<"">().ptr(), Py_NE);
    if (ne < 0)
        rt::throw_current();
    if (!ne)
        return false;
    if ((is_list(v) || is_dict(v)) && nb::len(v) == 0)
        return false;
    return true;
}

nb::dict query_params(nb::handle parameters, nb::handle arguments) {
    nb::dict query;
    nb::object openapi = module("fastmcp.utilities.openapi");
    for (nb::handle p : parameters) {
        nb::object location = p.attr("location");
        if (!text_is(location, "query"))
            continue;
        nb::object name = p.attr("name");
        nb::object suffixed = concat(name, nb::str("__query"));
        nb::object value = nb::none();
        nb::object by_suffix = arguments.attr("get")(suffixed);
        if (contains(arguments, suffixed) && usable_query_value(by_suffix)) {
            value = by_suffix;
        } else {
            nb::object by_name = arguments.attr("get")(name);
            if (contains(arguments, name) && usable_query_value(by_name))
                value = by_name;
        }
        if (value.is_none())
            continue;
        nb::object style = p.attr("style"), explode_v = p.attr("explode");
        if (!rt::truthy(style))
            style = nb::str("form");
        bool explode = explode_v.is_none() ? true : rt::truthy(explode_v);
        nb::object schema = p.attr("schema_");
        nb::object type = get(schema, "type");
        if (text_is(style, "deepObject") && is_dict(value) && nb::len(value) > 0) {
            if (explode)
                query.attr("update")(openapi.attr("format_deep_object_parameter")(value, name));
            else
                query[name] = json_text(value);
        } else if (is_list(value) && text_is(type, "array") && nb::len(value) > 0) {
            if (explode)
                query[name] = value;
            else
                query[name] = openapi.attr("format_array_parameter")(
                    value, name, nb::arg("is_query_parameter") = true);
        } else {
            query[name] = value;
        }
    }
    return query;
}

// A cookie value as the Cookie header can carry it: as it is when every character may
// stand there, else quoted the standard way (";" or "," inside cannot end it early).
// That way has an escape for every character up to U+00FF and none beyond: such a value
// is refused by name rather than failing in the HTTP library.
nb::object cookie_text(nb::handle name, nb::handle value) {
    nb::object text;
    if (PyBool_Check(value.ptr()))
        text = nb::str(value.ptr() == Py_True ? "true" : "false");
    else if (is_list(value)) {
        nb::list items;
        for (nb::handle item : value)
            items.append(nb::str(item));
        text = nb::str(",").attr("join")(items);
    } else if (is_dict(value))
        text = json_text(value);
    else
        text = nb::str(value);
    if (PyUnicode_MAX_CHAR_VALUE(text.ptr()) > 0xFF) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            Py_UCS4 c = PyUnicode_READ_CHAR(text.ptr(), i);
            if (c > 0xFF) {
                nb::object shown = rt::steal_or_throw(PyUnicode_FromOrdinal((int)c));
                rt::raise(PyExc_ValueError,
                          "Invalid value for cookie parameter %U: a cookie value cannot carry "
                          "the character %R",
                          name.ptr(), shown.ptr());
            }
        }
    }
    nb::object cookie = module("http.cookies").attr("SimpleCookie")();
    nb::object encoded = cookie.attr("value_encode")(text);
    return encoded[1];
}

nb::dict request_headers(nb::handle parameters, nb::handle arguments) {
    nb::dict headers;
    for (nb::handle p : parameters) {
        nb::object location = p.attr("location");
        if (!text_is(location, "header"))
            continue;
        nb::object name = p.attr("name");
        nb::object value = pick(arguments, name, "header");
        if (!value.is_none())
            headers[name.attr("lower")()] = nb::str(value);
    }
    nb::object get_http_headers = module("fastmcp.server.openapi").attr("get_http_headers");
    headers.attr("update")(get_http_headers());

    nb::list cookies;
    for (nb::handle p : parameters) {
        nb::object location = p.attr("location");
        if (!text_is(location, "cookie"))
            continue;
        nb::object name = p.attr("name");
        nb::object value = pick(arguments, name, "cookie");
        if (!value.is_none())
            cookies.append(nb::str("{}={}").format(name, cookie_text(name, value)));
    }
    if (nb::len(cookies) > 0) {
        nb::object own = nb::str("; ").attr("join")(cookies);
        nb::handle key = rt::str<"cookie">();
        // The tool's own arguments come last: where a name repeats, servers keep the last.
        if (headers.contains(key)) {
            nb::object forwarded = headers[key];
            own = concat(concat(forwarded, nb::str("; ")), own);
        }
        headers[key] = own;
    }
    return headers;
}

// ---- Body ---------------------------------------------------------------------------------

// The media type without its parameters, lower-cased.
std::string media_type_of(nb::handle text) {
    if (!PyUnicode_Check(text.ptr()))
        return {};
    nb::object head = text.attr("split")(";")[0];
    nb::object bare = head.attr("strip")().attr("lower")();
    return nb::cast<std::string>(bare);
}

bool is_file_schema(nb::handle schema) {
    if (!is_dict(schema))
        return false;
    nb::object type = get(schema, "type"), format = get(schema, "format");
    return text_is(type, "string") &&
           (text_is(format, "binary") || contains(schema, rt::str<"contentMediaType">()));
}

// A value sent as the text of a form field: what JSON would write for true and false, a
// mapping or a list as its JSON text (OpenAPI's default for structured values in a form).
nb::object field_text(nb::handle value) {
    if (PyBool_Check(value.ptr()))
        return nb::str(value.ptr() == Py_True ? "true" : "false");
    if (is_dict(value) || is_list(value))
        return json_text(value);
    return nb::str(value);
}

nb::object as_bytes(nb::handle value) {
    if (PyBytes_Check(value.ptr()))
        return nb::borrow(value);
    nb::object text = PyUnicode_Check(value.ptr()) ? nb::borrow(value) : nb::object(nb::str(value));
    return text.attr("encode")("utf-8");
}

// The content of an uploaded file: bytes and text as they are, any other value as the
// text a plain field would send for it.
nb::object file_bytes(nb::handle value) {
    if (PyBytes_Check(value.ptr()) || PyUnicode_Check(value.ptr()))
        return as_bytes(value);
    return as_bytes(field_text(value));
}

// A field of a multipart body that is no file: a part without a file name.
nb::object plain_part(nb::handle name, nb::handle value) {
    return nb::make_tuple(name, nb::make_tuple(nb::none(), as_bytes(field_text(value))));
}

// Form fields as httpx sends them urlencoded: a list of plain values repeats the field.
nb::dict form_fields(nb::handle body) {
    nb::dict data;
    for (auto [name, value] : rt::items(nb::borrow(body))) {
        if (value.is_none())
            continue;
        if (is_list(value)) {
            // None stands for no value, in a list as on its own
            nb::list items;
            for (nb::handle item : value)
                if (!item.is_none())
                    items.append(field_text(item));
            data[name] = items;
        } else {
            data[name] = field_text(value);
        }
    }
    return data;
}

// Multipart parts: the content of a file field (a binary string in the schema) as a file
// named after its field, every other field as a part without a file name.
nb::list multipart_parts(nb::handle body, nb::handle body_schema) {
    nb::list parts;
    nb::object properties = get(body_schema, "properties", nb::dict());
    if (!is_dict(properties))
        properties = nb::dict();
    for (auto [name, value] : rt::items(nb::borrow(body))) {
        if (value.is_none())
            continue;
        nb::object schema = properties.attr("get")(name, nb::dict());
        nb::object type = is_dict(schema) ? get(schema, "type") : nb::none();
        nb::object items_schema = is_dict(schema) ? get(schema, "items") : nb::none();
        bool file = is_file_schema(schema);
        bool files = text_is(type, "array") && is_file_schema(items_schema);
        if (file || (files && is_list(value))) {
            nb::handle part_schema = file ? nb::handle(schema) : nb::handle(items_schema);
            nb::object media = get(part_schema, "contentMediaType");
            if (!PyUnicode_Check(media.ptr()))
                media = nb::str("application/octet-stream");
            nb::list contents;
            if (file)
                contents.append(value);
            else
                for (nb::handle item : value)
                    if (!item.is_none())
                        contents.append(item);
            for (nb::handle content : rt::iterate(contents)) {
                nb::object file_part = nb::make_tuple(name, file_bytes(content), media);
                parts.append(nb::make_tuple(name, file_part));
            }
        } else if (is_list(value) && !text_is(type, "object")) {
            for (nb::handle item : value)
                if (!item.is_none())
                    parts.append(plain_part(name, item));
        } else {
            parts.append(plain_part(name, value));
        }
    }
    return parts;
}

// Adds the body, if the operation has one and the call gives any of it, to `kw`.
void add_body(nb::dict kw, nb::handle route, nb::handle parameters, nb::handle arguments) {
    nb::object request_body = route.attr("request_body");
    nb::object content_schema =
        request_body.is_none() ? nb::none() : nb::object(request_body.attr("content_schema"));
    kw["json"] = nb::none();
    if (request_body.is_none() || !rt::truthy(content_schema))
        return;
    nb::object media_key = nb::steal(PyIter_Next(nb::iter(content_schema).ptr()));
    if (!media_key.is_valid()) {
        if (PyErr_Occurred())
            rt::throw_current();
        return;
    }
    nb::object body_schema = content_schema[media_key];
    nb::object properties = get(body_schema, "properties", nb::dict());
    nb::object body_props = rt::steal_or_throw(PySet_New(properties.attr("keys")().ptr()));
    nb::object exclude = rt::steal_or_throw(PySet_New(nullptr));
    for (nb::handle p : parameters) {
        nb::object name = p.attr("name");
        if (contains(body_props, name)) {
            nb::object location = p.attr("location");
            nb::object suffixed = concat(concat(name, nb::str("__")), location);
            PySet_Add(exclude.ptr(), suffixed.ptr());
        } else {
            PySet_Add(exclude.ptr(), name.ptr());
        }
    }
    nb::dict body;
    for (nb::handle item : arguments.attr("items")()) {
        nb::object key = item[0], value = item[1];
        if (!contains(exclude, key))
            body[key] = value;
    }
    if (nb::len(body) == 0)
        return;
    std::string media = media_type_of(media_key);
    if (media == "application/x-www-form-urlencoded") {
        kw.attr("pop")("json");
        kw["data"] = form_fields(body);
    } else if (media == "multipart/form-data") {
        kw.attr("pop")("json");
        kw["files"] = multipart_parts(body, body_schema);
    } else {
        kw["json"] = body;
    }
}

// ---- Answer -------------------------------------------------------------------------------

bool is_text_answer(nb::handle response) {
    nb::object headers = response.attr("headers");
    nb::object content_type = headers.attr("get")("content-type");
    std::string media = media_type_of(content_type);
    return media.rfind("text/", 0) == 0 && media.find("json") == std::string::npos;
}

// The schema of the tool's result itself: under "result" where the output schema wraps it.
nb::object result_schema(nb::handle output_schema) {
    if (output_schema.is_none() || !is_dict(output_schema))
        return nb::none();
    if (!rt::truthy(get(output_schema, "x-fastmcp-wrap-result")))
        return nb::borrow(output_schema);
    nb::object properties = get(output_schema, "properties");
    return is_dict(properties) ? get(properties, "result") : nb::none();
}

// A text answer is the result as text; where the schema wraps the result, under its key.
nb::object text_result(nb::handle response, nb::handle output_schema) {
    nb::object ToolResult = module("fastmcp.tools.tool").attr("ToolResult");
    nb::object text = response.attr("text");
    nb::object structured = nb::none();
    if (!output_schema.is_none() && rt::truthy(get(output_schema, "x-fastmcp-wrap-result"))) {
        nb::dict wrapped;
        wrapped["result"] = text;
        structured = wrapped;
    }
    return ToolResult(nb::arg("content") = text, nb::arg("structured_content") = structured);
}

// The library's result: an answer that parses as JSON is the result, whatever its media
// type says (many services label JSON as text). Only a text answer the library could not
// make a result of is taken as text: one that is no JSON, or JSON of another kind where
// the schema asks for text (the digits "5" answered for a string).
nb::object tool_result(const Args &a, nb::handle response) {
    nb::handle self = a[0];
    nb::object ToolResult = module("fastmcp.tools.tool").attr("ToolResult");
    nb::object output_schema = self.attr("output_schema");
    bool text_answer = is_text_answer(response);
    nb::object result;
    try {
        result = response.attr("json")();
    } catch (nb::python_error &e) {
        // A text in another encoding than JSON's is no JSON either.
        if (text_answer && e.matches(PyExc_ValueError))
            return text_result(response, output_schema);
        if (!e.matches(module("json").attr("JSONDecodeError")))
            throw;
        nb::object text = response.attr("text");
        return ToolResult(nb::arg("content") = text);
    }
    if (text_answer && !PyUnicode_Check(result.ptr())) {
        nb::object schema = result_schema(output_schema);
        if (!schema.is_none() && text_is(get(schema, "type"), "string"))
            return text_result(response, output_schema);
    }
    nb::object structured;
    if (!output_schema.is_none()) {
        if (rt::truthy(get(output_schema, "x-fastmcp-wrap-result"))) {
            nb::dict wrapped;
            wrapped["result"] = result;
            structured = wrapped;
        } else {
            structured = result;
        }
    } else if (!is_dict(result)) {
        nb::dict wrapped;
        wrapped["result"] = result;
        structured = wrapped;
    } else {
        structured = result;
    }
    return ToolResult(nb::arg("structured_content") = structured);
}

// The library's report of a failed request: a ValueError raised from the HTTP error.
[[noreturn]] void raise_reported(nb::handle exc) {
    nb::object httpx = module("httpx");
    nb::object message;
    if (PyErr_GivenExceptionMatches(exc.ptr(), nb::object(httpx.attr("HTTPStatusError")).ptr())) {
        nb::object response = exc.attr("response");
        nb::object status = response.attr("status_code"), reason = response.attr("reason_phrase");
        message = nb::str("HTTP error {}: {}").format(status, reason);
        nb::object detail;
        try {
            nb::object data = response.attr("json")();
            detail = nb::str(data);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_ValueError))
                throw;
            nb::object text = response.attr("text");
            if (rt::truthy(text))
                detail = text;
        }
        if (detail.is_valid())
            message = concat(concat(message, nb::str(" - ")), detail);
    } else if (PyErr_GivenExceptionMatches(exc.ptr(),
                                           nb::object(httpx.attr("RequestError")).ptr())) {
        message = nb::str("Request error: {}").format(nb::str(exc));
    } else {
        PyErr_SetRaisedException(Py_NewRef(exc.ptr()));
        throw nb::python_error();
    }
    nb::object raised = rt::steal_or_throw(PyObject_CallOneArg(PyExc_ValueError, message.ptr()));
    PyException_SetCause(raised.ptr(), Py_NewRef(exc.ptr()));
    PyException_SetContext(raised.ptr(), Py_NewRef(exc.ptr()));
    PyErr_SetRaisedException(raised.release().ptr());
    throw nb::python_error();
}

// run(self, arguments: dict[str, Any]) -> ToolResult
Coro run(Args a) {
    nb::handle self = a[0], arguments = a[1];
    rt::Local<> sending;
    {
        nb::object route = self.attr("_route");
        nb::object listed = route.attr("parameters");
        nb::object parameters = rt::steal_or_throw(PySequence_List(listed.ptr()));
        nb::dict kw;
        nb::object method = route.attr("method"), timeout = self.attr("_timeout");
        kw["method"] = method;
        kw["url"] = fill_path(route, parameters, arguments);
        kw["params"] = query_params(parameters, arguments);
        kw["headers"] = request_headers(parameters, arguments);
        add_body(kw, route, parameters, arguments);
        kw["timeout"] = timeout;
        nb::object client = self.attr("_client");
        sending = client.attr("request")(**kw);
    }

    rt::Pending failure;
    rt::Local<> result;
    try {
        nb::object response = co_await std::move(sending);
        response.attr("raise_for_status")();
        result = tool_result(a, response);
    } catch (...) {
        failure.capture();
    }
    if (failure)
        raise_reported(nb::handle(failure.exc));
    co_return result;
}

// adopt(route, component): captures (the library's OpenAPITool, the converted tools' class)
nb::object adopt(Args &a) {
    nb::handle component = a[1];
    if ((PyObject *)Py_TYPE(component.ptr()) == a.capture(0).ptr()) {
        if (PyObject_GenericSetAttr(component.ptr(), rt::str<"__class__">().ptr(),
                                    a.capture(1).ptr()) < 0)
            rt::throw_current();
    }
    return nb::none();
}

} // namespace

nb::object make_tool_class(nb::handle globals) {
    nb::object base = module("fastmcp.server.openapi").attr("OpenAPITool");
    nb::object ToolResult = module("fastmcp.tools.tool").attr("ToolResult");
    nb::object Any = module("typing").attr("Any");
    nb::handle str_t = (PyObject *)&PyUnicode_Type, dict_t = (PyObject *)&PyDict_Type;
    rt::ClassBuilder cb(globals, "OpenAPITool", {base});
    nb::object arguments_t = dict_t[nb::make_tuple(str_t, Any)];
    cb.def_async({"run", {P("self"), P("arguments", arguments_t)}, ToolResult}, run);
    return cb.build();
}

nb::object make_component_fn(nb::handle globals, nb::handle tool_class) {
    nb::object base = module("fastmcp.server.openapi").attr("OpenAPITool");
    return rt::make_function(globals, {"adopt", {P("route"), P("component")}}, adopt,
                             nb::make_tuple(base, tool_class));
}

} // namespace velmorix::core::openapi::openapi2mcp
