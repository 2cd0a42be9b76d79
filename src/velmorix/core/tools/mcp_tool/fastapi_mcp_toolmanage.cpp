// MCPToolManageServer: one web application hosting a tool-manager MCP server, whose tool
// changes the tool descriptions of a task MCP server, and that task server.
#include "runtime/coro.hpp"
#include "runtime/klass.hpp"

#include <utility>

namespace velmorix::core::tools::mcp_tool::fastapi_mcp_toolmanage {

namespace {

using rt::Args;
using rt::Coro;
using rt::P;

// The str type, borrowed, serves as the annotation of every string parameter and of both arguments
// of the manager tool.
nb::handle str_type() { return (PyObject *)&PyUnicode_Type; }

// A proxy of a remote server is what the remote bridge builds.
nb::object remote_proxy(nb::handle url, nb::handle name) {
    // The bridge module is looked up at each call rather than when this module loads; the proxy it
    // returns for `url` carries `name`.
    nb::object build = rt::import_module("velmorix.core.proxy.mcp_proxy_from_url")
                           .attr("get_http2http_proxy_mcp");
    return build(url, name);
}

// The arguments follow the signature in body(): a[1] manager_name, a[2] task_name, a[3]
// manager_path, a[4] task_path, a[5] task_mcp, a[6] task_mcp_url. A given task server wins over a
// URL; with neither, a fresh local server named task_name is made.
nb::object toolmanage_init(Args &a) {
    nb::handle self = a[0];
    // The lifespan is the bound _combined_lifespan, so starting this application also starts the
    // lifespans of both mounted apps.
    rt::super_of(a).attr("__init__")(nb::arg("title") = "Unified Multi-MCP Server",
                                     nb::arg("lifespan") = nb::object(self.attr("_combined_lifespan")));
    nb::object FastMCP = a.g<"FastMCP">();
    self.attr("manager_mcp") = FastMCP(nb::arg("name") = a[1]);
    nb::handle task_mcp = a[5], task_mcp_url = a[6];
    if (rt::truthy(task_mcp)) {
        self.attr("task_mcp") = task_mcp;
    } else if (rt::truthy(task_mcp_url)) {
        self.attr("task_mcp") = remote_proxy(task_mcp_url, a[2]);
    } else {
        self.attr("task_mcp") = FastMCP(nb::arg("name") = a[2]);
    }
    // The manager wraps whichever task server was chosen above, so the manager tool edits exactly
    // the server mounted at task_path.
    self.attr("task_mcp_manager") = a.g<"MCPManager">()(nb::arg("mcp") = nb::object(self.attr("task_mcp")));
    self.attr("manager_path") = a[3];
    self.attr("task_path") = a[4];
    // Each app serves under its own path inside its mount point: with the defaults the manager
    // endpoint is /mcp_toolmanager/toolmanager and the task endpoint /mcp_task/task.
    self.attr("manager_app") =
        self.attr("manager_mcp").attr("http_app")(nb::arg("path") = "/toolmanager");
    self.attr("task_app") = self.attr("task_mcp").attr("http_app")(nb::arg("path") = "/task");
    // Read in the order Python evaluates `self.mount(self.manager_path, self.manager_app)`.
    nb::object mount = self.attr("mount");
    nb::object manager_path = self.attr("manager_path"), manager_app = self.attr("manager_app");
    mount(manager_path, manager_app);
    // `mount` is read again before the second call, as Python looks up `self.mount` anew for each
    // statement.
    mount = self.attr("mount");
    nb::object task_path = self.attr("task_path"), task_app = self.attr("task_app");
    mount(task_path, task_app);
    // Registration needs manager_mcp, so it must follow the construction of that server.
    self.attr("_register_manager_tools")();
    // what clients can make the application hold, bounded whatever they do
    rt::import_module("velmorix.core.proxy.mcp_proxy_from_url").attr("_keep_sessions")(self);
    return nb::none();
}

// a[1] is url and a[2] is name; their defaults live in the signature in body().
nb::object get_mcp_server_proxy(Args &a) { return remote_proxy(a[1], a[2]); }

// change_tool_description(too_name, new_description), a tool closed over the application
Coro change_tool_description(Args a) {
    // The change_tool call is made in an inner scope so that its temporaries are released before
    // the coroutine suspends; the manager is capture(0), the application, read again after the
    // await.
    rt::Local<> changing;
    {
        nb::object manager = a.capture(0).attr("task_mcp_manager");
        changing = manager.attr("change_tool")(a[0], nb::arg("new_description") = a[1]);
    }
    co_await std::move(changing);
    rt::Local<> inspecting = a.capture(0).attr("task_mcp_manager").attr("inspect_tools")();
    // The result is the task server's tool list as it stands after the change.
    co_return co_await std::move(inspecting);
}

nb::object register_manager_tools(Args &a) {
    nb::handle self = a[0];
    nb::list tags;
    tags.append(nb::str("tool_manage"));
    nb::object decorator = self.attr("manager_mcp").attr("tool")(nb::arg("tags") = tags);
    nb::object str_t = nb::borrow(str_type());
    // The coroutine function gets the signature (too_name: str, new_description: str) and a
    // qualified name as a local of _register_manager_tools, closing over self, and is registered
    // through the tag-bearing decorator.
    decorator(rt::make_async_function(
        a.globals(),
        {"change_tool_description",
         {P("too_name", str_t), P("new_description", str_t)},
         {},
         nullptr,
         "MCPToolManageServer._register_manager_tools.<locals>.change_tool_description"},
        change_tool_description, nb::make_tuple(self)));
    return nb::none();
}

// `async with manager_app.lifespan(app): async with task_app.lifespan(app): yield`
nb::object combined_lifespan(Args &a) {
    nb::handle self = a[0];
    nb::list factories;
    factories.append(nb::object(self.attr("manager_app").attr("lifespan")));
    factories.append(nb::object(self.attr("task_app").attr("lifespan")));
    // The manager app's lifespan is entered first and the task app's inside it, so they exit in
    // reverse order; a.get(1) is the application passed in.
    return rt::nested_async_context(rt::str<"MCPToolManageServer._combined_lifespan">(), factories, a.get(1));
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
    m.from_import("velmorix.core.tools.mcp_tool.mcp_tool_manager", {"MCPManager"});

    nb::object FastMCP = m.get("FastMCP"), FastAPI = m.get("FastAPI");
    nb::object str_t = nb::borrow(str_type());
    nb::object none = nb::none();

    // The server class derives from FastAPI, so mount, the lifespan and serving are FastAPI's own.
    rt::ClassBuilder cb(m.ns(), "MCPToolManageServer", {FastAPI});
    cb.def({"__init__",
            {P("self"), P("manager_name", str_t, nb::str("ToolManager-MCP")),
             P("task_name", str_t, nb::str("Task-MCP")),
             P("manager_path", str_t, nb::str("/mcp_toolmanager")),
             P("task_path", str_t, nb::str("/mcp_task")), P("task_mcp", FastMCP, none),
             P("task_mcp_url", str_t, none)}},
           toolmanage_init)
        .def({"_get_mcp_server_proxy",
              {P("self"), P("url", str_t, nb::str("http://127.0.0.1:8000/mcp/sse")),
               P("name", str_t, nb::str("Remote-to-Local Bridge"))}},
             get_mcp_server_proxy)
        .def({"_register_manager_tools", {P("self")}}, register_manager_tools)
        .def({"_combined_lifespan", {P("self"), P("app", FastAPI)}}, combined_lifespan);
    m.set("MCPToolManageServer", cb.build());
}

} // namespace velmorix::core::tools::mcp_tool::fastapi_mcp_toolmanage
