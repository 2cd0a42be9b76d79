// The OpenAPI conversion script: fetches a running service's OpenAPI document and turns
// it into an MCP server whose tools call that service. Run as the main program it serves
// the converted server over standard input and output, so its own reports go to stderr.
#include "runtime/coro.hpp"
#include "runtime/function.hpp"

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
bool report_fetch_failure(const Args &a, nb::handle exc) {
    nb::object httpx = a.g<"httpx">();
    nb::object text;
    if (matches(exc, httpx.attr("RequestError"))) {
        text = nb::str("Request error: {}").format(exc);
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

// fetch_openapi_json(url) -> dict
Coro fetch_openapi_json(Args a) {
    nb::object exit;
    nb::object client = co_await rt::async_enter(a.g<"httpx">().attr("AsyncClient")(), exit);
    nb::object document = nb::none();
    rt::Pending failure;
    try {
        nb::object response = co_await client.attr("get")(a[0]);
        response.attr("raise_for_status")();
        document = response.attr("json")();
    } catch (...) {
        failure.capture();
    }
    if (failure) {
        rt::Pending handler_failure;
        bool handled = false;
        try {
            handled = report_fetch_failure(a, nb::handle(failure.exc));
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
    nb::object suppressed = co_await rt::exit_awaitable(exit, failure.exc);
    if (failure) {
        if (!rt::truthy(suppressed))
            failure.rethrow();
        co_return nb::none();
    }
    co_return document;
}

// get_mcp(base_url, openapi_spec=None) -> Optional[FastMCP]
Coro get_mcp(Args a) {
    nb::object base_url = a.get(0);
    nb::object openapi_spec = a.get(1);
    if (openapi_spec.is_none()) {
        nb::object url = concat(nb::str(base_url), "/openapi.json");
        openapi_spec = co_await a.g<"fetch_openapi_json">()(url);
    }
    if (!rt::truthy(openapi_spec))
        co_return nb::none();
    nb::object client = a.g<"httpx">().attr("AsyncClient")(nb::arg("base_url") = base_url);
    co_return a.g<"FastMCP">().attr("from_openapi")(
        nb::arg("openapi_spec") = openapi_spec, nb::arg("client") = client,
        nb::arg("name") = "OpenAPI to MCP Converted Server");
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
