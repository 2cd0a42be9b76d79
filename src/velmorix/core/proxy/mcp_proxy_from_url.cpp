// get_http2http_proxy_mcp: a local MCP server that forwards every request to a remote one.
//
// What a forwarded request costs is mostly set-up: an upstream MCP session (initialize,
// the request, session delete) with a new HTTP client and a new SSL context, several times
// per request since fastmcp lists the remote's tools before it calls one. So each proxy
// makes its SSL context once, and a client that reaches the proxy over HTTP, hence in a
// session of its own, gets one upstream session for all its requests: opened by its first
// request, closed when its session ends. Other requests (over stdio, where the peer may be
// a bridge speaking for many clients, or outside any session) open an upstream session
// each, as fastmcp's own proxy does.
//
// What clients can make a proxy hold is bounded whatever they do: the upstream sessions
// held at once in the process (the least recently used idle one is closed to make room),
// and, through the endpoint's session keeping (served_sessions.hpp), the client sessions
// themselves. The bounds are module settings, read when they are used.
#include "runtime/coro.hpp"
#include "runtime/function.hpp"
#include "runtime/klass.hpp"
#include "runtime/open_files.hpp"
#include "runtime/stop_signals.hpp"
#include "velmorix/core/proxy/listing.hpp"
#include "velmorix/core/proxy/served_sessions.hpp"
#include "velmorix/core/proxy/silent_remotes.hpp"

#include <algorithm>

namespace velmorix::core::proxy {

namespace {

// list_tools(self), list_resources(self), ...: the server's listing, asked for at most once
// per request; closed over (request_ctx, the method's name). fastmcp looks up what a
// request names up to three times before it runs it (the parent server, the proxy, its
// tool manager), and each lookup lists the proxied server; the lookups of one request share
// the first answer. A request runs in a task, hence a context, of its own: the answer stays
// with the request that asked, and the next request asks anew.
rt::Coro listed_once_per_request(rt::Args a) {
    nb::handle self = a[0], name = a.capture(1);
    rt::Local<nb::dict> answers;
    bool kept_for_request = false;
    {
        PyObject *request = nullptr;
        if (PyContextVar_Get(a.capture(0).ptr(), Py_None, &request) < 0)
            rt::throw_current();
        nb::object current = nb::steal(request);
        nb::object own = self.attr("__dict__");
        PyObject *found = PyDict_GetItemWithError(own.ptr(), rt::str<"_listed">().ptr());
        if (!found && PyErr_Occurred())
            rt::throw_current();
        if (!current.is_none() && found) {
            nb::object var = nb::borrow(found);
            nb::object kept = var.attr("get")(nb::none());
            if (!kept.is_none() && nb::borrow<nb::tuple>(kept)[0].is(current))
                answers = nb::borrow<nb::dict>(nb::borrow<nb::tuple>(kept)[1]);
            else
                var.attr("set")(nb::make_tuple(current, answers));
            kept_for_request = true;
        }
    }
    if (!kept_for_request) {
        rt::Local<> listing = rt::super_of(a).attr(name)();
        co_return co_await std::move(listing);
    }
    PyObject *answer = PyDict_GetItemWithError(answers.ptr(), name.ptr());
    if (!answer && PyErr_Occurred())
        rt::throw_current();
    if (answer)
        co_return nb::list(nb::handle(answer)); // a copy: callers may change theirs
    rt::Local<> listing = rt::super_of(a).attr(name)();
    nb::object got = co_await std::move(listing);
    answers[name] = got;
    co_return nb::list(got);
}

} // namespace

void def_listed_once_per_request(rt::ClassBuilder &cls) {
    nb::object request_ctx = rt::import_module("mcp.server.lowlevel.server").attr("request_ctx");
    for (const char *name :
         {"list_tools", "list_resources", "list_resource_templates", "list_prompts"})
        cls.def_async({name, {rt::P("self")}}, listed_once_per_request,
                      nb::make_tuple(request_ctx, nb::str(name)));
}

nb::object new_listing_memo() {
    return rt::import_module("contextvars").attr("ContextVar")("listed");
}

} // namespace velmorix::core::proxy

namespace velmorix::core::proxy::mcp_proxy_from_url {

namespace {

using rt::Args;
using rt::Coro;
using rt::P;
using rt::Pending;

// Defaults of the module settings. How long the closing of an upstream session waits for
// the remote to drop it: a remote that does not answer must not hold a shutdown.
constexpr double default_close_seconds = 5;
// What a close gets at the least once a stop's grace is (nearly) over: a remote that
// answers drops the session in a few milliseconds, and one that does not costs no more.
constexpr double min_close_seconds_at_stop = 0.25;

nb::object setting(nb::handle ns, const char *name) {
    return rt::lookup_global(ns, nb::str(name));
}

// Upstream sessions held at once when the setting is None: their share of the open-file
// limit as it is when the room is needed (a command raises its limit as it starts
// serving; runtime/open_files.hpp).
Py_ssize_t upstream_sessions_max(nb::handle ns) {
    nb::object value = setting(ns, "_upstream_sessions_max");
    if (value.is_none())
        return rt::upstream_session_share();
    return std::max<Py_ssize_t>(nb::cast<Py_ssize_t>(nb::int_(value)), 1);
}

bool matches(PyObject *exc, PyObject *cls) { return PyErr_GivenExceptionMatches(exc, cls) != 0; }

nb::object asyncio() { return rt::import_module("asyncio"); }

template <rt::Lit Name> nb::object awaiting(Coro c) {
    return rt::wrap_coro(std::move(c), rt::str<Name>(), rt::str<Name>());
}

// A new list of the items of `h` (nb::list(object) would take any object for a list).
nb::list list_of(nb::handle h) {
    return nb::borrow<nb::list>(rt::steal_or_throw(PySequence_List(h.ptr())));
}

// ---------------------------------------------------------------------------------------
// The downstream session

// The MCP session of the request being handled when that request came over HTTP, else
// None. `request_ctx` is the MCP server's context variable of the current request.
nb::object client_session(nb::handle request_ctx) {
    PyObject *value = nullptr;
    if (PyContextVar_Get(request_ctx.ptr(), nullptr, &value) < 0)
        rt::throw_current();
    if (!value)
        return nb::none();
    nb::object rc = nb::steal(value);
    if (rc.attr("request").is_none())
        return nb::none();
    return rc.attr("session");
}

nb::object current_context() { return rt::steal_or_throw(PyContext_CopyCurrent()); }

// handler(*args), awaited in `context` (a copy of the context of the request it belongs
// to) or, without one, where it is called.
Coro run_in_context(nb::object context, nb::object handler, nb::object args) {
    rt::Local<> result = handler(*nb::borrow<nb::tuple>(args));
    if (!rt::hasattr(result, "__await__"))
        co_return result;
    if (!context.is_none())
        result = asyncio().attr("get_running_loop")().attr("create_task")(
            result, nb::arg("context") = context);
    co_return co_await std::move(result);
}

// ---------------------------------------------------------------------------------------
// Upstream sessions held for downstream sessions
//
// A record per downstream session: [client, held, ended, uses, cause, pool, tell, owed].
// `client` is a plain copy of the proxy's client whose session is the upstream one; once
// `held`, that session is open and the downstream session owns the one reference to it;
// `ended` marks an upstream session that is gone or that the remote no longer knows, and
// `cause` what ended it; `uses` are the requests using it now, newest last, each as
// (record, its context, its cancel scope, the use it is nested in); `tell` marks an
// upstream session closed while its client was away, which the client's next request
// learns of, unless it only lists: a listing opens a new upstream session and answers, and
// `owed` of the new record keeps the old one until a request that is not a listing is
// told. `pool` is the process's [held records, least recently used first (an
// OrderedDict by client), the module's namespace, the closings under way].
constexpr size_t REC_CLIENT = 0, REC_HELD = 1, REC_ENDED = 2, REC_USES = 3, REC_CAUSE = 4,
                 REC_POOL = 5, REC_TELL = 6, REC_OWED = 7;
constexpr size_t USE_RECORD = 0, USE_CONTEXT = 1, USE_SCOPE = 2, USE_OUTER = 3;
constexpr size_t POOL_HELD = 0, POOL_NS = 1, POOL_CLOSING = 2;

nb::list new_record(nb::handle upstream, nb::handle pool) {
    nb::list rec;
    rec.append(upstream.attr("new")());
    rec.append(nb::bool_(false));
    rec.append(nb::bool_(false));
    rec.append(nb::list());
    rec.append(nb::none());
    rec.append(pool);
    rec.append(nb::bool_(false));
    rec.append(nb::none());
    return rec;
}

nb::object held_of(const nb::list &rec) {
    return nb::borrow<nb::list>(rec[REC_POOL])[POOL_HELD];
}

bool running(const nb::list &rec) {
    if (rt::truthy(rec[REC_ENDED]))
        return false;
    nb::object task = rec[REC_CLIENT].attr("_session_state").attr("session_task");
    return !task.is_none() && !rt::truthy(task.attr("done")());
}

// Done-callback of the task that runs a record's upstream session, closed over the record.
// A request waiting for an answer on a session whose task died would wait for ever (the
// MCP library fails such requests only when it closes the session itself), so the
// requests using it now are stopped, and they fail with what ended it.
nb::object upstream_ended(Args &a) {
    nb::list rec = nb::borrow<nb::list>(a.capture(0));
    nb::handle task = a[0];
    rec[REC_ENDED] = true;
    if (!rt::truthy(task.attr("cancelled")()) && rec[REC_CAUSE].is_none())
        rec[REC_CAUSE] = task.attr("exception")();
    for (nb::handle use : nb::list(rec[REC_USES]))
        nb::borrow<nb::tuple>(use)[USE_SCOPE].attr("cancel")();
    return nb::none();
}

// The MCP client's writer of an upstream session stops when a message it sends on its own
// (a notification, an answer to the remote) cannot reach the remote, and closes the streams
// that requests are written to, while the session's task goes on waiting to be ended. Every
// request on that session then fails at once with one of these, and nothing else will end it.
bool stream_closed(nb::handle exc) {
    nb::object anyio = rt::import_module("anyio");
    return matches(exc.ptr(), nb::object(anyio.attr("ClosedResourceError")).ptr()) ||
           matches(exc.ptr(), nb::object(anyio.attr("BrokenResourceError")).ptr());
}

// The text of what ended an upstream session; the stream errors above carry none.
nb::object describe_cause(nb::handle cause) {
    nb::str text = nb::str(cause);
    if (nb::len(text))
        return std::move(text);
    if (stream_closed(cause))
        return nb::str("its connection to the remote broke");
    return nb::handle((PyObject *)Py_TYPE(cause.ptr())).attr("__name__");
}

// What a request that was using a lost upstream session fails with.
[[noreturn]] void raise_lost_session(nb::handle client, nb::object cause) {
    // the first leaf of the exception groups that the session's task groups raise
    nb::object group = rt::import_module("builtins").attr("BaseExceptionGroup");
    while (!cause.is_none() && PyObject_TypeCheck(cause.ptr(), (PyTypeObject *)group.ptr()))
        cause = cause.attr("exceptions")[0];
    nb::object url = client.attr("transport").attr("url");
    nb::object message = cause.is_none()
                             ? nb::str("The MCP session with {!r} was closed").format(url)
                             : nb::str("The MCP session with {!r} was lost: {}")
                                   .format(url, describe_cause(cause));
    nb::object error = nb::handle(PyExc_ConnectionError)(message);
    if (!cause.is_none())
        PyException_SetCause(error.ptr(), Py_NewRef(cause.ptr()));
    PyErr_SetObject(PyExc_ConnectionError, error.ptr());
    throw nb::python_error();
}

[[noreturn]] void raise_lost(const nb::list &rec) {
    raise_lost_session(rec[REC_CLIENT], rec[REC_CAUSE]);
}

// The error of a request whose reply the upstream session could not bring (the remote
// went away while it worked; see the reply guard below), or that the session's end cut
// short: the session is lost.
bool connection_closed(nb::handle exc) {
    nb::object McpError = rt::import_module("mcp.shared.exceptions").attr("McpError");
    if (!PyObject_TypeCheck(exc.ptr(), (PyTypeObject *)McpError.ptr()))
        return false;
    return rt::equal(exc.attr("error").attr("code"),
                     rt::import_module("mcp.types").attr("CONNECTION_CLOSED"));
}

// Closes a record's upstream session, shielded from the cancellation that ends a server's
// sessions at shutdown and bounded in time. What the upstream session died of, if it did,
// was reported to the requests that used it; nobody is left to tell now.
Coro close_record(nb::object rec) {
    rt::Local<nb::list> r = nb::borrow<nb::list>(rec);
    r[REC_HELD] = false;
    r[REC_ENDED] = true;
    held_of(r).attr("pop")(r[REC_CLIENT], nb::none());
    rt::Local<> scope;
    {
        double seconds = nb::cast<double>(nb::float_(
            setting(nb::borrow<nb::list>(r[REC_POOL])[POOL_NS], "_upstream_close_seconds")));
        // a stop under way has the last word: the process must end within its grace
        seconds = std::min(seconds, std::max(rt::stop_time_left(), min_close_seconds_at_stop));
        scope = rt::import_module("anyio").attr("move_on_after")(seconds,
                                                                 nb::arg("shield") = true);
    }
    scope.attr("__enter__")();
    Pending failed;
    try {
        rt::Local<> disconnecting = r[REC_CLIENT].attr("_disconnect")(nb::arg("force") = true);
        co_await std::move(disconnecting);
    } catch (...) {
        failed.capture();
    }
    nb::object type = nb::none(), value = nb::none(), traceback = nb::none();
    if (failed) {
        value = nb::borrow(failed.exc);
        type = nb::borrow((PyObject *)Py_TYPE(failed.exc));
        PyObject *tb = PyException_GetTraceback(failed.exc);
        traceback = tb ? nb::steal(tb) : nb::none();
    }
    bool swallowed = rt::truthy(scope.attr("__exit__")(type, value, traceback));
    if (failed && !swallowed && !matches(failed.exc, PyExc_Exception))
        failed.rethrow();
    co_return nb::none();
}

// Closes a record's upstream session in a task of its own, for a caller that must not wait
// on the remote.
void close_in_background(const nb::list &rec) {
    nb::set closing = nb::borrow<nb::set>(nb::borrow<nb::list>(rec[REC_POOL])[POOL_CLOSING]);
    nb::object task = asyncio().attr("get_running_loop")().attr("create_task")(
        awaiting<"close_record">(close_record(rec)));
    closing.add(task);
    nb::object discard = closing.attr("discard");
    task.attr("add_done_callback")(discard);
}

// Before a record opens its upstream session: while as many are held as the setting
// allows, the least recently used idle one is closed, and its client told on its next
// request. Sessions with requests under way are left alone: they are few, since each
// request holds a client connection of its own meanwhile.
void make_room(const nb::list &rec) {
    nb::list pool = nb::borrow<nb::list>(rec[REC_POOL]);
    nb::object held = pool[POOL_HELD];
    Py_ssize_t most = upstream_sessions_max(pool[POOL_NS]);
    if (nb::len(held) < (size_t)most)
        return;
    nb::list idle;
    for (nb::handle item : held.attr("values")()) {
        nb::list other = nb::borrow<nb::list>(item);
        if (nb::len(nb::borrow<nb::list>(other[REC_USES])) == 0)
            idle.append(other);
    }
    for (size_t i = 0; i < nb::len(idle) && nb::len(held) >= (size_t)most; ++i) {
        nb::list victim = nb::borrow<nb::list>(idle[i]);
        victim[REC_ENDED] = true;
        victim[REC_TELL] = true;
        victim[REC_CAUSE] = nb::handle(PyExc_ConnectionError)(nb::str(
            "closed as the least recently used of the {} upstream sessions held at once")
                                                                  .format(most));
        held.attr("pop")(victim[REC_CLIENT], nb::none());
        close_in_background(victim);
    }
}

// Pushed on a downstream session's exit stack, closed over (records, session).
Coro close_session_record(Args a) {
    rt::Local<> closing;
    {
        nb::object rec =
            nb::borrow<nb::dict>(a.capture(0)).attr("pop")(a.capture(1), nb::none());
        if (!rec.is_none())
            closing = awaiting<"close_record">(close_record(rec));
    }
    if (closing.is_valid()) {
        co_await std::move(closing);
    }
    co_return nb::none();
}

// The record of `session` among those of the client `self`, made on first use.
nb::list record_for(nb::handle self, nb::handle session, nb::handle globals) {
    nb::dict records = nb::borrow<nb::dict>(self.attr("_by_session"));
    PyObject *found = PyDict_GetItemWithError(records.ptr(), session.ptr());
    if (found)
        return nb::borrow<nb::list>(found);
    if (PyErr_Occurred())
        rt::throw_current();
    nb::list rec = new_record(self.attr("_upstream"), self.attr("_pool"));
    records[session] = rec;
    nb::object close = rt::make_async_function(
        globals,
        {"close_upstream_session", {}, {}, nullptr, "SessionProxyClient.close_upstream_session"},
        close_session_record, nb::make_tuple(records, session));
    session.attr("_exit_stack").attr("push_async_callback")(close);
    return rec;
}

// The upstream session told the remote's answer "unknown session": the remote restarted
// or dropped it, and every later request on it would fail the same way.
bool session_terminated(nb::handle exc) {
    nb::object McpError = rt::import_module("mcp.shared.exceptions").attr("McpError");
    if (!PyObject_TypeCheck(exc.ptr(), (PyTypeObject *)McpError.ptr()))
        return false;
    nb::object error = exc.attr("error");
    return rt::equal(error.attr("code"), nb::int_(32600)) &&
           rt::equal(error.attr("message"), nb::str("Session terminated"));
}

// ---------------------------------------------------------------------------------------
// The client class: one object per proxy, whose session is that of the downstream
// session of the request using it. The tools, resources and prompts that fastmcp makes
// from a listing keep the client that listed them, and may be run in another session
// (a tool changed through the tool-manage application is): the upstream session they
// use must be decided when they run.
// Instance attributes: _upstream (plain client the records copy), _by_session (records
// by downstream session), _entered (context variable: the record of the use under way).
// Captures of every method: (request_ctx, listing: whether the request under way is
// listing what the remote offers)

nb::object entered_record(nb::handle self) {
    nb::object d = self.attr("__dict__");
    PyObject *var = PyDict_GetItemWithError(d.ptr(), rt::str<"_entered">().ptr());
    if (!var) {
        if (PyErr_Occurred())
            rt::throw_current();
        return nb::none();
    }
    PyObject *value = nullptr;
    if (PyContextVar_Get(var, Py_None, &value) < 0)
        rt::throw_current();
    return nb::steal(value);
}

nb::object own(nb::handle self, nb::handle key) {
    return nb::borrow<nb::dict>(self.attr("__dict__"))[key];
}

// _session_state (property)
nb::object state_get(Args &a) {
    nb::handle self = a[0];
    nb::object entered = entered_record(self);
    if (!entered.is_none())
        return nb::borrow<nb::list>(nb::borrow<nb::tuple>(entered)[0])[REC_CLIENT].attr(
            "_session_state");
    if (rt::hasattr(self, "_by_session")) {
        nb::object session = client_session(a.capture(0));
        if (!session.is_none())
            return record_for(self, session, a.globals())[REC_CLIENT].attr("_session_state");
    }
    return own(self, rt::str<"_own_session_state">());
}

nb::object state_set(Args &a) {
    nb::borrow<nb::dict>(a[0].attr("__dict__"))[rt::str<"_own_session_state">()] = a[1];
    return nb::none();
}

// progress_handler(*args), closed over (context, the client's own progress handler)
Coro progress_in_context(Args a) {
    rt::Local<> running = awaiting<"run_in_context">(
        run_in_context(nb::borrow(a.capture(0)), nb::borrow(a.capture(1)), a.get(0)));
    co_return co_await std::move(running);
}

// _progress_handler (property): progress comes back while the upstream session serves
// other requests too, so the handler carries the context of the call that asked for it.
nb::object progress_get(Args &a) {
    nb::handle self = a[0];
    nb::object handler = own(self, rt::str<"_own_progress_handler">());
    if (handler.is_none() ||
        (entered_record(self).is_none() && client_session(a.capture(0)).is_none()))
        return handler;
    return rt::make_async_function(
        a.globals(),
        {"progress_handler", {rt::VarArgs("args")}, {}, nullptr,
         "SessionProxyClient.progress_handler"},
        progress_in_context, nb::make_tuple(current_context(), handler));
}

nb::object progress_set(Args &a) {
    nb::borrow<nb::dict>(a[0].attr("__dict__"))[rt::str<"_own_progress_handler">()] = a[1];
    return nb::none();
}

// __aenter__(self)
Coro client_aenter(Args a) {
    nb::handle self = a[0];
    rt::Local<> session = client_session(a.capture(0));
    if (session.is_none()) {
        rt::Local<> entering = rt::super_of(a).attr("__aenter__")();
        co_return co_await std::move(entering);
    }
    rt::Local<nb::list> rec = record_for(self, session, a.globals());
    bool listing = a.capture(1).attr("get")().is(nb::handle(Py_True));
    if (rt::truthy(rec[REC_ENDED]) || (rt::truthy(rec[REC_HELD]) && !running(rec))) {
        // The upstream session is gone (the remote went away or forgot it, or it was
        // closed to make room): the next one is a new record, so that requests still
        // finishing on the old one cannot touch it.
        rt::Local<nb::list> old = rec;
        {
            nb::list fresh = new_record(self.attr("_upstream"), self.attr("_pool"));
            nb::borrow<nb::dict>(self.attr("_by_session"))[session] = fresh;
            rec = fresh;
        }
        if (rt::truthy(old[REC_HELD])) {
            rt::Local<> closing = awaiting<"close_record">(close_record(old));
            co_await std::move(closing);
        }
        // What the client had upstream is gone, and it has not heard of it yet. A listing
        // has nothing to lose: it answers from the new session, and the next request that
        // is not one is told.
        nb::object owed =
            rt::truthy(old[REC_TELL]) ? nb::object(old) : nb::object(old[REC_OWED]);
        if (!owed.is_none()) {
            if (!listing)
                raise_lost(nb::borrow<nb::list>(owed));
            rec[REC_OWED] = owed;
        }
    } else if (!listing && !rec[REC_OWED].is_none()) {
        nb::list owed = nb::borrow<nb::list>(rec[REC_OWED]);
        rec[REC_OWED] = nb::none();
        raise_lost(owed);
    }
    // Requests do not count references to a held session: the downstream session's one
    // reference keeps it open until the session ends or it is lost.
    if (!rt::truthy(rec[REC_HELD])) {
        rt::Local<> client = rec[REC_CLIENT];
        make_room(rec);
        rt::Local<> connecting = client.attr("_connect")();
        co_await std::move(connecting);
        if (rt::truthy(rec[REC_HELD])) {
            // another request took it meanwhile
            rt::Local<> disconnecting = client.attr("_disconnect")();
            co_await std::move(disconnecting);
        } else {
            rec[REC_HELD] = true;
            held_of(rec)[rec[REC_CLIENT]] = rec;
            client.attr("_session_state")
                .attr("session_task")
                .attr("add_done_callback")(rt::make_function(
                    a.globals(),
                    {"upstream_ended", {P("task")}, {}, nullptr,
                     "SessionProxyClient.upstream_ended"},
                    upstream_ended, nb::make_tuple(rec)));
        }
    }
    held_of(rec).attr("move_to_end")(rec[REC_CLIENT]);
    // The request runs in a cancel scope of its own, entered here and left in __aexit__,
    // so that it can be stopped when its upstream session ends under it.
    nb::object scope = rt::import_module("anyio").attr("CancelScope")();
    nb::object var = self.attr("_entered");
    nb::object use = nb::make_tuple(rec, current_context(), scope, var.attr("get")(nb::none()));
    nb::borrow<nb::list>(rec[REC_USES]).append(use);
    var.attr("set")(use);
    scope.attr("__enter__")();
    co_return nb::borrow(self);
}

// __aexit__(self, exc_type, exc_value, traceback)
Coro client_aexit(Args a) {
    nb::handle self = a[0];
    rt::Local<> entered = entered_record(self);
    if (entered.is_none()) {
        rt::Local<> leaving = rt::super_of(a).attr("__aexit__")(a[1], a[2], a[3]);
        nb::object swallowed = co_await std::move(leaving);
        if (!a[2].is_none() && (connection_closed(a[2]) || stream_closed(a[2])))
            raise_lost_session(self, a.get(2));
        co_return swallowed;
    }
    nb::tuple use = nb::borrow<nb::tuple>(entered);
    self.attr("_entered").attr("set")(use[USE_OUTER]);
    nb::list rec = nb::borrow<nb::list>(use[USE_RECORD]);
    nb::list uses = nb::borrow<nb::list>(rec[REC_USES]);
    for (Py_ssize_t i = 0, n = nb::len(uses); i < n; ++i) {
        nb::object item = uses[i];
        if (item.is(use)) {
            uses.attr("pop")(i);
            break;
        }
    }
    // True when the scope swallowed its own cancellation: the upstream session ended.
    bool lost = rt::truthy(use[USE_SCOPE].attr("__exit__")(a[1], a[2], a[3]));
    if (!a[2].is_none() && session_terminated(a[2]))
        rec[REC_ENDED] = true;
    if (!a[2].is_none() && (connection_closed(a[2]) || stream_closed(a[2]))) {
        rec[REC_ENDED] = true;
        if (rec[REC_CAUSE].is_none())
            rec[REC_CAUSE] = a[2];
        raise_lost(rec);
    }
    if (lost)
        raise_lost(rec);
    co_return nb::none();
}

nb::object make_client_class(nb::handle globals, nb::handle proxy_client, nb::handle request_ctx,
                             nb::handle listing) {
    nb::object property = rt::import_module("builtins").attr("property");
    nb::tuple captures = nb::make_tuple(request_ctx, listing);
    auto method = [&](const char *name, std::vector<rt::Param> params, rt::SyncImpl impl) {
        std::string qualname = std::string("SessionProxyClient.") + name;
        return rt::make_function(globals, {name, std::move(params), {}, nullptr, qualname.c_str()},
                                 impl, captures);
    };
    rt::ClassBuilder cls(globals, "SessionProxyClient", {nb::borrow(proxy_client)});
    cls.attr("_session_state",
             property(method("_session_state", {P("self")}, state_get),
                      method("_session_state", {P("self"), P("value")}, state_set)))
        .attr("_progress_handler",
              property(method("_progress_handler", {P("self")}, progress_get),
                       method("_progress_handler", {P("self"), P("value")}, progress_set)))
        .def_async({"__aenter__", {P("self")}}, client_aenter, captures)
        .def_async({"__aexit__", {P("self"), P("exc_type"), P("exc_value"), P("traceback")}},
                   client_aexit, captures);
    def_listed_once_per_request(cls);
    return cls.build();
}

// A handler of messages that the remote sends on an upstream session (log records,
// sampling and elicitation requests), closed over (records, handler, request_ctx): run
// in the context of the newest request using that session, the one the remote is most
// likely answering, so that it reaches that request's client.
Coro routed_handler(Args a) {
    rt::Local<> running;
    {
        nb::object context = nb::none();
        // The upstream session's own task runs in the context of the request that opened it.
        nb::object session = client_session(a.capture(2));
        if (!session.is_none()) {
            PyObject *found = PyDict_GetItemWithError(a.capture(0).ptr(), session.ptr());
            if (!found && PyErr_Occurred())
                rt::throw_current();
            if (found) {
                nb::object rec = nb::borrow(found);
                nb::list uses = nb::borrow<nb::list>(nb::borrow<nb::list>(rec)[REC_USES]);
                if (nb::len(uses))
                    context = nb::borrow<nb::tuple>(uses[nb::len(uses) - 1])[USE_CONTEXT];
            }
        }
        running = awaiting<"run_in_context">(
            run_in_context(context, nb::borrow(a.capture(1)), a.get(0)));
    }
    co_return co_await std::move(running);
}

// ---------------------------------------------------------------------------------------
// Transport

// A remote that goes away while it works on a request (killed, or stopped without waiting
// for its calls) ends that request's event stream without the reply. The MCP library then
// logs the broken stream, or nothing for a stream that just ended, and the request waits
// for an answer that cannot come, while the upstream session looks alive. So the event
// stream of every request's reply is guarded: if it ends, or breaks, while the library
// still reads it (it stops reading at the reply), the request is answered with a
// "connection closed" error of the MCP library's own kind, which the client class takes
// for a lost upstream session. Once the session is being ended (its client has asked the
// remote to drop it), a stream that ends has nobody left to answer.
// Instance attributes: _inner (the response's own stream), _request, _iterator, _done,
// _ending ([whether the session is being ended]).

nb::object guard_aiter(Args &a) { return a.get(0); }

nb::object lost_reply(nb::handle request, const char *why, nb::handle detail) {
    nb::object json = rt::import_module("json");
    nb::object message;
    try {
        nb::object content = request.attr("content");
        message = json.attr("loads")(content);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError))
            throw;
        return nb::none();
    }
    if (!PyDict_Check(message.ptr()) || !nb::borrow<nb::dict>(message).contains("id"))
        return nb::none();
    nb::str text = detail.is_none() ? nb::str(why) : nb::str("{}: {}").format(why, detail);
    nb::dict error;
    error["code"] = nb::object(rt::import_module("mcp.types").attr("CONNECTION_CLOSED"));
    error["message"] = text;
    nb::dict reply;
    reply["jsonrpc"] = "2.0";
    reply["id"] = nb::object(message["id"]);
    reply["error"] = error;
    nb::object logger = rt::import_module("logging").attr("getLogger")(
        nb::str("velmorix.core.proxy.mcp_proxy_from_url"));
    nb::object url = request.attr("url");
    logger.attr("warning")("No reply from %s: %s", url, text);
    // blank lines first: they end whatever event the stream broke off in
    nb::object data = json.attr("dumps")(reply);
    nb::str event = nb::str("\r\n\r\nevent: message\r\ndata: {}\r\n\r\n").format(data);
    return event.attr("encode")("utf-8");
}

// __anext__(self)
Coro guard_anext(Args a) {
    nb::handle self = a[0];
    if (rt::truthy(self.attr("_done"))) {
        PyErr_SetNone(PyExc_StopAsyncIteration);
        rt::throw_current();
    }
    rt::Local<> iterator = self.attr("_iterator");
    if (iterator.is_none()) {
        iterator = self.attr("_inner").attr("__aiter__")();
        self.attr("_iterator") = iterator;
    }
    Pending failed;
    rt::Local<> chunk;
    try {
        rt::Local<> next = iterator.attr("__anext__")();
        chunk = co_await std::move(next);
    } catch (...) {
        failed.capture();
    }
    if (!failed)
        co_return chunk;
    bool ended = matches(failed.exc, PyExc_StopAsyncIteration);
    if (!ended && !matches(failed.exc, PyExc_Exception))
        failed.rethrow();
    self.attr("_done") = true;
    if (rt::truthy(nb::borrow<nb::list>(self.attr("_ending"))[0])) {
        PyErr_SetNone(PyExc_StopAsyncIteration);
        rt::throw_current();
    }
    nb::object reply =
        ended ? lost_reply(self.attr("_request"),
                           "the remote ended the reply stream without an answer", nb::none())
              : lost_reply(self.attr("_request"), "the reply stream broke",
                           nb::handle(failed.exc));
    if (reply.is_none())
        failed.rethrow();
    co_return reply;
}

// aclose(self)
Coro guard_aclose(Args a) {
    a[0].attr("_done") = true;
    rt::Local<> closing = a[0].attr("_inner").attr("aclose")();
    co_return co_await std::move(closing);
}

nb::object make_reply_guard_class(nb::handle globals) {
    nb::object AsyncByteStream = rt::import_module("httpx").attr("AsyncByteStream");
    rt::ClassBuilder cls(globals, "ReplyGuard", {AsyncByteStream});
    cls.def({"__aiter__", {P("self")}}, guard_aiter)
        .def_async({"__anext__", {P("self")}}, guard_anext)
        .def_async({"aclose", {P("self")}}, guard_aclose);
    return cls.build();
}

// note_ending(request), closed over ([whether the session is being ended],): an event hook
// of the HTTP client, run before each request.
Coro note_ending(Args a) {
    if (rt::equal(a[0].attr("method"), nb::str("DELETE")))
        nb::borrow<nb::list>(a.capture(0))[0] = true;
    co_return nb::none();
}

// guard_reply(response), closed over (ReplyGuard, [whether the session is being ended]): an
// event hook of the HTTP client, run once a response's head is in.
Coro guard_reply(Args a) {
    nb::handle response = a[0];
    nb::object request = response.attr("request");
    if (!rt::equal(request.attr("method"), nb::str("POST")) ||
        !rt::equal(response.attr("status_code"), nb::int_(200)))
        co_return nb::none();
    nb::object headers = response.attr("headers");
    nb::str type = nb::borrow<nb::str>(headers.attr("get")("content-type", ""));
    if (!rt::truthy(type.attr("lower")().attr("startswith")("text/event-stream")) ||
        !rt::equal(headers.attr("get")("content-encoding", "identity").attr("lower")(),
                   nb::str("identity")))
        co_return nb::none();
    nb::object guard = a.capture(0)();
    guard.attr("_inner") = nb::object(response.attr("stream"));
    guard.attr("_request") = request;
    guard.attr("_iterator") = nb::none();
    guard.attr("_done") = false;
    guard.attr("_ending") = a.capture(1);
    response.attr("stream") = guard;
    co_return nb::none();
}

// httpx_client(headers=None, timeout=None, auth=None), closed over ([SSL context or None],
// ReplyGuard): the MCP library's own HTTP client settings, with the one SSL context of the
// target, and the replies' event streams guarded. A client serves one upstream session.
nb::object httpx_client(Args &a) {
    nb::object httpx = rt::import_module("httpx");
    nb::list ssl = nb::borrow<nb::list>(a.capture(0));
    if (ssl[0].is_none())
        ssl[0] = httpx.attr("create_ssl_context")();
    nb::dict kwargs;
    kwargs["follow_redirects"] = true;
    kwargs["timeout"] = a[1].is_none() ? httpx.attr("Timeout")(30.0) : a.get(1);
    if (!a[0].is_none())
        kwargs["headers"] = a[0];
    if (!a[2].is_none())
        kwargs["auth"] = a[2];
    kwargs["verify"] = ssl[0];
    nb::list ending;
    ending.append(nb::bool_(false));
    nb::list on_request, on_response;
    on_request.append(rt::make_async_function(
        a.globals(),
        {"note_ending", {P("request")}, {}, nullptr,
         "get_http2http_proxy_mcp.<locals>.note_ending"},
        note_ending, nb::make_tuple(ending)));
    on_response.append(rt::make_async_function(
        a.globals(),
        {"guard_reply", {P("response")}, {}, nullptr,
         "get_http2http_proxy_mcp.<locals>.guard_reply"},
        guard_reply, nb::make_tuple(a.capture(1), ending)));
    nb::dict hooks;
    hooks["request"] = on_request;
    hooks["response"] = on_response;
    kwargs["event_hooks"] = hooks;
    return httpx.attr("AsyncClient")(**kwargs);
}

// state: [the transport's own connect_session context, its __aexit__ once entered, url,
// the bound, the remote's silence, this attempt to reach it]
constexpr size_t ST_CONTEXT = 0, ST_EXIT = 1, ST_URL = 2, ST_BOUND = 3, ST_SILENCE = 4,
                 ST_ATTEMPT = 5;

Coro bounded_enter(nb::object state) {
    rt::Local<nb::list> st = nb::borrow<nb::list>(state);
    rt::Local<> attempt = begin_attempt(st[ST_SILENCE]);
    st[ST_ATTEMPT] = attempt;
    rt::Local<> exit, timed;
    {
        nb::object entering = rt::async_enter(st[ST_CONTEXT], exit);
        nb::object bound = st[ST_BOUND];
        timed = asyncio().attr("wait_for")(entering, bound);
    }
    Pending failed;
    rt::Local<> session;
    try {
        session = co_await std::move(timed);
    } catch (...) {
        failed.capture();
    }
    if (failed) {
        if (matches(failed.exc, PyExc_TimeoutError)) {
            nb::object message = nb::str("No MCP connection to {!r} within {:g} seconds")
                                     .format(st[ST_URL], st[ST_BOUND]);
            nb::object error = nb::handle(PyExc_TimeoutError)(message);
            end_attempt(st[ST_SILENCE], attempt, error.ptr());
            PyErr_SetObject(PyExc_TimeoutError, error.ptr());
            throw nb::python_error();
        }
        end_attempt(st[ST_SILENCE], attempt, failed.exc);
        failed.rethrow();
    }
    attempt_connected(attempt, session);
    st[ST_EXIT] = exit;
    co_return session;
}

Coro bounded_exit(nb::object state, nb::object exc) {
    rt::Local<nb::list> st = nb::borrow<nb::list>(state);
    Pending noting; // whatever becomes of it, the transport's own context is left
    try {
        end_attempt(st[ST_SILENCE], st[ST_ATTEMPT], exc.is_none() ? nullptr : exc.ptr());
    } catch (...) {
        noting.capture();
    }
    rt::Local<> leaving;
    {
        nb::object exit = st[ST_EXIT];
        st[ST_EXIT] = nb::none();
        leaving = rt::exit_awaitable(exit, exc.is_none() ? nullptr : exc.ptr());
    }
    nb::object suppressed = co_await std::move(leaving);
    if (noting)
        noting.rethrow();
    co_return suppressed;
}

// connect_session(**session_kwargs) of one transport, closed over (the transport's own
// connect_session, url, bound, the remote's silence): the session is what the transport
// yields, reached in bounded time, unless the remote is being passed over.
nb::object bounded_connect_session(Args &a) {
    nb::list state;
    state.append(a.capture(0)(**nb::borrow<nb::dict>(a[0])));
    state.append(nb::none());
    state.append(a.capture(1));
    state.append(a.capture(2));
    state.append(a.capture(3));
    state.append(nb::none());
    return rt::make_async_context_manager(
        rt::str<"get_http2http_proxy_mcp.<locals>.connect_session">(), state, bounded_enter,
        bounded_exit);
}

// `url` with its scheme in small letters: schemes are not case-sensitive, but fastmcp's
// transports take only a URL that starts with "http".
nb::object lower_scheme(nb::handle url) {
    if (!PyUnicode_Check(url.ptr()))
        return nb::borrow(url);
    nb::tuple parts = nb::borrow<nb::tuple>(url.attr("partition")("://"));
    nb::object scheme = parts[0].attr("lower")();
    if (!rt::truthy(parts[1]) || !rt::truthy(scheme.attr("isascii")()) ||
        rt::equal(scheme, parts[0]))
        return nb::borrow(url);
    return scheme + parts[1] + parts[2];
}

// The HTTP transport fastmcp would infer for `url` (SSE for an ".../sse" path, streamable
// HTTP otherwise), made explicitly: given a string, fastmcp first asks whether it names an
// existing file and would then start that file as a stdio server.
nb::object http_transport(const Args &a, nb::handle given_url, nb::handle bound,
                          nb::handle silence) {
    nb::object url = lower_scheme(given_url);
    nb::list ssl;
    ssl.append(nb::none());

    nb::object client_factory = rt::make_function(
        a.globals(),
        {"httpx_client",
         {rt::Pd("headers", nb::none()), rt::Pd("timeout", nb::none()),
          rt::Pd("auth", nb::none())},
         {},
         nullptr,
         "get_http2http_proxy_mcp.<locals>.httpx_client"},
        httpx_client, nb::make_tuple(ssl, a.capture(3)));
    nb::object kind =
        rt::import_module("fastmcp.mcp_config").attr("infer_transport_type_from_url")(url);
    nb::object transports = rt::import_module("fastmcp.client.transports");
    nb::object cls = rt::equal(kind, nb::str("sse")) ? transports.attr("SSETransport")
                                                     : transports.attr("StreamableHttpTransport");
    nb::object transport = cls(url, nb::arg("httpx_client_factory") = client_factory);
    transport.attr("connect_session") = rt::make_function(
        a.globals(),
        {"connect_session",
         {rt::VarKwargs("session_kwargs")},
         {},
         nullptr,
         "get_http2http_proxy_mcp.<locals>.connect_session"},
        bounded_connect_session,
        nb::make_tuple(nb::object(transport.attr("connect_session")), url, bound, silence));
    return transport;
}

// ---------------------------------------------------------------------------------------
// The proxy

// client_factory(), closed over (session client, request_ctx): outside a client's session a
// new copy of it, with a session of its own for the request, as fastmcp's proxy does.
nb::object client_factory(Args &a) {
    if (client_session(a.capture(1)).is_none())
        return a.capture(0).attr("new")();
    return nb::borrow(a.capture(0));
}

// Whether the request under way belongs to another server than `proxy` (a weak reference):
// one that the proxy is mounted on, looking among its mounted servers for a name.
bool looked_up_by_another_server(nb::handle proxy) {
    nb::object ctx =
        rt::import_module("fastmcp.server.context").attr("_current_context").attr("get")(nb::none());
    if (ctx.is_none())
        return false;
    nb::object server = ctx.attr("_fastmcp")();
    return !server.is(proxy());
}

// get_tools(), get_resources(), ... of a proxy's managers, closed over (the manager's own
// method, a weak reference to the proxy, the failures passed over in this request, the
// remote's silence, the proxies mounted by _mount_proxy, the context variable that marks a
// listing under way for the client class). A server looks for what a request
// names among its mounted servers, newest first, and a listing that fails ends that search:
// one remote that cannot be reached would leave every name of that server unusable, its own
// tools included (those that take the remote off among them). So, for such a search, a
// remote that cannot be listed has nothing by that name, as the server's own listings
// already have it, and its failure is kept: when no other server has the name, the failure
// is what the request ends with (see report_passed_over). A silent remote being passed over
// (silent_remotes.hpp) has nothing, and says nothing, for the server it is mounted on, also
// when that server lists what its mounts offer. Asked directly, the proxy reports the
// failure as it is.
Coro listed_for_lookup(Args a) {
    Pending failed;
    rt::Local<> listing;
    // a lookup for a call (or a read, or a prompt) is not a listing (see looked_up_for_use)
    rt::Local<> marked = nb::none();
    if (!rt::equal(a.capture(5).attr("get")(), rt::str<"use">()))
        marked = a.capture(5).attr("set")(true);
    try {
        rt::Local<> asking = a.capture(0)();
        listing = co_await std::move(asking);
    } catch (...) {
        failed.capture();
    }
    if (!marked.is_none())
        a.capture(5).attr("reset")(marked);
    if (!failed)
        co_return listing;
    if (!matches(failed.exc, PyExc_Exception))
        failed.rethrow();
    nb::object proxy = a.capture(1)();
    bool looked_up = looked_up_by_another_server(a.capture(1));
    bool quiet = silenced(a.capture(3), failed.exc) &&
                 (looked_up || (!proxy.is_none() &&
                                rt::contains(a.capture(4), proxy)));
    if (!looked_up && !quiet)
        failed.rethrow();
    nb::object kept = a.capture(2).attr("get")(nb::none());
    if (!kept.is_none())
        nb::borrow<nb::list>(kept).append(nb::handle(failed.exc));
    if (!looked_up)
        co_return nb::dict();
    nb::object name = proxy.is_none() ? nb::object(nb::none()) : proxy.attr("name");
    if (!quiet) {
        nb::object logger = rt::import_module("logging").attr("getLogger")(
            rt::lookup_global(a.globals(), rt::str<"__name__">()));
        logger.attr("warning")("Mounted server %r could not be reached, passed over: %s", name,
                               nb::handle(failed.exc));
    }
    nb::object error = rt::import_module("fastmcp.exceptions")
                           .attr("NotFoundError")(nb::str("{!r} could not be reached").format(name));
    PyException_SetCause(error.ptr(), Py_NewRef(failed.exc));
    PyErr_SetObject((PyObject *)Py_TYPE(error.ptr()), error.ptr());
    throw nb::python_error();
}

// get_tool / get_resource / get_prompt(*args, **kwargs) of a proxy's managers, closed over
// (the manager's own method, listing): the lookup of what a request will use. An upstream
// session closed to make room is reopened by a listing, which has nothing to lose there,
// but a request that uses what it looks up is told that it lost its upstream state, and
// must not take a new session first (each would close another client's in turn).
Coro looked_up_for_use(Args a) {
    rt::Local<> marked = a.capture(1).attr("set")(rt::str<"use">());
    Pending failed;
    rt::Local<> found;
    try {
        rt::Local<> asking =
            a.capture(0)(*nb::borrow<nb::tuple>(a[0]), **nb::borrow<nb::dict>(a[1]));
        found = co_await std::move(asking);
    } catch (...) {
        failed.capture();
    }
    a.capture(1).attr("reset")(marked);
    if (failed)
        failed.rethrow();
    co_return found;
}

// on_call_tool / on_read_resource / on_get_prompt(self, context, call_next) of the
// middleware that a server gets when a proxy is mounted on it, closed over (the failures
// passed over): a request for a name that no server had, after a mounted remote could not
// be reached, fails as that remote did, rather than as an unknown name.
Coro report_passed_over(Args a) {
    nb::handle var = a.capture(0);
    rt::Local<nb::list> failures;
    rt::Local<> token = var.attr("set")(failures);
    Pending failed;
    rt::Local<> result;
    try {
        rt::Local<> calling = a.get(2)(a.get(1));
        result = co_await std::move(calling);
    } catch (...) {
        failed.capture();
    }
    var.attr("reset")(token);
    if (!failed)
        co_return result;
    nb::object NotFoundError = rt::import_module("fastmcp.exceptions").attr("NotFoundError");
    if (nb::len(failures) == 0 || !matches(failed.exc, NotFoundError.ptr()))
        failed.rethrow();
    nb::object first = failures[0];
    PyErr_SetObject((PyObject *)Py_TYPE(first.ptr()), first.ptr());
    throw nb::python_error();
}

nb::object make_pass_over_class(nb::handle globals, nb::handle passed_over) {
    nb::object Middleware = rt::import_module("fastmcp.server.middleware").attr("Middleware");
    rt::ClassBuilder cls(globals, "PassedOverMounts", {Middleware});
    for (const char *name : {"on_call_tool", "on_read_resource", "on_get_prompt"})
        cls.def_async({name, {P("self"), P("context"), P("call_next")}}, report_passed_over,
                      nb::make_tuple(passed_over));
    return cls.build();
}

// _mount_proxy(server, proxy), closed over (PassedOverMounts, the proxies mounted): mounts a
// proxy of a remote on `server`, which reports the remotes passed over in a search (above)
// from then on.
nb::object mount_proxy(Args &a) {
    nb::handle server = a[0], cls = a.capture(0);
    bool has = false;
    for (nb::handle item : server.attr("middleware"))
        has = has || PyObject_TypeCheck(item.ptr(), (PyTypeObject *)cls.ptr());
    if (!has)
        server.attr("add_middleware")(cls());
    server.attr("mount")(a[1]);
    a.capture(1).attr("add")(a[1]);
    return nb::none();
}

// _close_upstream_sessions(server), closed over (the proxies' session clients by proxy):
// closes every upstream session that `server`, if it is one of these proxies, holds for
// its clients; their next requests open new ones. A server taken off a composition gets
// no further request, and its clients' sessions may last.
nb::object close_upstream_sessions(Args &a) {
    nb::object shared = a.capture(0).attr("get")(a[0], nb::none());
    if (shared.is_none())
        return nb::none();
    nb::dict records = nb::borrow<nb::dict>(shared.attr("_by_session"));
    for (nb::handle session : list_of(records)) {
        nb::list rec = nb::borrow<nb::list>(records.attr("pop")(session));
        if (rt::truthy(rec[REC_HELD]))
            close_in_background(rec);
        else
            rec[REC_ENDED] = true;
    }
    return nb::none();
}

// get_http2http_proxy_mcp(base_url, proxy_name, *args, **kwargs), closed over
// (SessionProxyClient, request_ctx, the failures passed over, ReplyGuard, the pool of held
// upstream sessions, the session clients by proxy, the proxies mounted, listing)
nb::object get_http2http_proxy_mcp(Args &a) {
    // A remote that accepts connections and never answers would otherwise hold every request
    // that reaches it for as long as the HTTP client's read time-out (minutes for SSE).
    nb::object bound = a.g<"_CONNECT_SECONDS">();
    nb::object silence = new_silence(a[0], bound, a.globals());
    nb::object transport = http_transport(a, a[0], bound, silence);
    nb::dict kwargs = nb::borrow<nb::dict>(a[3]); // this call's own **kwargs
    if (!kwargs.contains("init_timeout"))
        kwargs["init_timeout"] = bound;
    nb::object ProxyClient = a.g<"ProxyClient">();
    nb::dict records;
    struct Routed {
        const char *key, *fallback;
    };
    const Routed routed[] = {{"log_handler", "default_log_handler"},
                             {"sampling_handler", "default_sampling_handler"},
                             {"elicitation_handler", "default_elicitation_handler"}};
    for (auto [key, fallback] : routed) {
        nb::object handler =
            kwargs.contains(key) ? nb::object(kwargs[key]) : ProxyClient.attr(fallback);
        if (handler.is_none())
            continue;
        std::string qualname = std::string("get_http2http_proxy_mcp.<locals>.") + key;
        kwargs[key] = rt::make_async_function(
            a.globals(), {key, {rt::VarArgs("args")}, {}, nullptr, qualname.c_str()},
            routed_handler, nb::make_tuple(records, handler, a.capture(1)));
    }
    nb::object upstream = ProxyClient(transport, **kwargs);
    nb::object shared = a.capture(0)(transport, **kwargs);
    shared.attr("_upstream") = upstream;
    shared.attr("_by_session") = records;
    shared.attr("_pool") = a.capture(4);
    shared.attr("_entered") = rt::import_module("contextvars").attr("ContextVar")("entered");
    nb::object factory = rt::make_function(
        a.globals(),
        {"client_factory", {}, {}, nullptr, "get_http2http_proxy_mcp.<locals>.client_factory"},
        client_factory, nb::make_tuple(shared, a.capture(1)));
    shared.attr("_listed") = new_listing_memo();
    nb::object proxy =
        a.g<"FastMCPProxy">()(nb::arg("client_factory") = factory, nb::arg("name") = a[1]);
    struct Listing {
        const char *manager, *method, *qualname;
    };
    const Listing listings[] = {
        {"_tool_manager", "get_tools", "ProxyToolManager.get_tools"},
        {"_resource_manager", "get_resources", "ProxyResourceManager.get_resources"},
        {"_resource_manager", "get_resource_templates",
         "ProxyResourceManager.get_resource_templates"},
        {"_prompt_manager", "get_prompts", "ProxyPromptManager.get_prompts"}};
    nb::object weak = rt::import_module("weakref").attr("ref")(proxy);
    const Listing lookups[] = {{"_tool_manager", "get_tool", "ProxyToolManager.get_tool"},
                               {"_resource_manager", "get_resource",
                                "ProxyResourceManager.get_resource"},
                               {"_prompt_manager", "get_prompt", "ProxyPromptManager.get_prompt"}};
    for (auto [manager, method, qualname] : lookups) {
        nb::object owner = proxy.attr(manager);
        owner.attr(method) = rt::make_async_function(
            a.globals(),
            {method, {rt::VarArgs("args"), rt::VarKwargs("kwargs")}, {}, nullptr, qualname},
            looked_up_for_use, nb::make_tuple(nb::object(owner.attr(method)), a.capture(7)));
    }
    for (auto [manager, method, qualname] : listings) {
        nb::object owner = proxy.attr(manager);
        owner.attr(method) =
            rt::make_async_function(a.globals(), {method, {}, {}, nullptr, qualname},
                                    listed_for_lookup,
                                    nb::make_tuple(nb::object(owner.attr(method)), weak,
                                                   a.capture(2), silence, a.capture(6),
                                                   a.capture(7)));
    }
    a.capture(5)[proxy] = shared;
    rt::lookup_global(a.globals(), nb::str("_keep_sessions"))(proxy);
    return proxy;
}

} // namespace

void body(rt::Module &m) {
    m.from_import("fastmcp", {"FastMCP"});
    m.from_import("fastmcp.server.proxy", {"ProxyClient", "FastMCPProxy"});
    m.import_("sys");
    m.from_import("typing", {"Any", "Dict", "List", "Optional", "Union"});
    m.import_("argparse");
    m.import_("asyncio");

    // Built on the module's namespace (so it reports this module) but not bound in it.
    nb::object request_ctx =
        rt::import_module("mcp.server.lowlevel.server").attr("request_ctx");
    nb::object listing = rt::import_module("contextvars")
                             .attr("ContextVar")("listing", nb::arg("default") = false);
    nb::object client_cls = make_client_class(m.ns(), m.get("ProxyClient"), request_ctx, listing);
    nb::object passed_over =
        rt::import_module("contextvars").attr("ContextVar")("passed_over", nb::arg("default") = nb::none());
    nb::object mounted = rt::import_module("weakref").attr("WeakSet")();

    // How long a proxy waits for its remote to take the connection and answer the MCP
    // handshake, and for how long a remote that did not is then passed over, at first and
    // at most (silent_remotes.hpp); read when a proxy is built and when a pause begins.
    m.set("_CONNECT_SECONDS", nb::int_(10));
    m.set("_BACKOFF_SECONDS", nb::int_(10));
    m.set("_BACKOFF_MAX_SECONDS", nb::int_(120));

    nb::list pool;
    pool.append(rt::import_module("collections").attr("OrderedDict")());
    pool.append(m.ns());
    pool.append(nb::set());
    nb::object proxies = rt::import_module("weakref").attr("WeakKeyDictionary")();

    nb::object str_t = nb::borrow((PyObject *)&PyUnicode_Type);
    m.set("get_http2http_proxy_mcp",
          rt::make_function(m.ns(),
                            {"get_http2http_proxy_mcp",
                             {P("base_url", str_t), P("proxy_name", str_t), rt::VarArgs("args"),
                              rt::VarKwargs("kwargs")}},
                            get_http2http_proxy_mcp,
                            nb::make_tuple(client_cls, request_ctx, passed_over,
                                           make_reply_guard_class(m.ns()), pool, proxies,
                                           mounted, listing)));
    m.set("_mount_proxy",
          rt::make_function(m.ns(), {"_mount_proxy", {P("server"), P("proxy")}}, mount_proxy,
                            nb::make_tuple(make_pass_over_class(m.ns(), passed_over), mounted)));
    m.set("_close_upstream_sessions",
          rt::make_function(m.ns(), {"_close_upstream_sessions", {P("server")}},
                            close_upstream_sessions, nb::make_tuple(proxies)));
    m.set("_keep_sessions", make_keep_sessions(m.ns()));

    // The bounds of what clients can make a proxy hold (see the README); tests lower them.
    m.set("_upstream_sessions_max", nb::none()); // None: a share of the open-file limit
    m.set("_upstream_close_seconds", nb::float_(default_close_seconds));
    set_session_bounds(m);
}

} // namespace velmorix::core::proxy::mcp_proxy_from_url
