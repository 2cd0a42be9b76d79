// get_http2http_proxy_mcp: a local MCP server that forwards every request to a remote one.
#include "runtime/function.hpp"

namespace velmorix::core::proxy::mcp_proxy_from_url {

namespace {

using rt::Args;
using rt::P;

// get_http2http_proxy_mcp(base_url, proxy_name, *args, **kwargs)
nb::object get_http2http_proxy_mcp(Args &a) {
    nb::object as_proxy = a.g<"FastMCP">().attr("as_proxy");
    nb::object client = a.g<"ProxyClient">()(a[0], **nb::borrow<nb::dict>(a[3]));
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
