// The `run` command: serves a YAML-described server whose tools a user's script defines.
#include "runtime/function.hpp"
#include "runtime/stop_signals.hpp"
#include "port_option.hpp"

namespace velmorix::cli::split_define_mcp_serve {

namespace {

using namespace nb::literals;
using rt::Args;
using rt::P;

// The positional `script` is required, so running without it stops in argparse with status 2.
// `--host` defaults to all interfaces and `--port` to 8003, with the port checked to lie in
// 1–65535.
nb::object get_config(Args &a) {
    nb::object argparse = a.g<"argparse">();
    nb::object str_t = nb::borrow((PyObject *)&PyUnicode_Type);
    nb::object int_t = nb::borrow((PyObject *)&PyLong_Type);
    nb::object parser =
        argparse.attr("ArgumentParser")("description"_a = "FastAPI MCP Composition Service");
    nb::object add = parser.attr("add_argument");
    add("script", "type"_a = str_t, "help"_a = "Path to the tools definition script");
    add("--host", "type"_a = str_t, "default"_a = "0.0.0.0");
    add("--port", "type"_a = int_t, "default"_a = 8003);
    add("--path", "type"_a = str_t, "default"_a = "/mcp");
    return parse_args_with_port(parser, a[0]);
}

// Loads the file at `script_path` as a fresh module named "tools_module", which `module_from_spec`
// does not add to `sys.modules`.
nb::object load_tools_from_script(Args &a) {
    nb::object util = a.g<"importlib">().attr("util");
    nb::object spec = util.attr("spec_from_file_location")("tools_module", a[0]);
    nb::object tools_module = util.attr("module_from_spec")(spec);
    // Set before `exec_module`, so the script's top-level code already finds the instance under
    // the global name `mcp`.
    tools_module.attr("mcp") = a[1];
    spec.attr("loader").attr("exec_module")(tools_module);
    return nb::none();
}

nb::object main_(Args &a) {
    // Called with no arguments, so `args` is None and argparse parses `sys.argv[1:]`.
    nb::object args = a.g<"get_config">()();
    // `MCP_YML_PATH` from the environment takes precedence; only when it is unset is the YAML path
    // derived from the script's, e.g. "tools.py" becomes "tools.yaml".
    nb::object yaml_path = a.g<"os">().attr("environ").attr("get")("MCP_YML_PATH");
    if (yaml_path.is_none())
        yaml_path = args.attr("script").attr("replace")(".py", ".yaml");
    // The server is built from the YAML first, and the script's tools are added to that instance
    // afterwards.
    nb::object mcp = a.g<"YAMLMCP">()("yaml_path"_a = yaml_path);
    // Called through the module global, so the function registered in `body` is the one used.
    a.g<"load_tools_from_script">()(nb::object(args.attr("script")), mcp);
    // what clients can make the server hold, bounded whatever they do
    rt::import_module("velmorix.core.proxy.mcp_proxy_from_url")
        .attr("_keep_sessions")(mcp);
    // Unlike the other commands, the host comes from `--host`; the settings from
    // `serve_until_stopped` are passed as the uvicorn config.
    rt::serve_until_stopped(a.globals(), [&](nb::dict server_settings) {
        mcp.attr("run")("transport"_a = "http", "host"_a = nb::object(args.attr("host")),
                        "port"_a = nb::object(args.attr("port")), "path"_a = nb::object(args.attr("path")),
                        "uvicorn_config"_a = server_settings);
    });
    return nb::none();
}

} // namespace

// Registers `get_config`, `load_tools_from_script` and `main`; `main` runs only when the module is
// executed as a script.
void body(rt::Module &m) {
    m.import_("sys");
    m.import_("os");
    m.import_("importlib.util");
    m.from_import("pydantic", {"BaseModel", "Field"});
    m.from_import("velmorix", {"YAMLMCP"});
    m.import_("argparse");

    nb::object str_t = nb::borrow((PyObject *)&PyUnicode_Type);
    nb::object list_t = nb::borrow((PyObject *)&PyList_Type);
    m.set("get_config", rt::make_function(m.ns(),
                                          {"get_config", {P("args", list_t, nb::none())}, {},
                                           "解析命令行参数"},
                                          get_config));
    m.set("load_tools_from_script",
          rt::make_function(m.ns(),
                            {"load_tools_from_script",
                             {P("script_path", str_t), P("mcp_instance", m.get("YAMLMCP"))},
                             {},
                             "从外部脚本加载工具定义到MCP实例"},
                            load_tools_from_script));
    m.set("main", rt::make_function(m.ns(), {"main", {}, {}, "主函数"}, main_));
    if (m.is_main())
        m.get("main")();
}

} // namespace velmorix::cli::split_define_mcp_serve
