// The OpenAPI conversion script: fetches a running service's OpenAPI document and turns
// it into an MCP server whose tools call that service. Run as the main program it serves
// the converted server over standard input and output, so its own reports go to stderr.
#include "runtime/coro.hpp"
#include "runtime/function.hpp"
#include "velmorix/core/openapi/tool_requests.hpp"

#include <utility>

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

// The response to a GET of `url`, its body read in full but never past `max_bytes` (None:
// no bound) once decoded: a service that streams without end, or sends a small compressed
// body that is huge once decompressed, is stopped at the bound. The result is a response
// holding the decoded body, as `json()` and `text` read it.
Coro read_document(nb::object client, nb::object url, nb::object max_bytes) {
    long long limit = -1;
    if (!max_bytes.is_none()) {
        limit = PyLong_AsLongLong(max_bytes.ptr());
        if (limit == -1 && PyErr_Occurred())
            rt::throw_current();
    }
    rt::Local<> exit, entering;
    {
        nb::object stream = client.attr("stream")("GET", url);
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
        rt::Local<nb::list> chunks;
        long long total = 0;
        chunks_iter = response.attr("aiter_bytes")();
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
            total += (long long)nb::len(chunk);
            if (limit >= 0 && total > limit)
                too_large(url, max_bytes);
            chunks.append(chunk);
        }
        chunks_iter = nb::object();
        nb::object body = nb::bytes("").attr("join")(chunks);
        // The body is decoded already: the new response must not decode it again.
        nb::object kept = headers.attr("copy")();
        for (const char *name : {"content-encoding", "content-length"})
            if (rt::truthy(nb::object(kept.attr("__contains__")(name))))
                kept.attr("__delitem__")(name);
        nb::object status = response.attr("status_code");
        nb::object request = response.attr("request");
        nb::object extensions = response.attr("extensions");
        result = rt::import_module("httpx").attr("Response")(
            status, nb::arg("headers") = kept, nb::arg("content") = body,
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
            nb::object reading =
                rt::wrap_coro(read_document(client, a.get(0), max_bytes),
                              rt::str<"read_document">(), rt::str<"read_document">());
            nb::object wait_for = rt::import_module("asyncio").attr("wait_for");
            waiting = wait_for(reading, timeout);
        }
        nb::object response = co_await std::move(waiting);
        response.attr("raise_for_status")();
        document = response.attr("json")();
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
    // The library's tools, each given a class that assembles its requests safely.
    nb::object tool_class = make_tool_class(a.globals());
    nb::object component_fn = make_component_fn(a.globals(), tool_class);
    co_return a.g<"FastMCP">().attr("from_openapi")(
        nb::arg("openapi_spec") = openapi_spec, nb::arg("client") = client,
        nb::arg("name") = "OpenAPI to MCP Converted Server",
        nb::arg("mcp_component_fn") = component_fn);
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
