// The `toolmanager` command: a web application whose manager MCP server changes the tool
// descriptions of its task server.
#include "runtime/function.hpp"
#include "runtime/stop_signals.hpp"
#include "port_option.hpp"
#include "url_option.hpp"

namespace velmorix::cli::fastapi_mcp_toolmanage_serve {

namespace {

using namespace nb::literals;
using rt::Args;
using rt::P;

// Builds the parser for this command's four options and parses `args`; when `args` is None,
// argparse reads `sys.argv[1:]` itself. `--mcp-url` defaults to None, so leaving it out is seen
// later as "no URL".
nb::object get_config(Args &a) {
    // The built-in `str` and `int` types serve as argparse's `type` converters, so `--port abc` is
    // refused by argparse itself with its usage and status 2.
    nb::object str_t = nb::borrow((PyObject *)&PyUnicode_Type);
    nb::object int_t = nb::borrow((PyObject *)&PyLong_Type);
    nb::object parser = a.g<"argparse">().attr("ArgumentParser")(
        "description"_a = "FastAPI MCP Composition Service");
    nb::object add = parser.attr("add_argument");
    add("--port", "type"_a = int_t, "required"_a = false, "default"_a = 8080,
        "help"_a = "Port to run the server on (default: 8080)");
    add("--manager-path", "type"_a = str_t, "required"_a = false, "default"_a = "/mcp_manager",
        "help"_a = "Path prefix for the MCP endpoints (default: /mcp_manager)");
    add("--task-path", "type"_a = str_t, "required"_a = false, "default"_a = "/mcp_task",
        "help"_a = "Path prefix for the MCP endpoints (default: /mcp_task)");
    add("--mcp-url", "type"_a = str_t, "required"_a = false, "default"_a = nb::none(),
        "help"_a = "Path prefix for the MCP endpoints (default: None)");
    // After argparse has accepted an integer, the port is range-checked too: `--port 70000` or
    // `--port 0` ends the process through `parser.error`.
    return parse_args_with_port(parser, a[0]);
}

// Maps the parsed namespace onto the server's keywords; `mcp_url` is passed under the name
// `task_mcp_url`.
nb::object create_app(Args &a) {
    // Looked up one by one, in the order Python evaluates the call.
    nb::object cls = a.g<"MCPToolManageServer">();
    nb::object manager_path = a[0].attr("manager_path");
    nb::object task_path = a[0].attr("task_path");
    nb::object mcp_url = a[0].attr("mcp_url");
    return cls("manager_path"_a = manager_path, "task_path"_a = task_path,
               "task_mcp_url"_a = mcp_url);
}

} // namespace

// Runs the module body: imports, then two module functions, and only when run as a script the
// parse, check, build and serve steps in that order.
void body(rt::Module &m) {
    m.from_import("fastmcp", {"FastMCP"});
    m.from_import("fastmcp.server.proxy", {"ProxyClient"});
    m.from_import("fastapi", {"FastAPI"});
    m.from_import("contextlib", {"asynccontextmanager"});
    m.import_("uvicorn");
    m.import_("argparse");
    m.import_("sys");
    m.from_import("velmorix.core.tools.mcp_tool.fastapi_mcp_toolmanage", {"MCPToolManageServer"});

    // The `list` type is used only as the annotation of `get_config`'s `args` parameter.
    nb::object list_t = nb::borrow((PyObject *)&PyList_Type);
    m.set("get_config", rt::make_function(m.ns(),
                                          {"get_config", {P("args", list_t, nb::none())}, {},
                                           "解析命令行参数"},
                                          get_config));
    m.set("create_app", rt::make_function(m.ns(),
                                          {"create_app", {P("args")}, {},
                                           "创建 FastAPI 应用的工厂函数"},
                                          create_app));
    if (m.is_main()) {
        nb::object argv = m.get("sys").attr("argv");
        // `sys.argv[1:]` drops the program name, so argparse sees only the options.
        m.set("args", m.get("get_config")(nb::object(argv[nb::slice(nb::int_(1), nb::none(), nb::none())])));
        // without a URL (or with an empty one) the task server is a new one of its own
        nb::object mcp_url = m.get("args").attr("mcp_url");
        // The URL is checked before the app is built, so a rejected URL ends the process with
        // status 1 and nothing started.
        if (rt::truthy(mcp_url))
            require_proxy_url(mcp_url, "--mcp-url");
        // The app and the parsed args are bound as module globals, which the serve callback below
        // reads back through `m.get`.
        m.set("app", m.get("create_app")(m.get("args")));
        nb::dict keywords;
        // The host is fixed to all interfaces; only the port comes from the command line.
        keywords["host"] = "0.0.0.0";
        keywords["port"] = nb::object(m.get("args").attr("port"));
        // `serve_until_stopped` calls the lambda with a settings dict that it supplies, and
        // `run_uvicorn` gets both those settings and the fixed keywords.
        rt::serve_until_stopped(m.ns(), [&](nb::dict server_settings) {
            rt::run_uvicorn(m.ns(), m.get("uvicorn").attr("run"), m.get("app"), keywords,
                            server_settings);
        });
    }
}

} // namespace velmorix::cli::fastapi_mcp_toolmanage_serve
