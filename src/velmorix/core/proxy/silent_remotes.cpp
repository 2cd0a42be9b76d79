// Pauses of remotes that do not answer (silent_remotes.hpp).
#include "velmorix/core/proxy/silent_remotes.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace velmorix::core::proxy {

namespace {

// silence: [time-outs in a row, end of the pause, the attempt trying the remote again or
// None, url, connection bound, module namespace]
constexpr size_t SIL_STREAK = 0, SIL_UNTIL = 1, SIL_PROBE = 2, SIL_URL = 3, SIL_BOUND = 4,
                 SIL_GLOBALS = 5;
// attempt: [the streak when it began, its session or None, when it began]. An attempt that
// began before the latest time-out was counted must not count again, nor end the pause.
constexpr size_t ATT_STREAK = 0, ATT_SESSION = 1, ATT_BEGAN = 2;

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double seconds(nb::handle value) {
    double d = PyFloat_AsDouble(value.ptr());
    if (d == -1.0 && PyErr_Occurred())
        rt::throw_current();
    return d;
}

double setting(const nb::list &s, nb::handle name) {
    return seconds(rt::lookup_global(s[SIL_GLOBALS], name));
}

nb::object shown(double s) { return nb::str("{:g}").format(nb::float_(s)); }

long streak(const nb::list &s) { return nb::cast<long>(s[SIL_STREAK]); }

// The remote answered the MCP handshake of this attempt.
bool answered(nb::handle attempt) {
    nb::object session = nb::borrow<nb::list>(attempt)[ATT_SESSION];
    return !session.is_none() && !session.attr("get_server_capabilities")().is_none();
}

// `exc` or what caused it (fastmcp reports a handshake that timed out as a RuntimeError
// raised from the TimeoutError) is a time-out.
bool timed_out(PyObject *exc) {
    nb::object current = nb::borrow(exc);
    for (int depth = 0; depth < 16 && current.is_valid() && !current.is_none(); ++depth) {
        if (!PyExceptionInstance_Check(current.ptr()))
            return false;
        if (PyErr_GivenExceptionMatches(current.ptr(), PyExc_TimeoutError))
            return true;
        PyObject *next = PyException_GetCause(current.ptr());
        if (!next)
            next = PyException_GetContext(current.ptr());
        current = next ? nb::steal(next) : nb::object();
    }
    return false;
}

[[noreturn]] void raise_passed_over(const nb::list &s, nb::object why) {
    nb::object message = nb::str("{!r} did not answer within {} seconds; passed over {}")
                             .format(s[SIL_URL], shown(seconds(s[SIL_BOUND])), why);
    PyErr_SetObject(PyExc_TimeoutError, message.ptr());
    throw nb::python_error();
}

void pause(nb::list &s) {
    long n = streak(s) + 1;
    double first = setting(s, rt::str<"_BACKOFF_SECONDS">());
    double longest = setting(s, rt::str<"_BACKOFF_MAX_SECONDS">());
    double length = std::min(longest, first * std::ldexp(1.0, (int)std::min(n - 1, 60L)));
    s[SIL_STREAK] = nb::int_(n);
    s[SIL_UNTIL] = nb::float_(now() + length);
    nb::object logger = rt::import_module("logging").attr("getLogger")(
        rt::lookup_global(s[SIL_GLOBALS], rt::str<"__name__">()));
    logger.attr("warning")("%r did not answer within %s seconds; passed over for %s seconds",
                           s[SIL_URL], shown(seconds(s[SIL_BOUND])), shown(length));
}

} // namespace

nb::object new_silence(nb::handle url, nb::handle bound, nb::handle globals) {
    nb::list s;
    s.append(nb::int_(0));
    s.append(nb::float_(0.0));
    s.append(nb::none());
    s.append(url);
    s.append(bound);
    s.append(globals);
    return s;
}

nb::object begin_attempt(nb::handle silence) {
    nb::list s = nb::borrow<nb::list>(silence);
    nb::list attempt;
    bool probe = false;
    if (streak(s) > 0) {
        nb::object trying = s[SIL_PROBE];
        // An attempt that lasts far beyond its bound was lost on its way (its task was
        // dropped): it must not keep the remote passed over for ever.
        bool lost = !trying.is_none() &&
                    now() - seconds(nb::borrow<nb::list>(trying)[ATT_BEGAN]) >
                        2 * seconds(s[SIL_BOUND]);
        if (!trying.is_none() && answered(trying)) {
            s[SIL_STREAK] = nb::int_(0);
            s[SIL_PROBE] = nb::none();
        } else if (!trying.is_none() && !lost) {
            raise_passed_over(s, nb::str("while it is tried again"));
        } else {
            double left = seconds(s[SIL_UNTIL]) - now();
            if (left > 0)
                raise_passed_over(s, nb::str("for {:.1f} more seconds").format(left));
            probe = true;
        }
    }
    attempt.append(s[SIL_STREAK]);
    attempt.append(nb::none());
    attempt.append(nb::float_(now()));
    if (probe)
        s[SIL_PROBE] = attempt;
    return attempt;
}

void attempt_connected(nb::handle attempt, nb::handle session) {
    nb::borrow<nb::list>(attempt)[ATT_SESSION] = session;
}

void end_attempt(nb::handle silence, nb::handle attempt, PyObject *exc) {
    nb::list s = nb::borrow<nb::list>(silence);
    if (s[SIL_PROBE].is(attempt))
        s[SIL_PROBE] = nb::none();
    bool current = rt::equal(nb::borrow<nb::list>(attempt)[ATT_STREAK], s[SIL_STREAK]);
    bool heard = answered(attempt);
    if (!heard && exc && timed_out(exc)) {
        if (current)
            pause(s);
    } else if (current && (heard || (exc && PyErr_GivenExceptionMatches(exc, PyExc_Exception)))) {
        // It answers, or refuses outright: no reason to pass it over. (An attempt stopped
        // from outside, cancelled, tells nothing.)
        s[SIL_STREAK] = nb::int_(0);
    }
}

bool silenced(nb::handle silence, PyObject *exc) {
    return streak(nb::borrow<nb::list>(silence)) > 0 && timed_out(exc);
}

} // namespace velmorix::core::proxy
