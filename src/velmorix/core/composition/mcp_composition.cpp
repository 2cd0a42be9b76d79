// The composition script: one MCP server whose control tools mount remote MCP servers on
// itself, unmount them by name and list them. Run as the main program it serves that
// server over standard input and output.
#include "runtime/function.hpp"
#include "velmorix/core/composition/mount_url.hpp"

namespace velmorix::core::composition::mcp_composition {

namespace {

using rt::Args;
using rt::P;

nb::object mounted_servers(const Args &a) { return a.g<"main_mcp">().attr("_mounted_servers"); }

// get_mcp_server_proxy(url, name): a proxy of a remote server is what the remote bridge builds.
nb::object get_mcp_server_proxy(Args &a) {
    nb::object build = rt::import_module("velmorix.core.proxy.mcp_proxy_from_url")
                           .attr("get_http2http_proxy_mcp");
    return build(a[0], a[1]);
}

// add_mcp_server(url, name)
nb::object add_mcp_server(Args &a) {
    require_mountable_url(a[0]);
    nb::object proxy = a.g<"get_mcp_server_proxy">()(a[0], a[1]);
    rt::import_module("velmorix.core.proxy.mcp_proxy_from_url")
        .attr("_mount_proxy")(a.g<"main_mcp">(), proxy);
    return mounted_servers(a);
}

// delete_mcp_server(url, name): only the name decides; the url is part of the tool's
// published signature but plays no role.
nb::object delete_mcp_server(Args &a) {
    nb::list indices;
    Py_ssize_t n = PyObject_Length(mounted_servers(a).ptr());
    if (n < 0)
        rt::throw_current();
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::int_ index(i);
        nb::object record =
            rt::steal_or_throw(PyObject_GetItem(mounted_servers(a).ptr(), index.ptr()));
        if (rt::equal(record.attr("server").attr("name"), a[1]))
            indices.append(index);
    }
    // Highest index first, so the lower ones still point at the same records.
    nb::object close = rt::import_module("velmorix.core.proxy.mcp_proxy_from_url")
                           .attr("_close_upstream_sessions");
    for (Py_ssize_t j = nb::len(indices); j-- > 0;) {
        nb::object record = mounted_servers(a).attr("pop")(indices[j]);
        nb::object server = record.attr("server");
        close(server); // nothing else would, while its clients stay
    }
    return nb::none();
}

// list_mcp_servers()
nb::object list_mcp_servers(Args &a) { return mounted_servers(a); }

void register_tool(rt::Module &m, rt::FnSpec spec, rt::SyncImpl impl) {
    nb::list tags;
    tags.append(nb::str("control_tool"));
    nb::object decorator = m.get("main_mcp").attr("tool")(nb::arg("tags") = tags);
    const char *name = spec.name;
    nb::object fn = rt::make_function(m.ns(), std::move(spec), impl);
    m.set(name, decorator(fn));
}

} // namespace

void body(rt::Module &m) {
    m.from_import("fastmcp", {"FastMCP"});
    m.from_import("fastmcp.server.proxy", {"ProxyClient"});

    m.set("main_mcp", m.get("FastMCP")(nb::arg("name") = "MainAppLive"));

    nb::object str_t = nb::borrow((PyObject *)&PyUnicode_Type);
    m.set("get_mcp_server_proxy",
          rt::make_function(m.ns(),
                            {"get_mcp_server_proxy",
                             {P("url", str_t, nb::str("http://127.0.0.1:8000/mcp/sse")),
                              P("name", str_t, nb::str("Remote-to-Local Bridge"))}},
                            get_mcp_server_proxy));

    register_tool(m,
                  {"add_mcp_server",
                   {P("url", str_t), P("name", str_t)},
                   {},
                   "Add a remote MCP server to the main MCP server"},
                  add_mcp_server);
    register_tool(m,
                  {"delete_mcp_server",
                   {P("url", str_t), P("name", str_t)},
                   {},
                   "remove a remote MCP server"},
                  delete_mcp_server);
    register_tool(m, {"list_mcp_servers", {}, {}, "List all mounted MCP servers"},
                  list_mcp_servers);

    if (m.is_main())
        m.get("main_mcp").attr("run")();
}

} // namespace velmorix::core::composition::mcp_composition
