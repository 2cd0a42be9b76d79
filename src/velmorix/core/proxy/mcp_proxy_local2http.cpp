// get_local2http_proxy_mcp: an MCP server that forwards every request to a local MCP
// script, run as a child process speaking MCP over its standard streams.
#include "runtime/coro.hpp"
#include "runtime/function.hpp"
#include "runtime/module_table.hpp"

#include <string>

namespace velmorix::core::proxy::mcp_proxy_local2http {

namespace {

using rt::Args;
using rt::Coro;
using rt::P;

// The module of the package that `script_path` names, by its computed origin or by the
// relative "velmorix/.../x.py" form, or None. Those files do not exist on disk (and a
// file found at the relative path is not the package's), so such a script is run by
// module name instead.
nb::object package_module_named_by(nb::handle script_path) {
    if (!PyUnicode_Check(script_path.ptr()))
        return nb::none();
    for (const rt::ModuleEntry &e : rt::module_table()) {
        if (e.package)
            continue;
        std::string relative = e.name;
        for (char &c : relative)
            if (c == '.')
                c = '/';
        relative += ".py";
        if (rt::equal(script_path, nb::str(relative.c_str())) ||
            rt::equal(script_path, rt::module_origin(e.name)))
            return nb::str(e.name);
    }
    return nb::none();
}

// `sys.executable -P -m <module>`: -P keeps the working directory off the child's path,
// and PYTHONPATH leads to this very extension (the child's environment is otherwise the
// stdio client's short default one).
nb::object module_transport(nb::handle module, nb::handle script_args) {
    nb::object os_path = rt::import_module("os.path");
    nb::object package_dir =
        os_path.attr("dirname")(os_path.attr("dirname")(rt::module_origin("velmorix")));
    nb::object environ = rt::import_module("os").attr("environ");
    nb::object inherited = environ.attr("get")("PYTHONPATH", "");
    nb::object pythonpath = package_dir;
    if (rt::truthy(inherited))
        pythonpath = package_dir + rt::import_module("os").attr("pathsep") + inherited;
    nb::dict env;
    env["PYTHONPATH"] = pythonpath;

    nb::list args;
    args.append(nb::str("-P"));
    args.append(nb::str("-m"));
    args.append(module);
    for (nb::handle arg : script_args)
        args.append(arg);
    nb::object StdioTransport =
        rt::import_module("fastmcp.client.transports").attr("StdioTransport");
    return StdioTransport(nb::arg("command") = rt::import_module("sys").attr("executable"),
                          nb::arg("args") = args, nb::arg("env") = env);
}

// client_factory(), closed over (script path, child arguments, package module or None,
// [shared client]). fastmcp asks for a client on every request; all of them share one
// transport, hence one child process, so that the child's state lasts between requests.
nb::object client_factory(Args &a) {
    nb::list shared = nb::borrow<nb::list>(a.capture(3));
    nb::object Client = rt::import_module("fastmcp").attr("Client");
    nb::object base = shared[0];
    if (base.is_none()) {
        nb::handle module = a.capture(2);
        nb::object transport =
            module.is_none() ? a.g<"PythonStdioTransport">()(nb::arg("script_path") = a.capture(0),
                                                             nb::arg("args") = a.capture(1),
                                                             nb::arg("python_cmd") = "python3")
                             : module_transport(module, a.capture(1));
        base = Client(transport);
        shared[0] = base;
    }
    // Copies of a stdio client share its session, so concurrent requests wait for one
    // connection instead of racing to start it.
    return base.attr("new")();
}

Coro lifespan_enter(nb::object shared) { co_return nb::dict(); }

// Ends the child when the bridge's server stops; a later start makes a new one.
Coro lifespan_exit(nb::object shared, nb::object exc) {
    nb::list slot = nb::borrow<nb::list>(shared);
    nb::object base = slot[0];
    slot[0] = nb::none();
    if (!base.is_none()) {
        nb::object closing = base.attr("close")();
        co_await closing;
    }
    co_return nb::bool_(false);
}

// lifespan(server), closed over [shared client]
nb::object bridge_lifespan(Args &a) {
    return rt::make_async_context_manager(rt::str<"get_local2http_proxy_mcp.<locals>.lifespan">(),
                                          nb::borrow(a.capture(0)), lifespan_enter, lifespan_exit);
}

// get_local2http_proxy_mcp(script_path, proxy_name, *args, **kwargs)
nb::object get_local2http_proxy_mcp(Args &a) {
    nb::list extra_args;
    for (auto [key, val] : nb::borrow<nb::dict>(a[3])) {
        extra_args.append(nb::str("--") + nb::borrow(key));
        int is_bool = PyObject_IsInstance(val.ptr(), (PyObject *)&PyBool_Type);
        if (is_bool < 0)
            rt::throw_current();
        if (!is_bool)
            extra_args.append(nb::str(val));
    }
    nb::list script_args;
    for (nb::handle arg : a[2])
        script_args.append(arg);
    for (nb::handle arg : extra_args)
        script_args.append(arg);

    nb::list shared;
    shared.append(nb::none());
    nb::object factory = rt::make_function(
        a.globals(),
        {"client_factory", {}, {}, nullptr, "get_local2http_proxy_mcp.<locals>.client_factory"},
        client_factory, nb::make_tuple(a[0], script_args, package_module_named_by(a[0]), shared));
    nb::object lifespan = rt::make_function(
        a.globals(),
        {"lifespan", {P("server")}, {}, nullptr, "get_local2http_proxy_mcp.<locals>.lifespan"},
        bridge_lifespan, nb::make_tuple(shared));
    return a.g<"FastMCPProxy">()(nb::arg("client_factory") = factory, nb::arg("name") = a[1],
                                 nb::arg("lifespan") = lifespan);
}

} // namespace

void body(rt::Module &m) {
    m.from_import("fastmcp", {"FastMCP"});
    m.from_import("fastmcp.client.transports", {"PythonStdioTransport"});
    m.from_import("fastmcp.server.proxy", {"FastMCPProxy", "ProxyClient"});

    nb::object str_t = nb::borrow((PyObject *)&PyUnicode_Type);
    m.set("get_local2http_proxy_mcp",
          rt::make_function(m.ns(),
                            {"get_local2http_proxy_mcp",
                             {P("script_path", str_t), P("proxy_name", str_t), rt::VarArgs("args"),
                              rt::VarKwargs("kwargs")}},
                            get_local2http_proxy_mcp));
}

} // namespace velmorix::core::proxy::mcp_proxy_local2http
