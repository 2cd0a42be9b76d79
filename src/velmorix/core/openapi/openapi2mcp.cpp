// The OpenAPI conversion script: fetches a running service's OpenAPI document and turns
// it into an MCP server whose tools call that service. Run as the main program it serves
// the converted server over standard input and output, so its own reports go to stderr.
#include "runtime/coro.hpp"
#include "runtime/function.hpp"
#include "velmorix/core/openapi/tool_requests.hpp"

#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace velmorix::core::openapi::openapi2mcp {

namespace {

using rt::Args;
using rt::Coro;
using rt::P;

nb::object concat(nb::handle a, const char *b) {
    return rt::steal_or_throw(PyUnicode_Concat(a.ptr(), nb::str(b).ptr()));
}

void print_to_stderr(nb::handle globals, nb::handle text) {
    nb::object print = rt::lookup_global(globals, rt::str<"print">());
    nb::object stderr_ = rt::lookup_global(globals, rt::str<"sys">()).attr("stderr");
    print(text, nb::arg("file") = stderr_);
}

// get_config(args=None): the options always come from the process's own command line.
nb::object get_config(Args &a) {
    nb::object parser = a.g<"argparse">().attr("ArgumentParser")();
    parser.attr("add_argument")(
        "--base_url", nb::arg("type") = nb::handle((PyObject *)&PyUnicode_Type),
        nb::arg("required") = false, nb::arg("default") = "http://0.0.0.0:10050");
    nb::object argv = a.g<"sys">().attr("argv");
    nb::object rest = rt::steal_or_throw(PySequence_GetSlice(argv.ptr(), 1, PY_SSIZE_T_MAX));
    return parser.attr("parse_args")(rest);
}

bool matches(nb::handle exc, nb::handle cls) {
    return PyErr_GivenExceptionMatches(exc.ptr(), cls.ptr()) != 0;
}

// The three reports of a failed fetch, tried in order like `except` clauses.
// Returns false when no handler applies (the failure is not an Exception).
bool report_fetch_failure(const Args &a, nb::handle exc, nb::handle url, nb::handle timeout) {
    nb::object httpx = a.g<"httpx">();
    nb::object text;
    if (PyErr_GivenExceptionMatches(exc.ptr(), PyExc_TimeoutError) &&
        !matches(exc, httpx.attr("RequestError"))) {
        // The fetch's own time bound, which no error of the HTTP library describes.
        text = nb::str("Request error: no complete document from {} within {} seconds")
                   .format(url, timeout);
    } else if (matches(exc, httpx.attr("RequestError"))) {
        nb::str detail(exc);
        // Some of them (time-outs) carry no text at all: their class says what happened.
        if (PyUnicode_GET_LENGTH(detail.ptr()) == 0) {
            nb::object kind = nb::handle((PyObject *)Py_TYPE(exc.ptr())).attr("__name__");
            text = nb::str("Request error: {} while fetching {}").format(kind, url);
        } else
            text = nb::str("Request error: {}").format(detail);
    } else if (matches(exc, httpx.attr("HTTPStatusError"))) {
        nb::object response = exc.attr("response");
        nb::object status = response.attr("status_code");
        text = nb::str("HTTP error: {} - {}").format(status, nb::object(response.attr("text")));
    } else if (matches(exc, PyExc_Exception)) {
        text = nb::str("Other error: {}").format(exc);
    } else {
        return false;
    }
    print_to_stderr(a.globals(), text);
    return true;
}

[[noreturn]] void too_large(nb::handle url, nb::handle max_bytes) {
    nb::object text = nb::str("the document at {} is larger than {} bytes").format(url, max_bytes);
    PyErr_SetObject(PyExc_ValueError, text.ptr());
    throw nb::python_error();
}

// Most output one step of decompression may make: a layer hands on at most this much at a
// time, so no layer holds more than this of what it has decoded.
constexpr Py_ssize_t decode_step = 64 * 1024;
// Most content codings one document may be wrapped in (services use one): each layer holds
// a decompressor of its own.
constexpr size_t most_layers = 8;

// The decoded body, gathered as it comes and never past the bound.
struct Body {
    nb::handle url, max_bytes;
    long long limit; // -1: no bound
    long long total = 0;
    nb::list chunks;

    void add(nb::handle chunk) {
        total += (long long)nb::len(chunk);
        if (limit >= 0 && total > limit)
            too_large(url, max_bytes);
        chunks.append(chunk);
    }
};

// One content coding of the body, undone with a bounded output per step, so that a small
// body that is huge once decompressed (one layer or several) is stopped at the bound
// before it is held in memory. Errors are the HTTP library's decoding errors.
struct Layer {
    nb::object decompressor;
    bool deflate = false;
    bool first = true;
};

class BoundedDecoder {
  public:
    BoundedDecoder(nb::handle response, nb::handle url) : response_(response) {
        nb::object headers = response.attr("headers");
        nb::object codings = headers.attr("get_list")("content-encoding",
                                                      nb::arg("split_commas") = true);
        nb::object zlib = rt::import_module("zlib");
        nb::object supported = rt::import_module("httpx._decoders").attr("SUPPORTED_DECODERS");
        std::vector<Layer> applied;
        for (nb::handle value : codings) {
            nb::object coding = nb::str(value).attr("strip")().attr("lower")();
            std::string name = nb::cast<std::string>(coding);
            Layer layer;
            if (name == "gzip") {
                nb::object wbits = zlib.attr("MAX_WBITS");
                nb::object gzip_wbits = nb::int_(nb::cast<long>(wbits) | 16);
                layer.decompressor = zlib.attr("decompressobj")(gzip_wbits);
            } else if (name == "deflate") {
                layer.decompressor = zlib.attr("decompressobj")();
                layer.deflate = true;
            } else if (name == "identity" || !rt::truthy(nb::object(
                                                 supported.attr("__contains__")(coding)))) {
                // As the HTTP library does: a coding it does not know is left as it is.
                continue;
            } else {
                nb::object text = nb::str("the document at {} is encoded with {!r}, which the "
                                          "fetch cannot decode within its size bound")
                                      .format(url, coding);
                PyErr_SetObject(PyExc_ValueError, text.ptr());
                throw nb::python_error();
            }
            applied.push_back(std::move(layer));
            if (applied.size() > most_layers) {
                nb::object text =
                    nb::str("the document at {} is encoded more than {} times").format(
                        url, most_layers);
                PyErr_SetObject(PyExc_ValueError, text.ptr());
                throw nb::python_error();
            }
        }
        // The last coding applied is the first undone.
        layers_.assign(std::make_move_iterator(applied.rbegin()),
                       std::make_move_iterator(applied.rend()));
    }

    void feed(nb::object raw, Body &body) { pass(0, std::move(raw), body); }

    void finish(Body &body) {
        for (size_t i = 0; i < layers_.size(); ++i) {
            nb::object rest = call(layers_[i], "flush", nb::none());
            if (nb::len(rest) > 0)
                pass(i + 1, rest, body);
        }
    }

  private:
    // Hands `data` to layer `i`, and what it decodes, a step at a time, to the next one.
    void pass(size_t i, nb::object data, Body &body) {
        if (i == layers_.size()) {
            if (nb::len(data) > 0)
                body.add(data);
            return;
        }
        Layer &layer = layers_[i];
        for (;;) {
            nb::object out = call(layer, "decompress", data);
            Py_ssize_t made = (Py_ssize_t)nb::len(out);
            if (made > 0)
                pass(i + 1, out, body);
            data = layer.decompressor.attr("unconsumed_tail");
            if (nb::len(data) == 0 && made < decode_step)
                return;
        }
    }

    nb::object call(Layer &layer, const char *method, nb::handle data) {
        bool first = layer.first;
        layer.first = false;
        try {
            if (data.is_none())
                return layer.decompressor.attr(method)();
            return layer.decompressor.attr(method)(data, decode_step);
        } catch (nb::python_error &e) {
            nb::object zlib_error = rt::import_module("zlib").attr("error");
            if (!e.matches(zlib_error))
                throw;
            if (first && layer.deflate) {
                // Some services send deflate without its zlib header, as a raw stream.
                nb::object zlib = rt::import_module("zlib");
                nb::object wbits = zlib.attr("MAX_WBITS");
                nb::object raw_wbits = nb::int_(-nb::cast<long>(wbits));
                layer.decompressor = zlib.attr("decompressobj")(raw_wbits);
                return call(layer, method, data);
            }
            nb::object message = nb::str(e.value());
            nb::object request = response_.attr("request");
            nb::object DecodingError = rt::import_module("httpx").attr("DecodingError");
            nb::object raised = DecodingError(message, nb::arg("request") = request);
            PyException_SetCause(raised.ptr(), Py_NewRef(e.value().ptr()));
            PyException_SetContext(raised.ptr(), Py_NewRef(e.value().ptr()));
            PyErr_SetRaisedException(raised.release().ptr());
            throw nb::python_error();
        }
    }

    nb::handle response_;
    std::vector<Layer> layers_;
};

// The response to a GET of `url`, its body read in full but never past `max_bytes` (None:
// no bound) once decoded: a service that streams without end, or sends a small compressed
// body that is huge once decompressed, is stopped at the bound. The body is read as it
// came over the network and decoded here, a bounded step at a time. The result is a
// response holding the decoded body, as `json()` and `text` read it.
Coro read_document(nb::object client, nb::object url, nb::object max_bytes) {
    long long limit = -1;
    if (!max_bytes.is_none()) {
        limit = PyLong_AsLongLong(max_bytes.ptr());
        if (limit == -1 && PyErr_Occurred())
            rt::throw_current();
    }
    rt::Local<> exit, entering;
    {
        // The fetch's own time bound is the one that applies: the HTTP library's shorter
        // defaults would cut off a slow service that it allows. Only the codings that can be
        // undone within the size bound are asked for (the library would also ask for others
        // that it can decode once their packages are installed).
        nb::dict headers_sent;
        headers_sent["Accept-Encoding"] = "gzip, deflate";
        nb::object stream = client.attr("stream")("GET", url, nb::arg("headers") = headers_sent,
                                                  nb::arg("timeout") = nb::none());
        entering = rt::async_enter(stream, exit);
    }
    rt::Local<> response = co_await std::move(entering);
    rt::Local<> result, chunks_iter;
    rt::Pending failure;
    try {
        rt::Local<> headers = response.attr("headers");
        {
            nb::object length = headers.attr("get")("content-length");
            nb::object encoding = headers.attr("get")("content-encoding");
            if (limit >= 0 && encoding.is_none() && !length.is_none()) {
                nb::object digits = length.attr("isdecimal")();
                if (rt::truthy(digits) && nb::cast<nb::int_>(nb::int_(length)) > nb::int_(limit))
                    too_large(url, max_bytes);
            }
        }
        BoundedDecoder decoder(response, url);
        Body body{url, max_bytes, limit};
        chunks_iter = response.attr("aiter_raw")();
        for (;;) {
            rt::Local<> chunk;
            bool done = false;
            try {
                rt::Local<> next = chunks_iter.attr("__anext__")();
                chunk = co_await std::move(next);
            } catch (nb::python_error &e) {
                if (!e.matches(PyExc_StopAsyncIteration))
                    throw;
                done = true;
            }
            if (done)
                break;
            decoder.feed(chunk, body);
        }
        chunks_iter = nb::object();
        decoder.finish(body);
        nb::object content = nb::bytes("").attr("join")(body.chunks);
        // The body is decoded already: the new response must not decode it again.
        nb::object kept = headers.attr("copy")();
        for (const char *name : {"content-encoding", "content-length"})
            if (rt::truthy(nb::object(kept.attr("__contains__")(name))))
                kept.attr("__delitem__")(name);
        nb::object status = response.attr("status_code");
        nb::object request = response.attr("request");
        nb::object extensions = response.attr("extensions");
        result = rt::import_module("httpx").attr("Response")(
            status, nb::arg("headers") = kept, nb::arg("content") = content,
            nb::arg("request") = request, nb::arg("extensions") = extensions);
    } catch (...) {
        failure.capture();
    }
    if (chunks_iter.is_valid()) {
        // Stopped before the end: close the body's reader now rather than whenever the
        // event loop gets to finalising it.
        rt::Local<> closing = chunks_iter.attr("aclose")();
        rt::Pending close_failure;
        try {
            co_await std::move(closing);
        } catch (...) {
            close_failure.capture();
        }
    }
    rt::Local<> leaving = rt::exit_awaitable(exit, failure.exc);
    nb::object suppressed = co_await std::move(leaving);
    if (failure) {
        if (!rt::truthy(suppressed))
            failure.rethrow();
        co_return nb::none();
    }
    co_return result;
}

// A fetch bound is a number of 0 or more (bytes: a whole number), or None for no bound.
// Anything else would end the fetch in an error that names neither the setting nor the
// value, or, below 0, quietly mean no bound at all.
void check_bound(const char *setting, nb::handle value, bool seconds) {
    if (value.is_none())
        return;
    PyObject *v = value.ptr();
    bool ok = false;
    if (PyLong_Check(v) && !PyBool_Check(v)) {
        int sign = PyObject_RichCompareBool(v, nb::int_(0).ptr(), Py_GE);
        if (sign < 0)
            rt::throw_current();
        ok = sign == 1;
    } else if (seconds && PyFloat_Check(v)) {
        ok = PyFloat_AS_DOUBLE(v) >= 0.0; // NaN is no bound either
    }
    if (!ok)
        rt::raise(PyExc_ValueError, "%s must be %s of 0 or more, or None for no bound, not %R",
                  setting, seconds ? "a number of seconds" : "a whole number of bytes", v);
}

// What a JSON value is called in JSON's own terms.
const char *json_kind(nb::handle value) {
    PyObject *v = value.ptr();
    if (PyList_Check(v))
        return "an array";
    if (PyUnicode_Check(v))
        return "a string";
    if (PyBool_Check(v))
        return "a boolean";
    if (PyLong_Check(v) || PyFloat_Check(v))
        return "a number";
    if (v == Py_None)
        return "null";
    return Py_TYPE(v)->tp_name;
}

// The document in the body: JSON, and a JSON object, as an OpenAPI document is. A body
// that is neither is reported with what it is, so that a page of HTML or an error text
// in place of the document shows as such.
nb::object parse_document(nb::handle response, nb::handle url) {
    nb::object document;
    try {
        document = response.attr("json")();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError))
            throw;
        nb::object headers = response.attr("headers");
        nb::object content_type = headers.attr("get")("content-type");
        nb::object shown = content_type.is_none() ? nb::object(nb::str("no content type"))
                                                  : nb::object(content_type);
        nb::object text =
            nb::str("the document at {} is not JSON ({}): {}").format(url, shown, e.value());
        nb::object raised = rt::steal_or_throw(PyObject_CallOneArg(PyExc_ValueError, text.ptr()));
        PyException_SetCause(raised.ptr(), Py_NewRef(e.value().ptr()));
        PyException_SetContext(raised.ptr(), Py_NewRef(e.value().ptr()));
        PyErr_SetRaisedException(raised.release().ptr());
        throw nb::python_error();
    }
    if (!PyDict_Check(document.ptr())) {
        nb::object text = nb::str("the document at {} is {}, not a JSON object")
                              .format(url, json_kind(document));
        PyErr_SetObject(PyExc_ValueError, text.ptr());
        throw nb::python_error();
    }
    return document;
}

// fetch_openapi_json(url) -> dict
Coro fetch_openapi_json(Args a) {
    rt::Local<> exit, entering;
    {
        nb::object client = a.g<"httpx">().attr("AsyncClient")();
        entering = rt::async_enter(client, exit);
    }
    rt::Local<> client = co_await std::move(entering);
    rt::Local<> document = nb::none();
    rt::Local<> timeout = nb::none();
    rt::Pending failure;
    try {
        timeout = a.g<"FETCH_TIMEOUT">();
        rt::Local<> waiting;
        {
            nb::object max_bytes = a.g<"FETCH_MAX_BYTES">();
            check_bound("FETCH_MAX_BYTES", max_bytes, false);
            check_bound("FETCH_TIMEOUT", timeout, true);
            nb::object reading =
                rt::wrap_coro(read_document(client, a.get(0), max_bytes),
                              rt::str<"read_document">(), rt::str<"read_document">());
            nb::object wait_for = rt::import_module("asyncio").attr("wait_for");
            waiting = wait_for(reading, timeout);
        }
        nb::object response = co_await std::move(waiting);
        response.attr("raise_for_status")();
        document = parse_document(response, a[0]);
    } catch (...) {
        failure.capture();
    }
    if (failure) {
        rt::Pending handler_failure;
        bool handled = false;
        try {
            handled = report_fetch_failure(a, nb::handle(failure.exc), a[0], timeout);
        } catch (...) {
            handler_failure.capture();
        }
        if (handler_failure) {
            // As in an `except` clause: the new error remembers the one being handled.
            if (handler_failure.exc != failure.exc)
                PyException_SetContext(handler_failure.exc, Py_NewRef(failure.exc));
            std::swap(failure.exc, handler_failure.exc);
        } else if (handled) {
            Py_CLEAR(failure.exc);
        }
    }
    rt::Local<> leaving = rt::exit_awaitable(exit, failure.exc);
    nb::object suppressed = co_await std::move(leaving);
    if (failure) {
        if (!rt::truthy(suppressed))
            failure.rethrow();
        co_return nb::none();
    }
    co_return document;
}

// Every component of the converted server is one of the tools that assemble their requests
// here; anything else (the library passes over a failing `mcp_component_fn` with a log
// line) would send its requests the library's way, path arguments unencoded.
void check_components(nb::handle server, nb::handle tool_class) {
    nb::object tools = server.attr("_tool_manager").attr("_tools");
    for (nb::handle item : tools.attr("items")()) {
        nb::object name = item[0], tool = item[1];
        if ((PyObject *)Py_TYPE(tool.ptr()) != tool_class.ptr())
            rt::raise(PyExc_RuntimeError,
                      "The conversion made tool %R of class %s, whose requests are not "
                      "assembled safely",
                      name.ptr(), Py_TYPE(tool.ptr())->tp_name);
    }
    nb::object resources = server.attr("_resource_manager");
    for (const char *kind : {"_resources", "_templates"}) {
        nb::object held = resources.attr(kind);
        nb::object made = rt::steal_or_throw(PySequence_List(held.ptr()));
        if (PyList_GET_SIZE(made.ptr()) > 0) {
            nb::object first = nb::borrow(PyList_GET_ITEM(made.ptr(), 0));
            rt::raise(PyExc_RuntimeError,
                      "The conversion made resource %R, whose requests are not assembled "
                      "safely",
                      first.ptr());
        }
    }
}

// get_mcp(base_url, openapi_spec=None) -> Optional[FastMCP]
Coro get_mcp(Args a) {
    nb::handle base_url = a[0];
    rt::Local<> openapi_spec = a.get(1);
    if (openapi_spec.is_none()) {
        rt::Local<> fetching;
        {
            nb::object fetch = a.g<"fetch_openapi_json">();
            nb::object url = concat(nb::str(base_url), "/openapi.json");
            fetching = fetch(url);
        }
        openapi_spec = co_await std::move(fetching);
    }
    if (!rt::truthy(openapi_spec))
        co_return nb::none();
    nb::object client = a.g<"httpx">().attr("AsyncClient")(nb::arg("base_url") = base_url);
    // The library's tools, each given a class that assembles its requests safely. The
    // conversion is the library's standard one, which `FastMCP.from_openapi` makes unless
    // a setting of the library picks its experimental parser instead: that one makes tools
    // of another class, which put path arguments into the URL as they are.
    nb::object tool_class = make_tool_class(a.globals());
    nb::object component_fn = make_component_fn(a.globals(), tool_class);
    nb::object conversion = rt::import_module("fastmcp.server.openapi").attr("FastMCPOpenAPI");
    nb::object server = conversion(
        nb::arg("openapi_spec") = openapi_spec, nb::arg("client") = client,
        nb::arg("name") = "OpenAPI to MCP Converted Server",
        nb::arg("mcp_component_fn") = component_fn);
    check_components(server, tool_class);
    co_return server;
}

[[noreturn]] void exit_with_status(int status) {
    nb::object code = nb::int_(status);
    PyErr_SetObject(PyExc_SystemExit, code.ptr());
    throw nb::python_error();
}

} // namespace

void body(rt::Module &m) {
    m.from_import("typing", {"Optional", "Dict", "Any"});
    m.from_import("fastmcp", {"FastMCP"});
    m.import_("httpx");
    m.import_("asyncio");
    m.import_("sys");
    m.from_import("typing", {"List", "Union"});
    m.import_("argparse");

    // Bounds of the document's fetch: its size once decoded, in bytes, and the time from
    // the request to its last byte, in seconds (None: no bound).
    m.set("FETCH_MAX_BYTES", nb::int_(64 * 1024 * 1024));
    m.set("FETCH_TIMEOUT", nb::int_(60));

    nb::object none = nb::none();
    nb::object str_t = nb::borrow((PyObject *)&PyUnicode_Type);
    nb::object dict_t = nb::borrow((PyObject *)&PyDict_Type);
    nb::object Optional = m.get("Optional");

    m.set("get_config",
          rt::make_function(m.ns(),
                            {"get_config", {P("args", Optional[m.get("List")[str_t]], none)}},
                            get_config));
    m.set("fetch_openapi_json",
          rt::make_async_function(m.ns(), {"fetch_openapi_json", {P("url", str_t)}, dict_t},
                                  fetch_openapi_json));
    m.set("get_mcp", rt::make_async_function(
                         m.ns(),
                         {"get_mcp",
                          {P("base_url", str_t),
                           P("openapi_spec",
                             Optional[m.get("Dict")[nb::make_tuple(str_t, m.get("Any"))]], none)},
                          Optional[m.get("FastMCP")]},
                         get_mcp));

    if (m.is_main()) {
        nb::object args = m.get("get_config")();
        m.set("args", args);
        nb::object mcp = m.get("asyncio").attr("run")(m.get("get_mcp")(nb::object(args.attr("base_url"))));
        m.set("mcp", mcp);
        if (mcp.is_none()) {
            nb::object url = concat(nb::str(args.attr("base_url")), "/openapi.json");
            print_to_stderr(
                m.ns(),
                nb::str("No OpenAPI document from {}: there is no server to run").format(url));
            exit_with_status(1);
        }
        mcp.attr("run")();
    }
}

} // namespace velmorix::core::openapi::openapi2mcp
