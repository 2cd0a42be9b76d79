// ASGIIntegrationMCP: serves several MCP servers under one FastAPI application, each at
// "/" + its lower-cased name, with their lifespans run together.
#include "runtime/coro.hpp"
#include "runtime/klass.hpp"

#include <string>
#include <utility>
#include <vector>

namespace velmorix::core::base::integration_mcp2fastapi {

namespace {

using rt::Args;
using rt::Coro;
using rt::P;

// The paths FastAPI serves its own pages at, with the settings create_app leaves as they
// are: a server mounted there would take them over.
constexpr const char *application_pages[] = {"/openapi.json", "/docs", "/docs/oauth2-redirect",
                                             "/redoc"};

std::string utf8(nb::handle text) {
    Py_ssize_t n = 0;
    const char *s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!s)
        rt::throw_current();
    return std::string(s, (size_t)n);
}

// `inner` lies below `outer` as a mount path: outer's mount would take inner's requests.
bool below(const std::string &inner, const std::string &outer) {
    return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
           inner[outer.size()] == '/';
}

// A path whose segments a client sends as they are: no empty segment (a trailing or
// doubled "/", or the empty name's "/"), and no "." or "..", which clients resolve away.
// Nor "?" or "#", which end the path of a URL, "%", which the server decodes with what
// follows it, or a control character, which no request line carries.
bool requestable(const std::string &key) {
    for (unsigned char c : key)
        if (c == '?' || c == '#' || c == '%' || c < 0x20 || c == 0x7F)
            return false;
    size_t start = 1;
    for (;;) {
        size_t end = key.find('/', start);
        std::string segment = key.substr(start, end == std::string::npos ? end : end - start);
        if (segment.empty() || segment == "." || segment == "..")
            return false;
        if (end == std::string::npos)
            return true;
        start = end + 1;
    }
}

[[noreturn]] void refuse(nb::object text) {
    PyErr_SetObject(PyExc_ValueError, text.ptr());
    throw nb::python_error();
}

// Two servers at one path, or one inside another's, leave one of them unreachable (its
// lifespan never runs); a server over the application's own pages hides them. Such a set
// of servers is refused before anything is made.
void check_mount_paths(const std::vector<std::pair<nb::object, nb::object>> &named) {
    std::vector<std::string> keys;
    for (size_t i = 0; i < named.size(); ++i) {
        nb::handle name = named[i].first, key = named[i].second;
        std::string k = utf8(key);
        if (!requestable(k))
            refuse(nb::str("Server {!r} cannot be served at {}: a client cannot request that path")
                       .format(name, key));
        for (const char *page : application_pages)
            if (k == page || below(page, k))
                refuse(nb::str("Server {!r} would be served at {}, which the application keeps "
                               "for its own pages")
                           .format(name, key));
        for (size_t j = 0; j < keys.size(); ++j) {
            nb::handle other = named[j].first, other_key = named[j].second;
            if (k == keys[j])
                refuse(nb::str("Servers {!r} and {!r} would both be served at {}")
                           .format(other, name, key));
            if (below(k, keys[j]))
                refuse(nb::str("Server {!r} would be served at {}, inside {} where server {!r} "
                               "is served")
                           .format(name, key, other_key, other));
            if (below(keys[j], k))
                refuse(nb::str("Server {!r} would be served at {}, around {} where server {!r} "
                               "is served")
                           .format(name, key, other_key, other));
        }
        keys.push_back(std::move(k));
    }
}

// __init__(self, mcps: List[FastMCP])
nb::object integration_init(Args &a) {
    nb::handle self = a[0];
    self.attr("mcps") = a[1];
    nb::dict mounted_paths;
    self.attr("mounted_paths") = mounted_paths;
    // One pass over what was given, read as a `for` loop reads it (a bad first server fails
    // at once, whatever follows it); the servers are kept to be mounted once every name
    // has been checked.
    nb::list servers;
    std::vector<std::pair<nb::object, nb::object>> named;
    nb::object given = nb::borrow(a[1]);
    for (nb::handle mcp : rt::iterate(given)) {
        nb::object name = mcp.attr("name");
        nb::object lowered = name.attr("lower")();
        nb::object key = rt::steal_or_throw(PyUnicode_Concat(nb::str("/").ptr(), lowered.ptr()));
        named.emplace_back(name, key);
        servers.append(mcp);
    }
    check_mount_paths(named);
    size_t i = 0;
    for (nb::handle mcp : rt::iterate(servers)) {
        nb::object sub_app = mcp.attr("http_app")(nb::arg("path") = "/");
        mounted_paths[named[i++].second] = sub_app;
    }
    return nb::none();
}

// The lifespan of one application: an exit stack that, on entry, enters the lifespan of
// every sub-application the integrator holds at that moment. Leaving it is the stack's
// own __aexit__: last entered first, every one left even when one fails, the last
// failure raised.
//
// __aenter__(self)
Coro lifespan_enter(Args a) {
    nb::handle stack = a[0];
    rt::Local<> integrator = stack.attr("_integrator");
    rt::Local<> app = stack.attr("_app");
    rt::Pending failure;
    try {
        for (nb::handle sub_app : rt::iterate(integrator.attr("mounted_paths").attr("values")())) {
            rt::Local<> entering;
            {
                nb::object enter = stack.attr("enter_async_context");
                nb::object lifespan = sub_app.attr("lifespan")(app);
                entering = enter(lifespan);
            }
            co_await std::move(entering);
        }
    } catch (...) {
        failure.capture();
    }
    if (failure) {
        // Start-up failed: leave what was entered, then report the failure.
        rt::Local<> leaving;
        {
            nb::object exit = stack.attr("__aexit__");
            leaving = rt::exit_awaitable(exit, failure.exc);
        }
        co_await std::move(leaving);
        failure.rethrow();
    }
    // Nothing for the application state: a lifespan value would be merged into it.
    co_return nb::none();
}

// combined_lifespan(app: FastAPI), one per application; captures: integrator, stack class
nb::object combined_lifespan(Args &a) {
    nb::object stack = nb::borrow(a.capture(1))();
    stack.attr("_integrator") = a.capture(0);
    stack.attr("_app") = a[0];
    return stack;
}

// normalize_path_middleware(request: Request, call_next); captures: mounted_paths_list
Coro normalize_path_middleware(Args a) {
    nb::handle request = a[0];
    {
        nb::object path = request.attr("url").attr("path");
        int found = PySequence_Contains(a.capture(0).ptr(), path.ptr());
        if (found < 0)
            rt::throw_current();
        if (found) {
            nb::object slashed =
                rt::steal_or_throw(PyUnicode_Concat(path.ptr(), nb::str("/").ptr()));
            request.attr("scope")[rt::str<"path">()] = slashed;
        }
    }
    rt::Local<> responding = a[1](request);
    co_return co_await std::move(responding);
}

// create_app(self) -> FastAPI; captures: the lifespan's exit-stack class
nb::object create_app(Args &a) {
    nb::handle self = a[0];
    nb::handle globals = a.globals();
    nb::object FastAPI = a.g<"FastAPI">();

    nb::object lifespan =
        rt::make_function(globals,
                          {"combined_lifespan",
                           {P("app", FastAPI)},
                           {},
                           nullptr,
                           "ASGIIntegrationMCP.create_app.<locals>.combined_lifespan"},
                          combined_lifespan, nb::make_tuple(self, a.capture(0)));

    nb::object app = FastAPI(nb::arg("lifespan") = lifespan, nb::arg("redirect_slashes") = false);
    nb::object mounted_paths = self.attr("mounted_paths");
    for (auto [path, sub_app] : rt::items(mounted_paths)) {
        nb::object mount = app.attr("mount");
        mount(path, sub_app);
    }
    nb::list mounted_paths_list(mounted_paths.attr("keys")());

    nb::object middleware = rt::make_async_function(
        globals,
        {"normalize_path_middleware",
         {P("request", a.g<"Request">()), P("call_next")},
         {},
         nullptr,
         "ASGIIntegrationMCP.create_app.<locals>.normalize_path_middleware"},
        normalize_path_middleware, nb::make_tuple(mounted_paths_list));
    app.attr("middleware")("http")(middleware);
    return app;
}

// The demonstration's tools.
Coro demo_add(Args a) { co_return rt::steal_or_throw(PyNumber_Add(a[0].ptr(), a[1].ptr())); }
Coro demo_sub(Args a) { co_return rt::steal_or_throw(PyNumber_Subtract(a[0].ptr(), a[1].ptr())); }
Coro demo_mul(Args a) { co_return rt::steal_or_throw(PyNumber_Multiply(a[0].ptr(), a[1].ptr())); }

void demonstration(rt::Module &m) {
    m.import_("uvicorn");
    nb::object int_t = nb::borrow((PyObject *)&PyLong_Type);
    struct Demo {
        const char *server, *server_name, *tool;
        rt::AsyncImpl impl;
    };
    const Demo demos[] = {{"mcp1", "MCP1", "add", demo_add},
                          {"mcp2", "MCP2", "sub", demo_sub},
                          {"mcp3", "MCP3", "mul", demo_mul}};
    nb::list servers;
    for (const Demo &d : demos) {
        nb::object server = m.get("FastMCP")(nb::arg("name") = d.server_name);
        m.set(d.server, server);
        nb::object fn = rt::make_async_function(
            m.ns(), {d.tool, {P("a", int_t), P("b", int_t)}, int_t}, d.impl);
        m.set(d.tool, server.attr("tool")(fn));
        servers.append(server);
    }
    m.set("integrator", m.get("ASGIIntegrationMCP")(servers));
    m.set("app", m.get("integrator").attr("create_app")());
    m.get("uvicorn").attr("run")(m.get("app"), nb::arg("host") = "0.0.0.0", nb::arg("port") = 8080);
}

} // namespace

void body(rt::Module &m) {
    m.from_import("contextlib", {"asynccontextmanager", "AsyncExitStack"});
    m.from_import("typing", {"List"});
    m.from_import("fastapi", {"FastAPI", "Request"});
    m.from_import("fastmcp", {"FastMCP"});

    // Built on the module's namespace (so it reports this module) but not bound in it.
    rt::ClassBuilder lifespan_cb(m.ns(), "_CombinedLifespan", {m.get("AsyncExitStack")});
    lifespan_cb.def_async({"__aenter__", {P("self")}}, lifespan_enter);
    nb::object lifespan_cls = lifespan_cb.build();

    rt::ClassBuilder cb(m.ns(), "ASGIIntegrationMCP");
    cb.def({"__init__", {P("self"), P("mcps", m.get("List")[m.get("FastMCP")])}}, integration_init)
        .def({"create_app", {P("self")}, m.get("FastAPI")}, create_app,
             nb::make_tuple(lifespan_cls));
    m.set("ASGIIntegrationMCP", cb.build());

    if (m.is_main())
        demonstration(m);
}

} // namespace velmorix::core::base::integration_mcp2fastapi
