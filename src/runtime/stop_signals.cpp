#include "stop_signals.hpp"

#include "coro.hpp"

#include <chrono>

namespace velmorix::rt {

namespace {

// Long enough for every event stream to notice the stop, short enough for a service
// manager's stop timeout (commonly ten seconds) after the lifespan has shut down too.
constexpr double stop_grace_seconds = 5;

// on_stop_signal(signum, frame), closed over [the signals received]
nb::object on_stop_signal(Args &a) {
    nb::borrow<nb::list>(a.capture(0)).append(a[0]);
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw_current();
}

// ---------------------------------------------------------------------------------------
// Draining. The event streams library (sse_starlette) ends every event stream as soon as
// the web server is asked to stop, the streams that carry the replies of requests still
// under way among them: their clients got an empty answer, and their calls' results were
// dropped. So the library's own ending is held back (it has a switch for that) until the
// requests under way have their replies, or the grace is nearly over; then every stream
// left ends as before. Whatever is still unanswered then is the application's to answer.

// How long before the end of the grace the streams left are ended: time for them to end
// (the library looks twice a second) and for their connections to close, so that the web
// server never has to cancel anything.
constexpr double stream_end_margin = 1.5;

// A new list of the items of `h` (nb::list(object) would take any object for a list).
nb::list list_of(nb::handle h) {
    return nb::borrow<nb::list>(steal_or_throw(PySequence_List(h.ptr())));
}

double monotonic() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Whether a request with a body (a call) has its response under way on one of `server`'s
// connections. Event streams a client opened with GET are not waited for: they never end
// by themselves.
[[gnu::noinline]] bool calls_under_way(nb::handle server) {
    nb::object state = server.attr("server_state");
    nb::list connections = list_of(state.attr("connections"));
    for (size_t i = 0; i < connections.size(); ++i) {
        nb::object connection = connections[i];
        if (!PyObject_HasAttrString(connection.ptr(), "cycle"))
            continue;
        nb::object cycle = connection.attr("cycle");
        if (cycle.is_none() || truthy(cycle.attr("response_complete")))
            continue;
        if (equal(cycle.attr("scope").attr("get")("method"), nb::str("POST")))
            return true;
    }
    return false;
}

// drain(server, app_status)
Coro drain(nb::object server, nb::object app_status) {
    nb::object asyncio = import_module("asyncio");
    nb::object config = server.attr("config");
    double grace = nb::cast<double>(nb::float_(config.attr("timeout_graceful_shutdown")));
    double deadline = monotonic() + grace - stream_end_margin;
    co_await asyncio.attr("sleep")(0.1); // the server marks its connections to close
    while (monotonic() < deadline && calls_under_way(server))
        co_await asyncio.attr("sleep")(0.05);
    app_status.attr("should_exit") = true;
    co_return nb::none();
}

// original_handler(server, sig, frame) of the event streams library: the web server's own
// reaction to a stop signal, closed over [that reaction, the library's AppStatus, whether
// a drain runs]. Signal handlers run on the thread of the event loop.
nb::object on_server_exit(Args &a) {
    nb::list state = nb::borrow<nb::list>(a.capture(0));
    nb::tuple args = nb::borrow<nb::tuple>(a[0]);
    state[0](*args, **nb::borrow<nb::dict>(a[1]));
    nb::object app_status = state[1];
    if (truthy(state[2]) || nb::len(args) == 0) { // asked twice: no more waiting
        app_status.attr("should_exit") = true;
        return nb::none();
    }
    state[2] = true;
    nb::object loop;
    try {
        loop = import_module("asyncio").attr("get_running_loop")();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_RuntimeError))
            throw;
        app_status.attr("should_exit") = true;
        return nb::none();
    }
    nb::object server = args[0];
    nb::object draining = wrap_coro(drain(server, app_status), str<"drain">(), str<"drain">());
    loop.attr("call_soon_threadsafe")(loop.attr("create_task"), draining);
    return nb::none();
}

} // namespace

void serve_until_stopped(nb::handle globals,
                         const std::function<void(nb::dict server_settings)> &serve) {
    nb::object signal = import_module("signal");
    nb::list received;
    nb::object handler = make_function(globals, {"on_stop_signal", {P("signum"), P("frame")}},
                                       on_stop_signal, nb::make_tuple(received));
    nb::object stop_signals[] = {signal.attr("SIGINT"), signal.attr("SIGTERM")};
    nb::object previous[2];
    for (int i = 0; i < 2; ++i)
        previous[i] = signal.attr("signal")(stop_signals[i], handler);
    // fastmcp runs uvicorn without any grace, which cancels every open event stream at
    // once and logs each cancellation as an error
    nb::dict settings;
    settings["timeout_graceful_shutdown"] = stop_grace_seconds;
    nb::object app_status = nb::none();
    try {
        app_status = import_module("sse_starlette.sse").attr("AppStatus");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError))
            throw;
    }
    nb::object saved_handler, saved_switch, saved_exit;
    if (!app_status.is_none() && app_status.attr("original_handler").is_none())
        app_status = nb::none(); // not under uvicorn: nothing to hold back
    if (!app_status.is_none()) {
        saved_handler = app_status.attr("original_handler");
        saved_switch = app_status.attr("enable_automatic_graceful_drain");
        saved_exit = app_status.attr("should_exit");
        nb::list state;
        state.append(saved_handler);
        state.append(app_status);
        state.append(nb::bool_(false));
        app_status.attr("original_handler") = make_function(
            globals, {"on_server_exit", {VarArgs("args"), VarKwargs("kwargs")}}, on_server_exit,
            nb::make_tuple(state));
        app_status.attr("enable_automatic_graceful_drain") = false;
    }
    Pending failure;
    try {
        serve(settings);
    } catch (...) {
        failure.capture();
    }
    if (!app_status.is_none()) {
        app_status.attr("original_handler") = saved_handler;
        app_status.attr("enable_automatic_graceful_drain") = saved_switch;
        app_status.attr("should_exit") = saved_exit;
    }
    for (int i = 0; i < 2; ++i) // a handler installed from C reads as None
        signal.attr("signal")(stop_signals[i],
                              previous[i].is_none() ? signal.attr("SIG_DFL") : previous[i]);
    if (failure && (!PyErr_GivenExceptionMatches(failure.exc, PyExc_KeyboardInterrupt) ||
                    nb::len(received) == 0))
        failure.rethrow();
    if (nb::len(received) != 0 && equal(received[0], signal.attr("SIGTERM")))
        signal.attr("raise_signal")(received[0]);
}

} // namespace velmorix::rt
