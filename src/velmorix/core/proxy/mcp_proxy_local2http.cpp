// get_local2http_proxy_mcp: an MCP server that forwards every request to a local MCP
// script, run as a child process speaking MCP over its standard streams.
#include "runtime/coro.hpp"
#include "runtime/function.hpp"
#include "runtime/klass.hpp"
#include "runtime/module_table.hpp"
#include "velmorix/core/proxy/listing.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <string>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace velmorix::core::proxy::mcp_proxy_local2http {

namespace {

using rt::Args;
using rt::Coro;
using rt::P;
using rt::Pending;

// The child has this long to start and answer the MCP handshake.
constexpr int handshake_seconds = 30;
// Once its input is closed, the child has this long to end by itself, and as long again
// after SIGTERM, before SIGKILL (the MCP library's own stdio client waits the same).
constexpr double exit_grace_seconds = 2;
constexpr Py_ssize_t read_chunk = 1 << 16;

nb::object asyncio() { return rt::import_module("asyncio"); }

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool matches(PyObject *exc, PyObject *cls) { return PyErr_GivenExceptionMatches(exc, cls) != 0; }

template <rt::Lit Name> nb::object awaiting(Coro c) {
    return rt::wrap_coro(std::move(c), rt::str<Name>(), rt::str<Name>());
}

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

// ---------------------------------------------------------------------------------------
// The child process

// preexec_fn of a child, closed over the bridge's pid: the child must not outlive the
// bridge, even one killed with SIGKILL, and the bridge may already be gone by now.
nb::object die_with_parent(Args &a) {
#ifdef __linux__
    long bridge = PyLong_AsLong(a.capture(0).ptr());
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != (pid_t)bridge)
        ::kill(::getpid(), SIGKILL);
#endif
    return nb::none();
}

nb::object command_line(nb::handle transport) {
    nb::list words;
    words.append(nb::str(transport.attr("command")));
    for (nb::handle arg : transport.attr("args"))
        words.append(nb::str(arg));
    return nb::str(" ").attr("join")(words);
}

// Starts `command args...` in a session of its own (the MCP library's stdio client does the
// same), with the library's default environment plus the transport's own variables; the
// result is awaited for the process.
nb::object start_process(nb::handle transport, nb::handle globals) {
    nb::object subprocess = rt::import_module("subprocess");
    nb::object env = rt::import_module("mcp.client.stdio").attr("get_default_environment")();
    nb::object own_env = transport.attr("env");
    if (!own_env.is_none())
        env.attr("update")(own_env);
    nb::list argv;
    argv.append(nb::object(transport.attr("command")));
    for (nb::handle arg : transport.attr("args"))
        argv.append(arg);
    nb::dict options;
    options["stdin"] = nb::object(subprocess.attr("PIPE"));
    options["stdout"] = nb::object(subprocess.attr("PIPE"));
    options["stderr"] = nb::object(rt::import_module("sys").attr("stderr"));
    options["env"] = env;
    options["cwd"] = nb::object(transport.attr("cwd"));
    options["start_new_session"] = true;
#ifdef __linux__
    options["preexec_fn"] =
        rt::make_function(globals, {"die_with_parent", {}}, die_with_parent,
                          nb::make_tuple(nb::int_((long)::getpid())));
#endif
    return asyncio().attr("create_subprocess_exec")(*nb::tuple(argv), **options);
}

// One line of the child's output as the session takes it: the message, or why it is not one.
nb::object parse_line(nb::handle parse, nb::handle wrap, const char *line, size_t size) {
    nb::bytes text(line, size);
    Pending bad;
    try {
        return wrap(parse(text));
    } catch (...) {
        bad.capture();
    }
    if (!matches(bad.exc, PyExc_Exception))
        bad.rethrow();
    return nb::steal(std::exchange(bad.exc, nullptr));
}

// The child's standard output, one JSON-RPC message a line, into the session. When the
// output ends the child is done for: the requests waiting on it fail (the session's read
// stream closes), and so does every later one (the write stream stops taking messages).
// io: (stdout, read stream's send side, write stream's receive side, parse, wrap)
Coro read_messages(nb::object child, nb::object io) {
    rt::Local<nb::tuple> t = nb::borrow<nb::tuple>(io);
    rt::Local<> output = t[0], sink = t[1], outbox = t[2], parse = t[3], wrap = t[4];
    std::string buffer;
    Pending ended;
    try {
        for (;;) {
            rt::Local<> reading = output.attr("read")(read_chunk);
            rt::Local<> chunk = co_await std::move(reading);
            char *data;
            Py_ssize_t size;
            if (PyBytes_AsStringAndSize(chunk.ptr(), &data, &size) < 0)
                rt::throw_current();
            if (size == 0)
                break;
            buffer.append(data, (size_t)size);
            size_t start = 0;
            for (size_t end; (end = buffer.find('\n', start)) != std::string::npos;
                 start = end + 1) {
                rt::Local<> sending =
                    sink.attr("send")(parse_line(parse, wrap, buffer.data() + start, end - start));
                co_await std::move(sending);
            }
            buffer.erase(0, start);
        }
    } catch (...) {
        ended.capture(); // the session went away, or the child's task is being stopped
    }
    child["closed"] = true;
    outbox.attr("close")();
    sink.attr("close")();
    co_return nb::none();
}

// The session's messages to the child's standard input, one a line.
// io: (stdin, write stream's receive side)
Coro write_messages(nb::object child, nb::object io) {
    rt::Local<nb::tuple> t = nb::borrow<nb::tuple>(io);
    rt::Local<> input = t[0], outbox = t[1];
    Pending ended;
    try {
        for (;;) {
            rt::Local<> receiving = outbox.attr("receive")();
            rt::Local<> message = co_await std::move(receiving);
            rt::Local<> draining;
            {
                nb::object json = message.attr("message").attr("model_dump_json")(
                    nb::arg("by_alias") = true, nb::arg("exclude_none") = true);
                Py_ssize_t size;
                const char *text = PyUnicode_AsUTF8AndSize(json.ptr(), &size);
                if (!text)
                    rt::throw_current();
                std::string line(text, (size_t)size);
                line.push_back('\n');
                input.attr("write")(nb::bytes(line.data(), line.size()));
                draining = input.attr("drain")();
            }
            co_await std::move(draining);
        }
    } catch (...) {
        ended.capture(); // end of the session, a broken pipe, or the task being stopped
    }
    child["closed"] = true;
    outbox.attr("close")();
    co_return nb::none();
}

// Ends the child and reaps it: its input closes (a stdio server ends at the end of its
// input), then SIGTERM and SIGKILL go to its process group if it takes too long. Being
// cancelled meanwhile skips to SIGKILL. Never raises.
Coro end_process(nb::object proc) {
    if (proc.is_none())
        co_return nb::none();
    try {
        nb::object input = proc.attr("stdin");
        if (!input.is_none())
            input.attr("close")();
    } catch (...) {
        Pending ignored;
        ignored.capture();
    }
    pid_t pid = (pid_t)nb::cast<long>(proc.attr("pid"));
    const int signals[] = {0, SIGTERM, SIGKILL};
    for (int i = 0; i < 3; ++i) {
        if (!proc.attr("returncode").is_none())
            break;
        if (signals[i])
            ::killpg(pid, signals[i]);
        Pending interrupted;
        try {
            rt::Local<> waiting = proc.attr("wait")();
            if (signals[i] != SIGKILL)
                waiting = asyncio().attr("wait_for")(waiting, exit_grace_seconds);
            co_await std::move(waiting);
        } catch (...) {
            interrupted.capture();
        }
        if (interrupted && !matches(interrupted.exc, PyExc_TimeoutError)) {
            if (signals[i] == SIGKILL)
                break; // the loop is going away; the process is being killed all the same
            i = 1;     // no more grace: SIGKILL next
        }
    }
    co_return nb::none();
}

// Why a child never became usable, as the requests waiting for it see it.
nb::object handshake_error(nb::handle transport, nb::handle child, PyObject *failure) {
    nb::object command = command_line(transport);
    nb::object proc = child["proc"];
    nb::object error;
    if (proc.is_none() && failure && matches(failure, PyExc_OSError))
        return nb::borrow(failure); // could not start the command at all
    if (failure && matches(failure, PyExc_TimeoutError))
        error = nb::str("{!r} did not complete the MCP handshake within {} seconds")
                    .format(command, handshake_seconds);
    else if (failure && matches(failure, asyncio().attr("CancelledError").ptr()))
        error = nb::str("{!r} was stopped before completing the MCP handshake").format(command);
    else if (rt::truthy(child["closed"]) && !proc.is_none())
        error = nb::str("{!r} exited with status {} before completing the MCP handshake")
                    .format(command, nb::object(proc.attr("returncode")));
    else
        error = nb::str("{!r} failed the MCP handshake: {}")
                    .format(command, failure ? nb::handle(failure) : nb::handle(Py_None));
    nb::object exc = nb::handle(PyExc_RuntimeError)(error);
    if (failure)
        PyException_SetCause(exc.ptr(), Py_NewRef(failure));
    return exc;
}

// A child that fails before it is ready is not started again at once: a broken script
// would otherwise cost an interpreter for every request, or burst of requests, that
// reaches the bridge. Until `retry_at` the requests share its error; the pause doubles with
// every start in a row that fails, from _BACKOFF_SECONDS up to _BACKOFF_MAX_SECONDS (module
// settings), and a child that becomes ready ends the count.
void failed_to_start(nb::handle transport, nb::handle child, nb::handle globals) {
    long failures = nb::cast<long>(transport.attr("_failed_starts")) + 1;
    transport.attr("_failed_starts") = nb::int_(failures);
    double first = nb::cast<double>(
        nb::float_(rt::lookup_global(globals, rt::str<"_BACKOFF_SECONDS">())));
    double longest = nb::cast<double>(
        nb::float_(rt::lookup_global(globals, rt::str<"_BACKOFF_MAX_SECONDS">())));
    double pause = std::min(longest, first * std::ldexp(1.0, (int)std::min(failures - 1, 60L)));
    child["retry_at"] = nb::float_(now() + pause);
}

// The child's whole life, as one task: start, handshake, then serve the bridge's session
// until the task is cancelled; at the end, close the session, end the process and reap it.
// `child` is the bridge's record of it: {"task", "ready", "proc", "closed", "retry_at"},
// where `ready` gets the initialized session, or the error that the requests waiting for
// it raise, and `retry_at` says when a child that failed so may be started again.
Coro run_child(nb::object transport, nb::object child, nb::object session_kwargs,
               nb::object globals) {
    rt::Local<> aio = asyncio();
    rt::Local<> session_exit = nb::none();
    rt::Local<nb::list> streams, tasks;
    Pending failure;
    bool ready = false;
    try {
        rt::Local<> starting = start_process(transport, globals);
        rt::Local<> proc = co_await std::move(starting);
        child["proc"] = proc;
        rt::Local<> exit, entering;
        {
            nb::object make_stream =
                rt::import_module("anyio").attr("create_memory_object_stream");
            nb::tuple incoming = rt::unpacked(make_stream(0), 2); // (send, receive)
            nb::tuple outgoing = rt::unpacked(make_stream(0), 2);
            for (nb::handle pair : {nb::handle(incoming), nb::handle(outgoing)})
                for (nb::handle s : rt::iterate(nb::borrow(pair)))
                    streams.append(s);
            nb::object parse =
                rt::import_module("mcp.types").attr("JSONRPCMessage").attr("model_validate_json");
            nb::object wrap = rt::import_module("mcp.shared.message").attr("SessionMessage");
            nb::object output = proc.attr("stdout"), input = proc.attr("stdin");
            tasks.append(aio.attr("ensure_future")(rt::wrap_coro(
                read_messages(child, nb::make_tuple(output, incoming[0], outgoing[1], parse, wrap)),
                rt::str<"read_messages">(), rt::str<"read_messages">())));
            tasks.append(aio.attr("ensure_future")(
                rt::wrap_coro(write_messages(child, nb::make_tuple(input, outgoing[1])),
                              rt::str<"write_messages">(), rt::str<"write_messages">())));
            nb::object ClientSession = rt::import_module("mcp").attr("ClientSession");
            nb::object session = ClientSession(incoming[1], outgoing[0],
                                               **nb::borrow<nb::dict>(session_kwargs));
            entering = rt::async_enter(session, exit);
        }
        rt::Local<> session = co_await std::move(entering);
        session_exit = exit;
        rt::Local<> initializing;
        {
            nb::object initialize = session.attr("initialize")();
            initializing = aio.attr("wait_for")(initialize, handshake_seconds);
        }
        co_await std::move(initializing);
        child["ready"].attr("set_result")(session);
        ready = true;
        transport.attr("_failed_starts") = nb::int_(0);
        rt::Local<> for_ever = aio.attr("get_running_loop")().attr("create_future")();
        co_await std::move(for_ever);
    } catch (...) {
        failure.capture(); // stopped (cancelled), or the start or the handshake failed
    }

    if (!session_exit.is_none()) {
        rt::Local<> leaving;
        try {
            leaving = rt::exit_awaitable(session_exit, nullptr);
            co_await std::move(leaving);
        } catch (...) {
            Pending ignored;
            ignored.capture();
        }
    }
    for (nb::handle s : rt::iterate(streams))
        s.attr("close")();
    rt::Local<> ending = awaiting<"end_process">(end_process(child["proc"]));
    co_await std::move(ending);
    for (nb::handle task : rt::iterate(tasks))
        task.attr("cancel")();
    if (nb::len(tasks)) {
        rt::Local<> gathering;
        try {
            gathering = aio.attr("gather")(*nb::tuple(tasks), nb::arg("return_exceptions") = true);
            co_await std::move(gathering);
        } catch (...) {
            Pending ignored;
            ignored.capture();
        }
    }
    if (!ready) {
        if (!failure || !matches(failure.exc, aio.attr("CancelledError").ptr())) {
            try {
                failed_to_start(transport, child, globals);
            } catch (...) {
                Pending unpaused; // settings that are not numbers: no pause, but an answer
                unpaused.capture();
            }
        }
        nb::object error = handshake_error(transport, child, failure.exc);
        nb::object waiting = child["ready"];
        waiting.attr("set_exception")(error);
        waiting.attr("exception")(); // reported to the requests that wait, never logged
    }
    co_return nb::none();
}

nb::object start_child(nb::handle transport, nb::handle session_kwargs, nb::handle globals) {
    nb::object aio = asyncio();
    nb::dict child;
    child["ready"] = aio.attr("get_running_loop")().attr("create_future")();
    child["proc"] = nb::none();
    child["closed"] = false;
    child["retry_at"] = nb::float_(0.0);
    child["task"] = aio.attr("ensure_future")(
        rt::wrap_coro(run_child(nb::borrow(transport), child, nb::borrow(session_kwargs),
                                nb::borrow(globals)),
                      rt::str<"run_child">(), rt::str<"StdioChildTransport.run_child">()));
    return child;
}

// Still starting, or started and neither ended nor cut off.
bool usable(nb::handle child) {
    nb::object ready = child["ready"];
    if (!rt::truthy(ready.attr("done")()))
        return true;
    if (rt::truthy(ready.attr("cancelled")()) || !ready.attr("exception")().is_none())
        return false;
    if (rt::truthy(child["closed"]))
        return false;
    return nb::object(child["proc"]).attr("returncode").is_none();
}

Coro stop(nb::object child) {
    rt::Local<> shielded;
    {
        nb::object task = child["task"];
        task.attr("cancel")();
        // The task ends the process whatever becomes of whoever is waiting for it here.
        shielded = asyncio().attr("shield")(task);
    }
    co_await std::move(shielded);
    co_return nb::none();
}

void log_restart(nb::handle transport, nb::handle child, nb::handle globals) {
    nb::object proc = child["proc"];
    nb::object why;
    if (proc.is_none())
        why = nb::str("it could not be started");
    else if (!proc.attr("returncode").is_none())
        why = nb::str("process {} exited with status {}")
                  .format(nb::object(proc.attr("pid")), nb::object(proc.attr("returncode")));
    else
        why = nb::str("process {} closed its connection").format(nb::object(proc.attr("pid")));
    nb::object logger = rt::import_module("logging").attr("getLogger")(
        rt::lookup_global(globals, rt::str<"__name__">()));
    logger.attr("warning")("Restarting the bridge's child %r: %s", command_line(transport), why);
}

// ---------------------------------------------------------------------------------------
// The transport that every client of one bridge shares

nb::object transport_init(Args &a) {
    nb::handle self = a[0];
    self.attr("command") = a[1];
    self.attr("args") = a[2];
    self.attr("env") = a[3];
    self.attr("cwd") = a[4];
    self.attr("_child") = nb::none();
    self.attr("_failed_starts") = nb::int_(0);
    return nb::none();
}

// state: (transport, session kwargs, module globals). The session of the running child;
// a child that has ended or cut its connection is replaced first, once for this request,
// unless it failed to start a moment ago. One child starts at a time: the requests that
// arrive meanwhile wait for it.
Coro acquire(nb::object state) {
    rt::Local<> transport = state[0], session_kwargs = state[1], globals = state[2];
    rt::Local<> child = transport.attr("_child");
    if (!child.is_none() && !usable(child) && now() >= nb::cast<double>(child["retry_at"])) {
        transport.attr("_child") = nb::none();
        log_restart(transport, child, globals);
        rt::Local<> stopping = awaiting<"stop">(stop(child));
        co_await std::move(stopping);
    }
    // Another request may have started the new child meanwhile.
    child = nb::object(transport.attr("_child"));
    if (child.is_none()) {
        child = start_child(transport, session_kwargs, globals);
        transport.attr("_child") = child;
    }
    rt::Local<> shielded;
    {
        nb::object ready = child["ready"];
        shielded = asyncio().attr("shield")(ready);
    }
    co_return co_await std::move(shielded);
}

// The child outlives the clients' sessions: it is the bridge's, until the bridge stops.
Coro release(nb::object, nb::object) { co_return nb::bool_(false); }

// connect_session(self, **session_kwargs)
nb::object transport_connect_session(Args &a) {
    return rt::make_async_context_manager(rt::str<"StdioChildTransport.connect_session">(),
                                          nb::make_tuple(a[0], a[1], a.globals()), acquire,
                                          release);
}

// close(self): ends the child, if one runs.
Coro transport_close(Args a) {
    rt::Local<> stopping;
    {
        nb::object child = a[0].attr("_child");
        a[0].attr("_child") = nb::none();
        if (!child.is_none())
            stopping = awaiting<"stop">(stop(child));
    }
    if (stopping.is_valid()) {
        co_await std::move(stopping);
    }
    co_return nb::none();
}

nb::object transport_repr(Args &a) {
    return nb::str("<StdioChildTransport(command={!r}, args={!r})>")
        .format(nb::object(a[0].attr("command")), nb::object(a[0].attr("args")));
}

// The bridge's transport: "python3" on a user's script (fastmcp's PythonStdioTransport
// checks the script and makes the command line), or this very interpreter on a module of
// the package: `sys.executable -P -m <module>`, where -P keeps the working directory off
// the child's path, and PYTHONPATH leads to this extension.
// captures: (script path, child arguments, package module or None, [transport], class)
nb::object make_transport(const Args &a) {
    nb::handle cls = a.capture(4), module = a.capture(2);
    if (module.is_none()) {
        nb::object checked = a.g<"PythonStdioTransport">()(
            nb::arg("script_path") = a.capture(0), nb::arg("args") = a.capture(1),
            nb::arg("python_cmd") = "python3");
        return cls(nb::object(checked.attr("command")), nb::object(checked.attr("args")));
    }
    nb::object os = rt::import_module("os");
    nb::object os_path = rt::import_module("os.path");
    nb::object package_dir =
        os_path.attr("dirname")(os_path.attr("dirname")(rt::module_origin("velmorix")));
    nb::object inherited = os.attr("environ").attr("get")("PYTHONPATH", "");
    nb::object pythonpath = package_dir;
    if (rt::truthy(inherited))
        pythonpath = package_dir + os.attr("pathsep") + inherited;
    nb::dict env;
    env["PYTHONPATH"] = pythonpath;
    nb::list args;
    args.append(nb::str("-P"));
    args.append(nb::str("-m"));
    args.append(module);
    for (nb::handle arg : a.capture(1))
        args.append(arg);
    return cls(nb::object(rt::import_module("sys").attr("executable")), args, env);
}

// client_factory(). fastmcp asks for a client on every request; all of them share the
// bridge's one transport, hence one child process, so that the child's state lasts
// between requests. The transport initializes each child once: a client that did it
// again would reset the child's session under the requests of other clients.
// Each client lists the child at most once per request (listing.hpp): fastmcp looks a name
// up twice before it calls it, and each listing of a composition script lists every server
// mounted on it. Captures: (..., [transport], ..., BridgeClient, its listing memo)
nb::object client_factory(Args &a) {
    nb::list slot = nb::borrow<nb::list>(a.capture(3));
    if (slot[0].is_none())
        slot[0] = make_transport(a);
    nb::object client = a.capture(5)(slot[0], nb::arg("auto_initialize") = false);
    nb::borrow<nb::dict>(client.attr("__dict__"))[rt::str<"_listed">()] = a.capture(6);
    return client;
}

// state: [the server's own _lifespan_manager, [transport], [holders], own __aexit__]
Coro counted_enter(nb::object state) {
    rt::Local<nb::list> st = nb::borrow<nb::list>(state);
    rt::Local<> exit, entering;
    {
        nb::object manager = st[0]();
        entering = rt::async_enter(manager, exit);
    }
    co_await std::move(entering);
    st[3] = exit;
    nb::list holders = nb::borrow<nb::list>(st[2]);
    holders[0] = nb::int_(nb::cast<long>(holders[0]) + 1);
    co_return nb::none();
}

Coro counted_exit(nb::object state, nb::object exc) {
    rt::Local<nb::list> st = nb::borrow<nb::list>(state);
    rt::Local<> exit = st[3];
    st[3] = nb::none();
    rt::Local<> suppressed = nb::bool_(false);
    Pending failed, closing;
    try {
        rt::Local<> leaving = rt::exit_awaitable(exit, exc.is_none() ? nullptr : exc.ptr());
        suppressed = co_await std::move(leaving);
    } catch (...) {
        failed.capture();
    }
    long left;
    {
        nb::list holders = nb::borrow<nb::list>(st[2]);
        left = nb::cast<long>(holders[0]) - 1;
        holders[0] = nb::int_(left);
    }
    rt::Local<> transport = nb::borrow<nb::list>(st[1])[0];
    if (left == 0 && !transport.is_none()) {
        try {
            rt::Local<> closed = transport.attr("close")();
            co_await std::move(closed);
        } catch (...) {
            closing.capture();
        }
    }
    if (closing)
        closing.rethrow();
    if (failed)
        failed.rethrow();
    co_return suppressed;
}

// _lifespan_manager() of a bridge, closed over (the server's own _lifespan_manager,
// [transport], [holders]). fastmcp runs a server's lifespan once however many sessions
// enter it at a time, and ends it when the first of them leaves; the child must live until
// the last one leaves.
nb::object counted_lifespan_manager(Args &a) {
    nb::list state;
    state.append(a.capture(0));
    state.append(a.capture(1));
    state.append(a.capture(2));
    state.append(nb::none());
    return rt::make_async_context_manager(
        rt::str<"get_local2http_proxy_mcp.<locals>._lifespan_manager">(), state, counted_enter,
        counted_exit);
}

// get_local2http_proxy_mcp(script_path, proxy_name, *args, **kwargs), closed over the
// transport class
nb::object get_local2http_proxy_mcp(Args &a) {
    nb::list extra_args;
    for (auto [key, val] : rt::items(nb::borrow(a[3]))) {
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
    for (nb::handle arg : rt::iterate(extra_args))
        script_args.append(arg);

    nb::list transport, holders;
    transport.append(nb::none());
    holders.append(nb::int_(0));
    nb::object factory = rt::make_function(
        a.globals(),
        {"client_factory", {}, {}, nullptr, "get_local2http_proxy_mcp.<locals>.client_factory"},
        client_factory,
        nb::make_tuple(a[0], script_args, package_module_named_by(a[0]), transport,
                       a.capture(0), a.capture(1), new_listing_memo()));
    nb::object proxy =
        a.g<"FastMCPProxy">()(nb::arg("client_factory") = factory, nb::arg("name") = a[1]);
    proxy.attr("_lifespan_manager") = rt::make_function(
        a.globals(),
        {"_lifespan_manager",
         {},
         {},
         nullptr,
         "get_local2http_proxy_mcp.<locals>._lifespan_manager"},
        counted_lifespan_manager,
        nb::make_tuple(nb::object(proxy.attr("_lifespan_manager")), transport, holders));
    return proxy;
}

} // namespace

void body(rt::Module &m) {
    m.from_import("fastmcp", {"FastMCP"});
    m.from_import("fastmcp.client.transports", {"PythonStdioTransport"});
    m.from_import("fastmcp.server.proxy", {"FastMCPProxy", "ProxyClient"});

    // Built on the module's namespace (so it reports this module) but not bound in it.
    nb::object none = nb::none();
    rt::ClassBuilder transport(
        m.ns(), "StdioChildTransport",
        {rt::import_module("fastmcp.client.transports").attr("ClientTransport")});
    transport
        .def({"__init__",
              {P("self"), P("command"), P("args"), rt::Pd("env", none), rt::Pd("cwd", none)}},
             transport_init)
        .def({"connect_session", {P("self"), rt::VarKwargs("session_kwargs")}},
             transport_connect_session)
        .def_async({"close", {P("self")}}, transport_close)
        .def({"__repr__", {P("self")}}, transport_repr);
    nb::object transport_cls = transport.build();
    rt::ClassBuilder bridge_client(m.ns(), "BridgeClient",
                                   {rt::import_module("fastmcp").attr("Client")});
    def_listed_once_per_request(bridge_client);
    nb::object bridge_client_cls = bridge_client.build();

    // The pause before a child that failed to start is started again, at first and at most
    // (failed_to_start).
    m.set("_BACKOFF_SECONDS", nb::int_(1));
    m.set("_BACKOFF_MAX_SECONDS", nb::int_(10));

    nb::object str_t = nb::borrow((PyObject *)&PyUnicode_Type);
    m.set("get_local2http_proxy_mcp",
          rt::make_function(m.ns(),
                            {"get_local2http_proxy_mcp",
                             {P("script_path", str_t), P("proxy_name", str_t), rt::VarArgs("args"),
                              rt::VarKwargs("kwargs")}},
                            get_local2http_proxy_mcp,
                            nb::make_tuple(transport_cls, bridge_client_cls)));
}

} // namespace velmorix::core::proxy::mcp_proxy_local2http
