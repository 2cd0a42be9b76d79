// The client sessions of an MCP endpoint served over HTTP, kept in bounds.
//
// The MCP library's session manager keeps every client session until the client ends it:
// a client that goes away without doing so (killed, crashed, its network gone) leaves its
// session, and everything the server holds for it (for a proxy, an upstream session and a
// connection to the remote), for the life of the process. Each kept endpoint is a
// wrapper around the library's endpoint application that follows its sessions' requests
// and ends, through the library's own transport, those left idle too long or beyond the
// limit. A session is idle while none of its requests or event streams is open: a
// connected client keeps its event stream open, and is never idle.
#include "velmorix/core/proxy/served_sessions.hpp"

#include "runtime/coro.hpp"

#include <algorithm>
#include <chrono>

namespace velmorix::core::proxy {

namespace {

using rt::Args;
using rt::Coro;
using rt::P;
using rt::Pending;

// Defaults of the settings: half an hour without a request or an open stream ends a
// client session, and a thousand sessions without either are kept at most. Beyond the
// thousand, a session is ended only once it has been idle for ten seconds: one just opened
// (its client has not sent its next request yet) or just used is the one whose client is
// most likely to come back, and ending it would fail that client at once.
constexpr double default_idle_seconds = 30 * 60;
constexpr long default_sessions_max = 1000;
constexpr double default_grace_seconds = 10;

// A kept endpoint: [the library's endpoint application, its session manager, the sessions
// (an OrderedDict by session id of [requests and streams open, when the last ended],
// least recently used first), whether its sweeping runs, the module's namespace, the
// sweeping task's function].
constexpr size_t K_APP = 0, K_MANAGER = 1, K_ACTIVE = 2, K_STARTED = 3, K_NS = 4, K_LOOP = 5;
constexpr size_t E_OPEN = 0, E_LAST = 1;

// One POST request under way: [the server's send, the request body's parts, whether the
// reply is an event stream, the last event sent, the endpoint, the session's entry when
// the request opened the session (else None), whether it came without a session].
constexpr size_t R_SEND = 0, R_BODY = 1, R_STREAM = 2, R_LAST = 3, R_KEEPER = 4,
                 R_ENTRY = 5, R_FRESH = 6;

// A new list of the items of `h` (nb::list(object) would take any object for a list).
nb::list list_of(nb::handle h) {
    return nb::borrow<nb::list>(rt::steal_or_throw(PySequence_List(h.ptr())));
}

double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

template <rt::Lit Name> nb::object awaiting(Coro c) {
    return rt::wrap_coro(std::move(c), rt::str<Name>(), rt::str<Name>());
}

bool matches(PyObject *exc, PyObject *cls) { return PyErr_GivenExceptionMatches(exc, cls) != 0; }

nb::object setting(nb::handle ns, const char *name) {
    return rt::lookup_global(ns, nb::str(name));
}

nb::object logger() {
    return rt::import_module("logging").attr("getLogger")(
        nb::str("velmorix.core.proxy.mcp_proxy_from_url"));
}

// The value of header `name` (lower case) of an ASGI scope, as text, or None.
nb::object header(nb::handle scope, const char *name) {
    nb::bytes wanted(name);
    for (nb::handle pair : scope.attr("get")("headers", nb::list())) {
        nb::object key = pair[nb::int_(0)];
        if (rt::equal(key, wanted))
            return pair[nb::int_(1)].attr("decode")("latin-1");
    }
    return nb::none();
}

nb::dict message(const char *type) {
    nb::dict m;
    m["type"] = type;
    return m;
}

// The library's answer for a session that was ended, also for one it no longer has.
Coro respond_gone(nb::object send) {
    rt::Local<> sending;
    {
        nb::dict start = message("http.response.start");
        start["status"] = 404;
        nb::list headers;
        headers.append(nb::make_tuple(nb::bytes("content-type"), nb::bytes("application/json")));
        start["headers"] = headers;
        sending = send(start);
    }
    co_await std::move(sending);
    {
        nb::dict body = message("http.response.body");
        body["body"] =
            nb::bytes("{\"jsonrpc\":\"2.0\",\"id\":\"server-error\",\"error\":{\"code\":"
                      "-32600,\"message\":\"Not Found: Session has been terminated\"}}");
        sending = send(body);
    }
    co_await std::move(sending);
    co_return nb::none();
}

// Ends a session through its transport, as the client's own request to end it would.
Coro end_session(nb::object keeper, nb::object sid) {
    rt::Local<> ending;
    {
        nb::list k = nb::borrow<nb::list>(keeper);
        k[K_ACTIVE].attr("pop")(sid, nb::none());
        nb::object transport =
            k[K_MANAGER].attr("_server_instances").attr("pop")(sid, nb::none());
        if (!transport.is_none())
            ending = transport.attr("terminate")();
    }
    if (ending.is_valid()) {
        co_await std::move(ending);
    }
    co_return nb::none();
}

bool is_open(nb::handle entry) { return rt::truthy(nb::borrow<nb::list>(entry)[E_OPEN]); }

// The least recently used sessions that have been idle for the grace at least, while
// there are more than the limit (never fewer than one). The sessions with a request or a
// stream open, and those within the grace, are kept, also when they alone exceed the
// limit: the limit is then reached again as they fall idle.
Coro trim(nb::object keeper) {
    rt::Local<nb::list> k = nb::borrow<nb::list>(keeper);
    rt::Local<> instances = k[K_MANAGER].attr("_server_instances");
    Py_ssize_t most = std::max<Py_ssize_t>(
        nb::cast<Py_ssize_t>(nb::int_(setting(k[K_NS], "_sessions_max"))), 1);
    if ((Py_ssize_t)nb::len(instances) <= most)
        co_return nb::none();
    double grace = nb::cast<double>(nb::float_(setting(k[K_NS], "_session_grace_seconds")));
    double t = now();
    rt::Local<nb::list> items = list_of(k[K_ACTIVE].attr("items")());
    for (size_t i = 0; i < items.size(); ++i) {
        if ((Py_ssize_t)nb::len(instances) <= most)
            break;
        rt::Local<> ending;
        {
            nb::tuple item = nb::borrow<nb::tuple>(items[i]);
            nb::list entry = nb::borrow<nb::list>(item[1]);
            if (!is_open(entry) && t - nb::cast<double>(entry[E_LAST]) >= grace)
                ending = awaiting<"end_session">(end_session(keeper, item[0]));
        }
        if (ending.is_valid()) {
            co_await std::move(ending);
        }
    }
    co_return nb::none();
}

Coro sweep(nb::object keeper) {
    rt::Local<nb::list> k = nb::borrow<nb::list>(keeper);
    rt::Local<> instances = k[K_MANAGER].attr("_server_instances");
    double idle = nb::cast<double>(nb::float_(setting(k[K_NS], "_session_idle_seconds")));
    double t = now();
    rt::Local<nb::list> items = list_of(k[K_ACTIVE].attr("items")());
    for (size_t i = 0; i < items.size(); ++i) {
        rt::Local<> ending;
        {
            nb::tuple item = nb::borrow<nb::tuple>(items[i]);
            nb::object sid = item[0];
            nb::list entry = nb::borrow<nb::list>(item[1]);
            if (!rt::truthy(instances.attr("__contains__")(sid)))
                k[K_ACTIVE].attr("pop")(sid, nb::none()); // the library dropped it (it crashed)
            else if (!is_open(entry) && t - nb::cast<double>(entry[E_LAST]) >= idle)
                ending = awaiting<"end_session">(end_session(keeper, sid));
        }
        if (ending.is_valid()) {
            co_await std::move(ending);
        }
    }
    // sessions kept within their grace beyond the limit
    rt::Local<> trimming = awaiting<"trim">(trim(keeper));
    co_await std::move(trimming);
    co_return nb::none();
}

// keep_sessions(), closed over (keeper,): runs in the session manager's task group, so it
// ends with the manager. A failure of one round is logged, never passed on: it would end
// every session of the endpoint.
Coro keep_loop(Args a) {
    nb::handle keeper = a.capture(0);
    rt::Local<> anyio = rt::import_module("anyio");
    for (;;) {
        rt::Local<> pause;
        {
            double idle = nb::cast<double>(
                nb::float_(setting(nb::borrow<nb::list>(keeper)[K_NS], "_session_idle_seconds")));
            pause = anyio.attr("sleep")(std::clamp(idle / 4, 0.05, 30.0));
        }
        co_await std::move(pause);
        Pending failed;
        try {
            rt::Local<> sweeping = awaiting<"sweep">(sweep(nb::borrow(keeper)));
            co_await std::move(sweeping);
        } catch (...) {
            failed.capture();
        }
        if (failed && !matches(failed.exc, PyExc_Exception))
            failed.rethrow();
        if (failed)
            logger().attr("error")("Ending idle MCP sessions failed",
                                   nb::arg("exc_info") = nb::handle(failed.exc));
    }
}

// ---------------------------------------------------------------------------------------
// Every request's reply: a reply stream that ends without it (the server stopped before
// the call was done, or the session was ended under it) would read as a success with no
// result, so the request is answered with an error instead.

// The request's JSON-RPC id when it is a request, else None.
nb::object request_id(const nb::list &r) {
    nb::object body = nb::bytes("").attr("join")(r[R_BODY]);
    nb::object parsed;
    try {
        parsed = rt::import_module("json").attr("loads")(body);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError))
            throw;
        return nb::none();
    }
    if (!PyDict_Check(parsed.ptr()))
        return nb::none();
    nb::dict d = nb::borrow<nb::dict>(parsed);
    if (!d.contains("id") || !d.contains("method"))
        return nb::none();
    return d["id"];
}

// Whether the last event sent was the reply to request `id`: the library writes a reply
// as {"jsonrpc":"2.0","id":...,"result" (or "error"), so its head tells.
bool answered(const nb::list &r, nb::handle id) {
    if (r[R_LAST].is_none())
        return false;
    nb::object json = rt::import_module("json");
    nb::object text = json.attr("dumps")(id, nb::arg("separators") = nb::make_tuple(",", ":"),
                                         nb::arg("ensure_ascii") = false);
    nb::object key = nb::str("\"id\":{}").format(text).attr("encode")("utf-8");
    nb::object head = r[R_LAST][nb::slice(nb::int_(0), nb::int_(nb::len(key) + 256), nb::none())];
    for (const char *next : {",\"result\"", ",\"error\""})
        if (rt::truthy(head.attr("__contains__")(key.attr("__add__")(nb::bytes(next)))))
            return true;
    return false;
}

nb::object unanswered_event(nb::handle id) {
    bool stopping = false;
    try {
        stopping = rt::truthy(
            rt::import_module("sse_starlette.sse").attr("AppStatus").attr("should_exit"));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError))
            throw;
    }
    nb::dict error;
    error["code"] = nb::object(rt::import_module("mcp.types").attr("INTERNAL_ERROR"));
    error["message"] = stopping ? "The server is stopping: the request ended before its answer"
                                : "The request ended before its answer";
    nb::dict reply;
    reply["jsonrpc"] = "2.0";
    reply["id"] = id;
    reply["error"] = error;
    return nb::str("event: message\r\ndata: {}\r\n\r\n")
        .format(rt::import_module("json").attr("dumps")(reply))
        .attr("encode")("utf-8");
}

// receive(), closed over (request, the server's receive)
Coro guarded_receive(Args a) {
    rt::Local<> receiving = a.capture(1)();
    nb::object received = co_await std::move(receiving);
    if (rt::equal(received.attr("get")("type"), nb::str("http.request")))
        nb::borrow<nb::list>(nb::borrow<nb::list>(a.capture(0))[R_BODY])
            .append(received.attr("get")("body", nb::bytes("")));
    co_return received;
}

void register_fresh_session(const nb::list &r, nb::handle headers) {
    for (nb::handle pair : headers) {
        if (!rt::equal(pair[nb::int_(0)], nb::bytes("mcp-session-id")))
            continue;
        nb::list k = nb::borrow<nb::list>(r[R_KEEPER]);
        nb::list entry;
        entry.append(nb::int_(1));
        entry.append(nb::float_(now()));
        k[K_ACTIVE][pair[nb::int_(1)].attr("decode")("latin-1")] = entry;
        r[R_ENTRY] = entry;
        return;
    }
}

// send(message), closed over (request,)
Coro guarded_send(Args a) {
    rt::Local<nb::list> r = nb::borrow<nb::list>(a.capture(0));
    nb::handle msg = a[0];
    rt::Local<> reporting;
    {
        nb::object type = msg.attr("get")("type");
        if (rt::equal(type, nb::str("http.response.start"))) {
            nb::object headers = msg.attr("get")("headers", nb::list());
            for (nb::handle pair : headers)
                if (rt::equal(pair[nb::int_(0)], nb::bytes("content-type")) &&
                    rt::truthy(pair[nb::int_(1)].attr("lower")().attr("startswith")(
                        nb::bytes("text/event-stream"))))
                    r[R_STREAM] = true;
            if (rt::truthy(r[R_FRESH]) && r[R_ENTRY].is_none())
                register_fresh_session(r, headers);
        } else if (rt::truthy(r[R_STREAM]) && rt::equal(type, nb::str("http.response.body"))) {
            nb::object body = msg.attr("get")("body", nb::bytes(""));
            if (rt::truthy(msg.attr("get")("more_body", false))) {
                if (rt::truthy(body) && !rt::truthy(body.attr("startswith")(nb::bytes(":"))))
                    r[R_LAST] = body; // not a ping
            } else {
                nb::object id = request_id(r);
                if (!id.is_none() && !answered(r, id)) {
                    nb::dict error = message("http.response.body");
                    error["body"] = unanswered_event(id);
                    error["more_body"] = true;
                    reporting = r[R_SEND](error);
                }
            }
        }
    }
    if (reporting.is_valid()) {
        co_await std::move(reporting);
    }
    rt::Local<> sending = r[R_SEND](msg);
    co_return co_await std::move(sending);
}

// mcp_endpoint(scope, receive, send), closed over (keeper,)
Coro keep_request(Args a) {
    rt::Local<nb::list> k = nb::borrow<nb::list>(a.capture(0));
    nb::handle scope = a[0], receive = a[1], send = a[2];
    rt::Local<> manager = k[K_MANAGER];
    if (!rt::equal(scope.attr("get")("type"), nb::str("http")) ||
        manager.attr("_task_group").is_none() || rt::truthy(manager.attr("stateless"))) {
        rt::Local<> passing = k[K_APP](scope, receive, send);
        co_return co_await std::move(passing);
    }
    if (!rt::truthy(k[K_STARTED])) {
        k[K_STARTED] = true;
        manager.attr("_task_group").attr("start_soon")(k[K_LOOP]);
    }
    rt::Local<> sid = header(scope, "mcp-session-id");
    rt::Local<> method = scope.attr("get")("method");
    rt::Local<> instances = manager.attr("_server_instances");
    if (!sid.is_none() && !rt::truthy(instances.attr("__contains__")(sid))) {
        rt::Local<> answering = awaiting<"respond_gone">(respond_gone(nb::borrow(send)));
        co_await std::move(answering);
        co_return nb::none();
    }
    rt::Local<> active = k[K_ACTIVE];
    rt::Local<> entry = nb::none();
    if (!sid.is_none()) {
        entry = active.attr("get")(sid);
        if (entry.is_none()) {
            nb::list fresh;
            fresh.append(nb::int_(0));
            fresh.append(nb::float_(now()));
            active[sid] = fresh;
            entry = fresh;
        }
        active.attr("move_to_end")(sid);
        nb::list e = nb::borrow<nb::list>(entry);
        e[E_OPEN] = nb::int_(nb::cast<long>(e[E_OPEN]) + 1);
    }
    rt::Local<> request = nb::none();
    rt::Local<> inner_receive = nb::borrow(receive), inner_send = nb::borrow(send);
    if (rt::equal(method, nb::str("POST"))) {
        nb::list r;
        r.append(send);
        r.append(nb::list());
        r.append(nb::bool_(false));
        r.append(nb::none());
        r.append(k);
        r.append(nb::none());
        r.append(nb::bool_(sid.is_none()));
        request = r;
        inner_receive = rt::make_async_function(k[K_NS], {"receive", {}}, guarded_receive,
                                                nb::make_tuple(r, receive));
        inner_send = rt::make_async_function(k[K_NS], {"send", {P("message")}}, guarded_send,
                                             nb::make_tuple(r));
    }
    Pending failed;
    try {
        rt::Local<> serving = k[K_APP](scope, inner_receive, inner_send);
        co_await std::move(serving);
    } catch (...) {
        failed.capture();
    }
    if (entry.is_none() && !request.is_none())
        entry = nb::object(nb::borrow<nb::list>(request)[R_ENTRY]); // the session it opened
    if (!entry.is_none()) {
        nb::list e = nb::borrow<nb::list>(entry);
        e[E_OPEN] = nb::int_(nb::cast<long>(e[E_OPEN]) - 1);
        e[E_LAST] = nb::float_(now());
    }
    if (!sid.is_none() && rt::equal(method, nb::str("DELETE"))) {
        // the library keeps the ended session's transport for ever
        nb::object transport = instances.attr("get")(sid);
        if (!transport.is_none() && rt::truthy(transport.attr("is_terminated"))) {
            instances.attr("pop")(sid, nb::none());
            active.attr("pop")(sid, nb::none());
        }
    }
    if (sid.is_none() && !entry.is_none()) {
        rt::Local<> trimming = awaiting<"trim">(trim(k));
        co_await std::move(trimming);
    }
    if (failed)
        failed.rethrow();
    co_return nb::none();
}

// ---------------------------------------------------------------------------------------
// Finding the endpoints

nb::object keep_endpoint(nb::handle globals, nb::handle endpoint) {
    nb::list k;
    k.append(endpoint);
    k.append(nb::object(endpoint.attr("session_manager")));
    k.append(rt::import_module("collections").attr("OrderedDict")());
    k.append(nb::bool_(false));
    k.append(globals);
    k.append(nb::none());
    k[K_LOOP] = rt::make_async_function(globals, {"keep_sessions", {}}, keep_loop,
                                        nb::make_tuple(k));
    return rt::make_async_function(globals,
                                   {"mcp_endpoint", {P("scope"), P("receive"), P("send")}},
                                   keep_request, nb::make_tuple(k));
}

void keep_routes(nb::handle globals, nb::handle app, nb::handle endpoint_cls, int depth) {
    if (depth > 16 || !rt::hasattr(app, "routes"))
        return;
    for (nb::handle route : list_of(app.attr("routes"))) {
        if (!rt::hasattr(route, "app"))
            continue;
        nb::object inner = route.attr("app");
        if (rt::isinstance(inner, endpoint_cls))
            route.attr("app") = keep_endpoint(globals, inner);
        else if (!inner.is(app))
            keep_routes(globals, inner, endpoint_cls, depth + 1);
    }
}

// http_app(*args, **kwargs) of a kept server, closed over (its own http_app, _keep_sessions)
nb::object kept_http_app(Args &a) {
    nb::object app =
        a.capture(0)(*nb::borrow<nb::tuple>(a[0]), **nb::borrow<nb::dict>(a[1]));
    a.capture(1)(app);
    return app;
}

// _keep_sessions(target)
nb::object keep_sessions(Args &a) {
    nb::handle target = a[0];
    nb::object FastMCP = rt::import_module("fastmcp").attr("FastMCP");
    if (rt::isinstance(target, FastMCP)) {
        nb::dict own = nb::borrow<nb::dict>(target.attr("__dict__"));
        if (own.contains("http_app"))
            return nb::none(); // kept already
        nb::object http_app = target.attr("http_app");
        target.attr("http_app") = rt::make_function(
            a.globals(),
            {"http_app", {rt::VarArgs("args"), rt::VarKwargs("kwargs")}, {}, nullptr,
             "_keep_sessions.<locals>.http_app"},
            kept_http_app,
            nb::make_tuple(http_app, rt::lookup_global(a.globals(), nb::str("_keep_sessions"))));
        return nb::none();
    }
    keep_routes(a.globals(), target,
                rt::import_module("fastmcp.server.http").attr("StreamableHTTPASGIApp"), 0);
    return nb::none();
}

} // namespace

nb::object make_keep_sessions(nb::handle globals) {
    return rt::make_function(globals, {"_keep_sessions", {P("target")}}, keep_sessions);
}

void set_session_bounds(rt::Module &m) {
    m.set("_session_idle_seconds", nb::float_(default_idle_seconds));
    m.set("_sessions_max", nb::int_(default_sessions_max));
    m.set("_session_grace_seconds", nb::float_(default_grace_seconds));
}

} // namespace velmorix::core::proxy
