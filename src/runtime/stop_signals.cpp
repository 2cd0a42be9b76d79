#include "stop_signals.hpp"

#include "coro.hpp"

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
    Pending failure;
    try {
        serve(settings);
    } catch (...) {
        failure.capture();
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
