// MCPCompositionServer: one web application hosting a manager MCP server, whose control
// tools mount remote MCP servers on a task MCP server at run time, and that task server.
#include "runtime/coro.hpp"
#include "runtime/klass.hpp"
#include "velmorix/core/composition/mount_url.hpp"

#include <utility>
#include <vector>

namespace velmorix::core::composition::fastapi_mcp_composition {

namespace {

using rt::Args;
using rt::Coro;
using rt::P;

nb::handle str_type() { return (PyObject *)&PyUnicode_Type; }

// Arguments arrive in the order declared in `body`: self, manager_name, task_name, manager_path,
// task_path, task_mcp. The application's lifespan is the bound `_combined_lifespan`, so starting
// the web application also starts both MCP sub-applications.
nb::object composition_init(Args &a) {
    nb::handle self = a[0];
    rt::super_of(a).attr("__init__")(nb::arg("title") = "Unified Multi-MCP Server",
                                     nb::arg("lifespan") = nb::object(self.attr("_combined_lifespan")));
    nb::object FastMCP = a.g<"FastMCP">();
    self.attr("manager_mcp") = FastMCP(nb::arg("name") = a[1]);
    nb::handle task_mcp = a[5];
    // A truthy server passed in is used as it stands and shared with the caller. Otherwise a new
    // one is named after task_name.
    self.attr("task_mcp") =
        rt::truthy(task_mcp) ? nb::borrow(task_mcp) : FastMCP(nb::arg("name") = a[2]);
    self.attr("manager_path") = a[3];
    self.attr("task_path") = a[4];
    self.attr("manager_app") =
        self.attr("manager_mcp").attr("http_app")(nb::arg("path") = "/manager");
    // Each MCP application serves at its own inner path. It is then mounted under the configurable
    // prefix, so the outer path and the inner path combine.
    self.attr("task_app") = self.attr("task_mcp").attr("http_app")(nb::arg("path") = "/task");
    // Read in the order Python evaluates `self.mount(self.manager_path, self.manager_app)`.
    nb::object mount = self.attr("mount");
    nb::object manager_path = self.attr("manager_path"), manager_app = self.attr("manager_app");
    mount(manager_path, manager_app);
    mount = self.attr("mount");
    nb::object task_path = self.attr("task_path"), task_app = self.attr("task_app");
    mount(task_path, task_app);
    // Runs only after manager_mcp exists, because the tools are attached to it with its `tool`
    // decorator.
    self.attr("_register_manager_tools")();
    // what clients can make the application hold, bounded whatever they do
    rt::import_module("velmorix.core.proxy.mcp_proxy_from_url").attr("_keep_sessions")(self);
    return nb::none();
}

// A proxy of a remote server is what the remote bridge builds.
nb::object get_mcp_server_proxy(Args &a) {
    // a[0] is self and goes unused; only url and name reach the bridge builder.
    nb::object build = rt::import_module("velmorix.core.proxy.mcp_proxy_from_url")
                           .attr("get_http2http_proxy_mcp");
    return build(a[1], a[2]);
}

// Rebuilt from task_mcp's mounted records on each call, in mount order. A name mounted twice shows
// up twice.
nb::list mounted_names(nb::handle self) {
    nb::list names;
    nb::object task_mcp = self.attr("task_mcp");
    for (nb::handle record : rt::iterate(task_mcp.attr("_mounted_servers")))
        names.append(nb::object(record.attr("server").attr("name")));
    return names;
}

// add_mcp_server(url, name), a tool closed over the application
nb::object add_mcp_server(Args &a) {
    // self comes from the captured tuple, not from the arguments. The URL is checked before any
    // proxy is built, so a refused URL raises ValueError and nothing is mounted. Looking up
    // `_get_mcp_server_proxy` on self lets a subclass override it.
    nb::handle self = a.capture(0);
    require_mountable_url(a[0]);
    nb::object proxy = self.attr("_get_mcp_server_proxy")(a[0], a[1]);
    rt::import_module("velmorix.core.proxy.mcp_proxy_from_url")
        .attr("_mount_proxy")(nb::object(self.attr("task_mcp")), proxy);
    return mounted_names(self);
}

// Uses Python's `==`, so any `__eq__` the name objects define decides the match. An error raised
// by the comparison propagates.
bool py_eq(nb::handle left, nb::handle right) {
    return rt::truthy(rt::steal_or_throw(PyObject_RichCompare(left.ptr(), right.ptr(), Py_EQ)));
}

// delete_mcp_server(name)
nb::object delete_mcp_server(Args &a) {
    // Every record whose name matches is removed, not just the first. An unknown name removes
    // nothing and still returns the current list. Example: names [a, b, a] and "a" give matches
    // [0, 2]; popping 2 and then 0 leaves [b].
    nb::handle self = a.capture(0);
    std::vector<Py_ssize_t> matches;
    Py_ssize_t index = 0;
    nb::object task_mcp = self.attr("task_mcp");
    for (nb::handle record : rt::iterate(task_mcp.attr("_mounted_servers"))) {
        nb::object name = record.attr("server").attr("name");
        if (py_eq(name, a[0]))
            matches.push_back(index);
        ++index;
    }
    // Highest index first, so the lower ones still point at their records.
    nb::object close = rt::import_module("velmorix.core.proxy.mcp_proxy_from_url")
                           .attr("_close_upstream_sessions");
    for (auto it = matches.rbegin(); it != matches.rend(); ++it) {
        // The list is fetched again for each pop, so each index applies to the list as it stands
        // after the previous removal.
        nb::object record = self.attr("task_mcp").attr("_mounted_servers").attr("pop")(*it);
        nb::object server = record.attr("server");
        close(server); // nothing else would, while its clients stay
    }
    return mounted_names(self);
}

// list_mcp_servers()
nb::object list_mcp_servers(Args &a) { return mounted_names(a.capture(0)); }

// Each tool is a Python function closed over the same one-element tuple holding self. Each gets
// its own tags list and decorator call. The qualname makes it read like a function nested in this
// method.
nb::object register_manager_tools(Args &a) {
    nb::handle self = a[0];
    nb::handle str_t = str_type();
    nb::tuple captures = nb::make_tuple(self);
    struct Tool {
        const char *name;
        std::vector<rt::Param> params;
        const char *doc;
        const char *qualname;
        rt::SyncImpl impl;
    };
    const Tool tools[] = {
        {"add_mcp_server",
         {P("url", nb::borrow(str_t)), P("name", nb::borrow(str_t))},
         "动态挂载远程 MCP 到 Task-MCP",
         "MCPCompositionServer._register_manager_tools.<locals>.add_mcp_server",
         add_mcp_server},
        {"delete_mcp_server",
         {P("name", nb::borrow(str_t))},
         "根据名称卸载远程 MCP",
         "MCPCompositionServer._register_manager_tools.<locals>.delete_mcp_server",
         delete_mcp_server},
        {"list_mcp_servers",
         {},
         "列出 Task-MCP 上挂载的所有远程 MCP",
         "MCPCompositionServer._register_manager_tools.<locals>.list_mcp_servers",
         list_mcp_servers},
    };
    for (const Tool &t : tools) {
        nb::list tags;
        tags.append(nb::str("control_tool"));
        nb::object decorator = self.attr("manager_mcp").attr("tool")(nb::arg("tags") = tags);
        // Empty defaults: each parameter listed is required.
        decorator(rt::make_function(a.globals(), {t.name, t.params, {}, t.doc, t.qualname}, t.impl,
                                    captures));
    }
    return nb::none();
}

// `async with manager_app.lifespan(app): async with task_app.lifespan(app): yield`
nb::object combined_lifespan(Args &a) {
    // a.get(1) is the app, passed on to each inner lifespan. The manager's lifespan is entered
    // first and so is left last.
    nb::handle self = a[0];
    nb::list factories;
    factories.append(nb::object(self.attr("manager_app").attr("lifespan")));
    factories.append(nb::object(self.attr("task_app").attr("lifespan")));
    return rt::nested_async_context(rt::str<"MCPCompositionServer._combined_lifespan">(), factories, a.get(1));
}

} // namespace

void body(rt::Module &m) {
    m.from_import("fastmcp", {"FastMCP"});
    m.from_import("fastmcp.server.proxy", {"ProxyClient"});
    m.from_import("fastapi", {"FastAPI"});
    m.from_import("contextlib", {"asynccontextmanager"});
    m.import_("uvicorn");
    m.import_("argparse");
    m.import_("sys");

    nb::object FastMCP = m.get("FastMCP"), FastAPI = m.get("FastAPI");
    nb::object str_t = nb::borrow(str_type());
    nb::object none = nb::none();

    // The class is a FastAPI subclass. Its constructor defaults give two MCP servers named
    // Manager-MCP and Task-MCP, mounted at /mcp_manager and /mcp_task.
    rt::ClassBuilder cb(m.ns(), "MCPCompositionServer", {FastAPI});
    cb.def({"__init__",
            {P("self"), P("manager_name", str_t, nb::str("Manager-MCP")),
             P("task_name", str_t, nb::str("Task-MCP")),
             P("manager_path", str_t, nb::str("/mcp_manager")),
             P("task_path", str_t, nb::str("/mcp_task")), P("task_mcp", FastMCP, none)}},
           composition_init)
        .def({"_get_mcp_server_proxy",
              {P("self"), P("url", str_t, nb::str("http://127.0.0.1:8000/mcp/sse")),
               P("name", str_t, nb::str("Remote-to-Local Bridge"))}},
             get_mcp_server_proxy)
        .def({"_register_manager_tools", {P("self")}}, register_manager_tools)
        .def({"_combined_lifespan", {P("self"), P("app", FastAPI)}}, combined_lifespan);
    // The class is built only once all four methods are defined, then published under its name in
    // the module namespace.
    m.set("MCPCompositionServer", cb.build());
}

} // namespace velmorix::core::composition::fastapi_mcp_composition
