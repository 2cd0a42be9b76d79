// The `splitserve` command: a web application with a manager and a task MCP server.
#include "runtime/function.hpp"
#include "runtime/stop_signals.hpp"
#include "port_option.hpp"

namespace velmorix::cli::fastapi_mcp_composition_serve {

namespace {

using namespace nb::literals;
using rt::Args;
using rt::P;

// Builds the command's parser (port 8080, manager path "/mcp_manager", task path "/mcp_task" by
// default) and hands it with the given argument list, None by default, to parse_args_with_port,
// whose result is returned.
nb::object get_config(Args &a) {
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
    return parse_args_with_port(parser, a[0]);
}

nb::object create_app(Args &a) {
    // Looked up one by one, in the order Python evaluates the call.
    nb::object cls = a.g<"MCPCompositionServer">();
    // The parsed namespace's dashed options arrive as manager_path and task_path, as argparse
    // names them.
    nb::object manager_path = a[0].attr("manager_path");
    nb::object task_path = a[0].attr("task_path");
    return cls("manager_path"_a = manager_path, "task_path"_a = task_path);
}

nb::object main_(Args &a) {
    nb::object argv = a.g<"sys">().attr("argv");
    // Everything after the program name, sys.argv[1:], is parsed; get_config and create_app are
    // looked up in the module's globals at call time, so a replacement set there is the one used.
    nb::object args = a.g<"get_config">()(nb::object(argv[nb::slice(nb::int_(1), nb::none(), nb::none())]));
    nb::object app = a.g<"create_app">()(args);
    nb::dict keywords;
    // Listens on every interface, on the parsed port.
    keywords["host"] = "0.0.0.0";
    keywords["port"] = nb::object(args.attr("port"));
    // Blocks until the server has stopped; the lambda captures app and keywords by reference,
    // which stays valid because serve runs only inside this call.
    rt::serve_until_stopped(a.globals(), [&](nb::dict server_settings) {
        rt::run_uvicorn(a.globals(), a.g<"uvicorn">().attr("run"), app, keywords,
                        server_settings);
    });
    return nb::none();
}

} // namespace

void body(rt::Module &m) {
    m.set("__doc__", nb::str("FastAPI MCP Composition Service CLI"));
    m.import_("argparse");
    m.import_("sys");
    m.import_("uvicorn");
    m.from_import("velmorix.core.composition.fastapi_mcp_composition", {"MCPCompositionServer"});

    // The list type serves as the annotation of get_config's args parameter.
    nb::object list_t = nb::borrow((PyObject *)&PyList_Type);
    m.set("get_config", rt::make_function(m.ns(),
                                          {"get_config", {P("args", list_t, nb::none())}, {},
                                           "解析命令行参数"},
                                          get_config));
    m.set("create_app", rt::make_function(m.ns(),
                                          {"create_app", {P("args")}, {},
                                           "创建 FastAPI 应用的工厂函数"},
                                          create_app));
    m.set("main", rt::make_function(m.ns(),
                                    {"main", {}, {}, "主函数，用于解析命令行参数并启动服务"},
                                    main_));
    // The command starts only when the module runs as the main program, not when it is imported.
    if (m.is_main())
        m.get("main")();
}

} // namespace velmorix::cli::fastapi_mcp_composition_serve
