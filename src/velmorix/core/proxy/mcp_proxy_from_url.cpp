// get_http2http_proxy_mcp: a local MCP server that forwards every request to a remote one.
#include "runtime/coro.hpp"
#include "runtime/function.hpp"

namespace velmorix::core::proxy::mcp_proxy_from_url {

namespace {

using rt::Args;
using rt::Coro;
using rt::P;

// How long a proxy waits for a remote to accept its connection and for the MCP handshake.
// A remote that accepts connections and never answers would otherwise hold every request
// that reaches it for as long as the HTTP client's read time-out (minutes for SSE).
constexpr int connect_seconds = 10;

bool matches(PyObject *exc, PyObject *cls) { return PyErr_GivenExceptionMatches(exc, cls) != 0; }

// state: [the transport's own connect_session context, its __aexit__ once entered, url]
Coro bounded_enter(nb::object state) {
    nb::list st = nb::borrow<nb::list>(state);
    nb::object exit;
    nb::object entering = rt::async_enter(st[0], exit);
    nb::object timed = rt::import_module("asyncio").attr("wait_for")(entering, connect_seconds);
    rt::Pending failed;
    nb::object session;
    try {
        session = co_await timed;
    } catch (...) {
        failed.capture();
    }
    if (failed) {
        if (matches(failed.exc, PyExc_TimeoutError))
            rt::raise(PyExc_TimeoutError, "No MCP connection to %R within %d seconds",
                      st[2].ptr(), connect_seconds);
        failed.rethrow();
    }
    st[1] = exit;
    co_return session;
}

Coro bounded_exit(nb::object state, nb::object exc) {
    nb::list st = nb::borrow<nb::list>(state);
    nb::object exit = st[1];
    st[1] = nb::none();
    nb::object leaving = rt::exit_awaitable(exit, exc.is_none() ? nullptr : exc.ptr());
    co_return co_await leaving;
}

// connect_session(**session_kwargs) of one transport, closed over (the transport's own
// connect_session, url): the session is what the transport yields, reached in bounded time.
nb::object bounded_connect_session(Args &a) {
    nb::list state;
    state.append(a.capture(0)(**nb::borrow<nb::dict>(a[0])));
    state.append(nb::none());
    state.append(a.capture(1));
    return rt::make_async_context_manager(
        rt::str<"get_http2http_proxy_mcp.<locals>.connect_session">(), state, bounded_enter,
        bounded_exit);
}

// The HTTP transport fastmcp would infer for `url` (SSE for an ".../sse" path, streamable
// HTTP otherwise), made explicitly: given a string, fastmcp first asks whether it names an
// existing file and would then start that file as a stdio server.
nb::object http_transport(const Args &a, nb::handle url) {
    nb::object kind =
        rt::import_module("fastmcp.mcp_config").attr("infer_transport_type_from_url")(url);
    nb::object transports = rt::import_module("fastmcp.client.transports");
    nb::object transport = rt::equal(kind, nb::str("sse"))
                               ? transports.attr("SSETransport")(url)
                               : transports.attr("StreamableHttpTransport")(url);
    transport.attr("connect_session") = rt::make_function(
        a.globals(),
        {"connect_session",
         {rt::VarKwargs("session_kwargs")},
         {},
         nullptr,
         "get_http2http_proxy_mcp.<locals>.connect_session"},
        bounded_connect_session, nb::make_tuple(transport.attr("connect_session"), url));
    return transport;
}

// get_http2http_proxy_mcp(base_url, proxy_name, *args, **kwargs)
nb::object get_http2http_proxy_mcp(Args &a) {
    nb::object as_proxy = a.g<"FastMCP">().attr("as_proxy");
    nb::object transport = http_transport(a, a[0]);
    nb::dict kwargs = nb::borrow<nb::dict>(a[3]); // this call's own **kwargs
    if (!kwargs.contains("init_timeout"))
        kwargs["init_timeout"] = connect_seconds;
    nb::object client = a.g<"ProxyClient">()(transport, **kwargs);
    return as_proxy(client, nb::arg("name") = a[1]);
}

} // namespace

void body(rt::Module &m) {
    m.from_import("fastmcp", {"FastMCP"});
    m.from_import("fastmcp.server.proxy", {"ProxyClient", "FastMCPProxy"});
    m.import_("sys");
    m.from_import("typing", {"Any", "Dict", "List", "Optional", "Union"});
    m.import_("argparse");
    m.import_("asyncio");

    nb::object str_t = nb::borrow((PyObject *)&PyUnicode_Type);
    m.set("get_http2http_proxy_mcp",
          rt::make_function(m.ns(),
                            {"get_http2http_proxy_mcp",
                             {P("base_url", str_t), P("proxy_name", str_t), rt::VarArgs("args"),
                              rt::VarKwargs("kwargs")}},
                            get_http2http_proxy_mcp));
}

} // namespace velmorix::core::proxy::mcp_proxy_from_url
