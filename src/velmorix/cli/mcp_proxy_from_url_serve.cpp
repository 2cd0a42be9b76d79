// The `mcp2mcp` command: a remote MCP server, bridged to a local HTTP endpoint.
#include "runtime/function.hpp"
#include "runtime/stop_signals.hpp"
#include "port_option.hpp"
#include "url_option.hpp"

namespace velmorix::cli::mcp_proxy_from_url_serve {

namespace {

using namespace nb::literals;
using rt::Args;
using rt::P;

// Parses `--port` (default 8003), `--path` (default "/mcp") and `--target-url`; `args` None makes
// argparse read `sys.argv[1:]`.
nb::object get_config(Args &a) {
    // A plain handle is enough here: the built-in `str` type object lives for the whole process,
    // so no reference needs to be held.
    nb::handle str_t = (PyObject *)&PyUnicode_Type;
    nb::object parser = a.g<"argparse">().attr("ArgumentParser")();
    nb::object add = parser.attr("add_argument");
    add("--port", "type"_a = nb::handle((PyObject *)&PyLong_Type), "required"_a = false,
        "default"_a = 8003);
    add("--path", "type"_a = str_t, "required"_a = false, "default"_a = "/mcp");
    add("--target-url", "type"_a = str_t, "required"_a = false,
        "default"_a = "http://0.0.0.0:10050");
    return parse_args_with_port(parser, a[0]);
}

} // namespace

void body(rt::Module &m) {
    m.from_import("fastmcp", {"FastMCP"});
    m.from_import("fastmcp.server.proxy", {"ProxyClient"});
    m.from_import("fastmcp.server.proxy", {"FastMCPProxy"});
    m.import_("sys");
    m.from_import("typing", {"Any", "Dict", "List", "Optional", "Union"});
    m.import_("argparse");
    m.import_("asyncio");
    m.from_import("velmorix.core.proxy.mcp_proxy_from_url", {"get_http2http_proxy_mcp"});

    // `Optional[List[str]]`, used only as the annotation of `get_config`'s parameter.
    nb::object args_t =
        m.get("Optional")[m.get("List")[nb::handle((PyObject *)&PyUnicode_Type)]];
    m.set("get_config",
          rt::make_function(m.ns(), {"get_config", {P("args", args_t, nb::none())}}, get_config));
    if (m.is_main()) {
        nb::object sys = m.get("sys");
        nb::object argv = sys.attr("argv");
        m.set("args", m.get("get_config")(nb::object(argv[nb::slice(nb::int_(1), nb::none(), nb::none())])));
        nb::object args = m.get("args");
        // The default target URL goes through the same check, before the banner is printed or the
        // proxy is built, so a rejected URL exits with status 1 and no output on stdout.
        require_proxy_url(nb::object(args.attr("target_url")), "--target-url");
        m.get("print")("Port:", nb::object(args.attr("port")), ", Path:", nb::object(args.attr("path")),
                       ", Target URL:", nb::object(args.attr("target_url")));
        // The banner is flushed so it is written out before the proxy and the server start.
        sys.attr("stdout").attr("flush")();
        // The bridge is kept as the module global `http_proxy`; the serve callback fetches it from
        // there.
        m.set("http_proxy",
              m.get("get_http2http_proxy_mcp")("base_url"_a = nb::object(args.attr("target_url")),
                                               "proxy_name"_a = "mcp HTTP-to-HTTP Bridge"));
        // Serves over HTTP on all interfaces at the parsed port and path, with the settings from
        // `serve_until_stopped` passed as the uvicorn config.
        rt::serve_until_stopped(m.ns(), [&](nb::dict server_settings) {
            m.get("http_proxy").attr("run")("transport"_a = "http", "host"_a = "0.0.0.0",
                                            "port"_a = nb::object(args.attr("port")),
                                            "path"_a = nb::object(args.attr("path")),
                                            "uvicorn_config"_a = server_settings);
        });
    }
}

} // namespace velmorix::cli::mcp_proxy_from_url_serve
