#include "stop_signals.hpp"

#include "coro.hpp"
#include "open_files.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>
#include <unistd.h>

namespace velmorix::rt {

namespace {

// Long enough for every event stream to notice the stop, short enough for a service
// manager's stop timeout (commonly ten seconds) after the lifespan has shut down too.
// A test puts a shorter one in the serving module's namespace before its body runs
// (`_stop_grace_seconds`), so that it need not wait out the real one.
constexpr double stop_grace_seconds = 5;

// When the grace of the stop under way ends (monotonic seconds); infinity while serving.
// One server at a time runs in a process (serve_until_stopped blocks until it has ended).
double grace_end = std::numeric_limits<double>::infinity();

// uvicorn's setting for a callback that it calls at its first tick and then every half
// minute, while its own handlers of the stop signals are in place
constexpr const char *callback_setting = "callback_notify";

// The value an interrupt passed on by the launcher is queued with: a tag in the top byte,
// the sender's pid (below 2^22 on Linux) in the rest.
constexpr int passed_on_tag = 0x56 << 24;
constexpr int sender_mask = (1 << 24) - 1;

// on_stop_signal(signum, frame), closed over [the signals received]
nb::object on_stop_signal(Args &a) {
    nb::borrow<nb::list>(a.capture(0)).append(a[0]);
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw_current();
}

// The interrupt filter: it stands in front of the interpreter's own handler of SIGINT
// and drops an interrupt that is a copy of one already let through: the launcher's copy
// of an interrupt that reached this process directly too, or the other way round. Each
// side keeps the senders of the interrupts it let through and that no copy has matched
// yet; anything else (a second Ctrl-C, a second request of a service manager) goes on,
// so the server's own answer to a repeated interrupt stays as it is.
class InterruptFilter {
  public:
    // Called from the handler, with SIGINT blocked on this thread.
    bool let_through(const siginfo_t *info) {
        int sender = info->si_code > 0 ? 0 : info->si_pid; // > 0: sent by the kernel
        bool passed_on = false;
        if (info->si_code == SI_QUEUE && info->si_pid == getppid() &&
            (info->si_value.sival_int & ~sender_mask) == passed_on_tag) {
            passed_on = true;
            sender = info->si_value.sival_int & sender_mask;
        }
        // Another thread may take the next interrupt meanwhile; the section is short.
        while (busy_.test_and_set(std::memory_order_acquire)) {
        }
        bool copy = take(passed_on ? received_ : passed_on_, sender);
        if (!copy)
            put(passed_on ? passed_on_ : received_, sender);
        busy_.clear(std::memory_order_release);
        return !copy;
    }

    // Puts the filter in front of the interpreter's handler of SIGINT, unless it is there
    // already or SIGINT has no handler of the interpreter's (default or ignored).
    void install() {
        struct sigaction current {};
        if (sigaction(SIGINT, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) ||
            current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN)
            return;
        next_.store(current.sa_handler);
        struct sigaction filter = current;
        filter.sa_sigaction = on_interrupt;
        filter.sa_flags = (current.sa_flags | SA_SIGINFO) & ~SA_RESETHAND;
        sigaddset(&filter.sa_mask, SIGINT);
        sigaction(SIGINT, &filter, nullptr);
    }

  private:
    static constexpr size_t slots = 8;

    static bool take(int (&senders)[slots], int sender) {
        for (int &slot : senders)
            if (slot == sender + 1) {
                slot = 0;
                return true;
            }
        return false;
    }
    static void put(int (&senders)[slots], int sender) {
        for (int &slot : senders)
            if (slot == 0) {
                slot = sender + 1;
                return;
            }
    }

    static void on_interrupt(int signum, siginfo_t *info, void *);

    std::atomic_flag busy_;
    int received_[slots] = {};
    int passed_on_[slots] = {};
    std::atomic<void (*)(int)> next_{nullptr};
};

InterruptFilter interrupt_filter;

void InterruptFilter::on_interrupt(int signum, siginfo_t *info, void *) {
    int saved_errno = errno;
    auto next = interrupt_filter.next_.load();
    if (interrupt_filter.let_through(info) && next != nullptr)
        next(signum);
    errno = saved_errno;
}

// The server calls this once it serves, and again every so often: its own handlers of
// the stop signals replaced the filter when it took them over.
Coro keep_interrupt_filter(Args a) {
    interrupt_filter.install();
    quiet_accept_failures(a.globals());
    co_return nb::none();
}

// serve_app(scope, receive, send), closed over [the application]: the application's own
// awaitable, so that a request costs one call more and nothing else
nb::object serve_app(Args &a) {
    if (PyDict_Check(a[0].ptr())) {
        PyObject *type = PyDict_GetItemWithError(a[0].ptr(), str<"type">().ptr());
        if (type == nullptr && PyErr_Occurred())
            throw_current();
        if (type != nullptr && equal(type, str<"lifespan">())) {
            interrupt_filter.install();
            quiet_accept_failures(a.globals());
        }
    }
    return a.capture(0)(a[0], a[1], a[2]);
}

// ---------------------------------------------------------------------------------------
// Draining. Asked to stop, the web server stops taking connections and closes the idle
// ones at once, and the event streams library (sse_starlette) ends every event stream, the
// streams that carry the replies of requests still under way among them. A call's client
// then got an empty answer; and one that got its result still could not use it, since
// the MCP client libraries ask for the list of tools right after a call's result (to check
// it) and no server was there to answer. So the stop is held back, the server serving as
// before, until the requests under way have their replies and a moment has passed without
// any (the follow-up requests of those replies among them), or the grace is nearly over;
// then the stop goes on as the web server would have done it, its event streams ending
// and whatever is still unanswered answered by the application.

// How long before the end of the grace the stop goes on at the latest: time for the event
// streams to end (the library looks twice a second) and for their connections to close,
// so that the web server never has to cancel anything.
constexpr double stream_end_margin = 1.5;

// How long no request may have been under way before the stop goes on: more than a
// client takes to follow a reply with its next request.
constexpr double quiet_before_stop = 0.25;

// The state of one server's stop: [the web server's reaction to a stop signal, the
// library's AppStatus, whether asked to stop, the held-back call of that reaction
// (args, kwargs) or None, the end of the grace (monotonic seconds) or None]
constexpr size_t S_REACT = 0, S_APP_STATUS = 1, S_ASKED = 2, S_HELD = 3, S_END = 4;

// A new list of the items of `h` (nb::list(object) would take any object for a list).
nb::list list_of(nb::handle h) {
    return nb::borrow<nb::list>(steal_or_throw(PySequence_List(h.ptr())));
}

double monotonic() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Whether a request with a body (a call) has arrived in full on one of `server`'s
// connections and its response is still under way. Event streams a client opened with
// GET are not waited for: they never end by themselves; nor is a request whose body is
// still coming: it is the client's to finish.
[[gnu::noinline]] bool calls_under_way(nb::handle server) {
    nb::object state = server.attr("server_state");
    nb::list connections = list_of(state.attr("connections"));
    for (size_t i = 0; i < connections.size(); ++i) {
        nb::object connection = connections[i];
        if (!rt::hasattr(connection, "cycle"))
            continue;
        nb::object cycle = connection.attr("cycle");
        if (cycle.is_none() || truthy(cycle.attr("response_complete")) ||
            truthy(cycle.attr("more_body")))
            continue;
        nb::object scope = cycle.attr("scope");
        if (equal(scope.attr("get")("method"), nb::str("POST")))
            return true;
    }
    return false;
}

// Lets the held-back stop go on, once: the event streams end, and the web server gets what
// is left of the grace to close its connections.
void release_stop(const nb::list &state) {
    nb::object held = state[S_HELD];
    if (held.is_none())
        return;
    state[S_HELD] = nb::none();
    nb::object app_status = state[S_APP_STATUS];
    app_status.attr("should_exit") = true;
    nb::tuple call = nb::borrow<nb::tuple>(held);
    nb::tuple args = nb::borrow<nb::tuple>(call[0]);
    nb::dict kwargs = nb::borrow<nb::dict>(call[1]);
    nb::object react = state[S_REACT];
    react(*args, **kwargs);
    // read once the server's main loop next looks at its exit flag
    nb::object end = state[S_END];
    if (!end.is_none() && nb::len(args) != 0) {
        double left = nb::cast<double>(end) - monotonic();
        nb::object server = args[0];
        server.attr("config").attr("timeout_graceful_shutdown") =
            std::max(left, stream_end_margin);
    }
}

// drain(server, state): serves on while requests are under way, then lets the stop go on
// whatever happened meanwhile
Coro drain(nb::object server, nb::object state_object) {
    Local<nb::list> state = nb::borrow<nb::list>(state_object);
    Pending failure;
    try {
        Local<> asyncio = import_module("asyncio");
        double deadline, quiet_since;
        {
            nb::object config = server.attr("config");
            double grace =
                nb::cast<double>(nb::float_(config.attr("timeout_graceful_shutdown")));
            double started = monotonic();
            state[S_END] = nb::float_(started + grace);
            grace_end = started + grace;
            deadline = started + grace - stream_end_margin;
            quiet_since = started;
        }
        while (monotonic() < deadline) {
            if (calls_under_way(server))
                quiet_since = monotonic();
            else if (monotonic() - quiet_since >= quiet_before_stop)
                break;
            Local<> pause = asyncio.attr("sleep")(0.05);
            co_await std::move(pause);
        }
    } catch (...) {
        failure.capture();
    }
    release_stop(state);
    if (failure)
        failure.rethrow();
    co_return nb::none();
}

// original_handler(server, sig, frame) of the event streams library: the web server's own
// reaction to a stop signal, closed over [the state of the stop]. Signal handlers run on
// the thread of the event loop.
nb::object on_server_exit(Args &a) {
    nb::list state = nb::borrow<nb::list>(a.capture(0));
    nb::tuple args = nb::borrow<nb::tuple>(a[0]);
    nb::dict kwargs = nb::borrow<nb::dict>(a[1]);
    nb::object react = state[S_REACT];
    if (truthy(state[S_ASKED])) { // asked twice: no more waiting
        release_stop(state);
        react(*args, **kwargs); // as the server takes a second request (an interrupt forces)
        return nb::none();
    }
    state[S_ASKED] = true;
    state[S_HELD] = nb::make_tuple(args, kwargs);
    if (nb::len(args) == 0) {
        release_stop(state);
        return nb::none();
    }
    bool draining = false;
    Pending failure;
    try {
        nb::object loop = import_module("asyncio").attr("get_running_loop")();
        nb::object server = args[0];
        nb::object coro = wrap_coro(drain(server, state), str<"drain">(), str<"drain">());
        nb::object create_task = loop.attr("create_task");
        loop.attr("call_soon_threadsafe")(create_task, coro);
        draining = true;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_RuntimeError)) // RuntimeError: no loop to drain on
            failure.capture();
    } catch (...) {
        failure.capture();
    }
    if (!draining) // the stop goes on at once, as the server would have done it
        release_stop(state);
    if (failure)
        failure.rethrow();
    return nb::none();
}

} // namespace

double stop_time_left() {
    return grace_end - monotonic();
}

int pass_on_interrupt(pid_t pid, pid_t sender) {
    union sigval value {};
    value.sival_int = passed_on_tag | (static_cast<int>(sender) & sender_mask);
    return sigqueue(pid, SIGINT, value);
}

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
    interrupt_filter.install();
    // fastmcp runs uvicorn without any grace, which cancels every open event stream at
    // once and logs each cancellation as an error
    nb::dict settings;
    nb::object grace = nb::float_(stop_grace_seconds);
    if (PyObject *given = PyDict_GetItemWithError(globals.ptr(), str<"_stop_grace_seconds">().ptr()))
        grace = nb::float_(nb::borrow(given));
    else if (PyErr_Occurred())
        throw_current();
    settings["timeout_graceful_shutdown"] = grace;
    grace_end = std::numeric_limits<double>::infinity();
    // Past its share of the open files, a new connection is answered 503 at once, rather
    // than the process running out of descriptors for the connections it already serves
    // (and for those to its remotes).
    raise_open_file_limit();
    settings["http"] = bounded_http_protocol(globals);
    // uvicorn calls this at its first tick, once it has installed its signal handlers
    settings[callback_setting] =
        make_async_function(globals, {"keep_interrupt_filter", {}}, keep_interrupt_filter);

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
        state.append(nb::none());
        state.append(nb::none());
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

void run_uvicorn(nb::handle globals, nb::handle uvicorn_run, nb::handle app, nb::dict keywords,
                 nb::dict server_settings) {
    nb::dict all;
    for (auto [name, value] : items(keywords))
        all[name] = value;
    for (auto [name, value] : items(server_settings))
        if (!equal(name, nb::str(callback_setting)))
            all[name] = value;
    // a plain function that returns an awaitable: uvicorn takes it for an ASGI 3
    // application only when told so
    all["interface"] = "asgi3";
    nb::object served =
        make_function(globals, {"serve_app", {P("scope"), P("receive"), P("send")}}, serve_app,
                      nb::make_tuple(nb::borrow(app)));
    uvicorn_run(served, **all);
}

} // namespace velmorix::rt
