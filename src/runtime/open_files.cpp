#include "open_files.hpp"

#include "klass.hpp"

#include <algorithm>
#include <chrono>
#include <sys/resource.h>

namespace velmorix::rt {

namespace {

// Beyond this many, a limit reads as this many: the shares are ceilings, not allocations,
// and a process never comes near them.
constexpr long most_files = 1L << 20;

// How often, at most, a listening socket out of descriptors is reported, and so are the
// connections refused past the share.
constexpr double accept_report_seconds = 60;
constexpr double refusal_report_seconds = 60;

constexpr const char *accept_failure = "socket.accept() out of system resource";
constexpr const char *handler_qualname = "quiet_accept_failures.<locals>.handler";

long soft_limit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1024;
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > (rlim_t)most_files)
        return most_files;
    return (long)limit.rlim_cur;
}

long spare_files() {
    long files = soft_limit();
    return files - std::min(64L, files / 4);
}

double monotonic() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// handler(loop, context), closed over [the loop's handler before it (or None), when a
// failure to accept was last reported, how many were held back since]
nb::object quiet_handler(Args &a) {
    nb::list state = nb::borrow<nb::list>(a.capture(0));
    nb::handle loop = a[0];
    nb::object context = a.get(1);
    nb::object message = nb::none();
    if (PyDict_Check(context.ptr())) {
        PyObject *found = PyDict_GetItemWithError(context.ptr(), str<"message">().ptr());
        if (!found && PyErr_Occurred())
            throw_current();
        if (found)
            message = nb::borrow(found);
    }
    if (equal(message, nb::str(accept_failure))) {
        double now = monotonic();
        double last = nb::cast<double>(nb::float_(state[1]));
        if (now - last < accept_report_seconds) {
            state[2] = nb::int_(nb::cast<long>(nb::int_(state[2])) + 1);
            return nb::none();
        }
        long held = nb::cast<long>(nb::int_(state[2]));
        state[1] = nb::float_(now);
        state[2] = nb::int_(0);
        context = nb::dict(nb::borrow<nb::dict>(context));
        context["message"] =
            held ? nb::str("{} ({} more since the last report; reported at most once a minute)")
                       .format(accept_failure, held)
                 : nb::str("{} (reported at most once a minute)").format(accept_failure);
    }
    if (state[0].is_none())
        return loop.attr("default_exception_handler")(context);
    return state[0](loop, context);
}

// How long a refused connection may take to send its request, which is answered 503,
// before it is closed: one that sends nothing holds no descriptor beyond it.
constexpr double refused_idle_seconds = 1;

// connection_made(self, transport), closed over (the most connections served at once)
nb::object bounded_connection_made(Args &a) {
    nb::handle self = a[0], transport = a[1];
    nb::object made = super_of(a).attr("connection_made");
    made(transport);
    nb::object connections = self.attr("connections");
    Py_ssize_t open = PyObject_Size(connections.ptr());
    if (open < 0)
        throw_current();
    Py_ssize_t most = nb::cast<Py_ssize_t>(nb::int_(a.capture(0)));
    if (open <= most)
        return nb::none();
    // Its request is read and answered 503, with the connection closed after it, as uvicorn
    // answers past its own bound: closing at once, with the request unread, would reset the
    // connection and the client would see no answer at all.
    nb::object refusal =
        import_module("uvicorn.protocols.http.flow_control").attr("service_unavailable");
    self.attr("app") = refusal;
    nb::object loop = self.attr("loop");
    nb::object call_later = loop.attr("call_later");
    nb::object close = transport.attr("close");
    call_later(nb::float_(refused_idle_seconds), close);
    // said at most once a minute, with how many were refused in between
    static double last_report = -refusal_report_seconds;
    static long held_back = 0;
    double now = monotonic();
    if (now - last_report < refusal_report_seconds) {
        ++held_back;
        return nb::none();
    }
    last_report = now;
    nb::object text = nb::str("Refused a connection with 503: {} are open, the most this server "
                              "serves at once (a share of its open-file limit); {} more refused "
                              "since the last report (reported at most once a minute)")
                          .format(nb::int_(most), nb::int_(held_back));
    held_back = 0;
    nb::object logger = import_module("logging").attr("getLogger")("uvicorn.error");
    nb::object warn = logger.attr("warning");
    warn(text);
    return nb::none();
}

} // namespace

nb::object bounded_http_protocol(nb::handle globals) {
    nb::object chosen = import_module("uvicorn.protocols.http.auto").attr("AutoHTTPProtocol");
    return ClassBuilder(globals, "BoundedHTTPProtocol", {chosen})
        .def({"connection_made", {P("self"), P("transport")}}, bounded_connection_made,
             nb::make_tuple(nb::int_(connection_share())))
        .build();
}

void raise_open_file_limit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max)
        return;
    rlim_t wanted = limit.rlim_max;
    if (wanted == RLIM_INFINITY || wanted > (rlim_t)most_files)
        wanted = most_files; // also what the kernel takes when it refuses infinity
    if (wanted <= limit.rlim_cur)
        return;
    limit.rlim_cur = wanted;
    ::setrlimit(RLIMIT_NOFILE, &limit); // refused: the limit stays as it was
}

long connection_share() { return std::max(spare_files() / 2, 8L); }

long upstream_session_share() { return std::max(spare_files() / 4, 4L); }

void quiet_accept_failures(nb::handle globals) {
    nb::object loop = import_module("asyncio").attr("get_running_loop")();
    nb::object current = loop.attr("get_exception_handler")();
    nb::object qualname =
        current.is_none() ? nb::none() : getattr_or(current, "__qualname__", nb::none());
    if (!qualname.is_none() && equal(qualname, nb::str(handler_qualname)))
        return;
    nb::list state;
    state.append(current);
    state.append(nb::float_(-accept_report_seconds));
    state.append(nb::int_(0));
    loop.attr("set_exception_handler")(
        make_function(globals,
                      {"handler", {P("loop"), P("context")}, {}, nullptr, handler_qualname},
                      quiet_handler, nb::make_tuple(state)));
}

} // namespace velmorix::rt
