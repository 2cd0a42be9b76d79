// The `serve` command: the composition script, bridged from stdio to HTTP.
#include "runtime/function.hpp"
#include "runtime/stop_signals.hpp"
#include "port_option.hpp"

namespace velmorix::cli::proxy_mcp_composition_serve {

namespace {

using namespace nb::literals;
using rt::Args;
using rt::P;

// Parses `--port` (default 8000) and `--path` (default "/mcp"); when `args` is None, argparse
// reads `sys.argv[1:]`.
nb::object get_config(Args &a) {
    nb::object parser = a.g<"argparse">().attr("ArgumentParser")();
    nb::object add = parser.attr("add_argument");
    add("--port", "type"_a = nb::handle((PyObject *)&PyLong_Type), "required"_a = false,
        "default"_a = 8000);
    add("--path", "type"_a = nb::handle((PyObject *)&PyUnicode_Type), "required"_a = false,
        "default"_a = "/mcp");
    return parse_args_with_port(parser, a[0]);
}

} // namespace

// Runs the module body; the proxy is built and served only when the module runs as a script.
void body(rt::Module &m) {
    m.import_("sys");
    m.from_import("typing", {"Any", "Dict", "List", "Optional", "Union"});
    m.import_("argparse");
    m.from_import("velmorix.core.proxy.mcp_proxy_local2http", {"get_local2http_proxy_mcp"});

    nb::object args_t =
        m.get("Optional")[m.get("List")[nb::handle((PyObject *)&PyUnicode_Type)]];
    m.set("get_config",
          rt::make_function(m.ns(), {"get_config", {P("args", args_t, nb::none())}}, get_config));
    if (m.is_main()) {
        nb::object sys = m.get("sys");
        nb::object argv = sys.attr("argv");
        // The parsed namespace becomes the module global `args`, with its port already checked to
        // lie in 1–65535.
        m.set("args", m.get("get_config")(nb::object(argv[nb::slice(nb::int_(1), nb::none(), nb::none())])));
        nb::object args = m.get("args");
        m.get("print")("Port:", nb::object(args.attr("port")), ",Paht:", nb::object(args.attr("path")));
        // The banner is flushed so it is written out before the bridge starts its server.
        sys.attr("stdout").attr("flush")();
        // Bridges the composition script, named by this path string, under the name "Local-to-HTTP
        // Bridge". The result is kept as the module global `local_proxy` for the steps below.
        m.set("local_proxy", m.get("get_local2http_proxy_mcp")(
                                 "velmorix/core/composition/mcp_composition.py",
                                 "Local-to-HTTP Bridge"));
        // what clients can make the server hold, bounded whatever they do
        rt::import_module("velmorix.core.proxy.mcp_proxy_from_url")
            .attr("_keep_sessions")(m.get("local_proxy"));
        // Serves over HTTP on all interfaces at the parsed port and path, with the settings from
        // `serve_until_stopped` passed as the uvicorn config.
        rt::serve_until_stopped(m.ns(), [&](nb::dict server_settings) {
            m.get("local_proxy").attr("run")("transport"_a = "http", "host"_a = "0.0.0.0",
                                             "port"_a = nb::object(args.attr("port")),
                                             "path"_a = nb::object(args.attr("path")),
                                             "uvicorn_config"_a = server_settings);
        });
    }
}

} // namespace velmorix::cli::proxy_mcp_composition_serve
