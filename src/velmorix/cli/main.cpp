// The `velmorix` command: picks a command module and runs it as a child process.
#include "runtime/function.hpp"

#include <csignal>
#include <unistd.h>

namespace velmorix::cli::main {

namespace {

using namespace nb::literals;
using rt::Args;
using rt::P;

void list_commands(const Args &a, nb::handle mapping) {
    nb::object print = a.g<"print">();
    print("Available commands:");
    for (nb::handle key : mapping)
        print(nb::str("  ") + nb::str(key));
}

[[noreturn]] void exit_with(const Args &a, nb::handle status) {
    a.g<"sys">().attr("exit")(status);
    rt::raise(PyExc_SystemError, "sys.exit returned");
}

// True when this process's group is the foreground group of the terminal it runs in:
// an interrupt typed there (Ctrl-C) reaches the command, which shares the group, directly.
bool in_terminal_foreground() {
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (!isatty(fd))
            continue;
        pid_t foreground = tcgetpgrp(fd);
        if (foreground != -1)
            return foreground == getpgrp();
    }
    return false;
}

// forward(signum, frame): passes a stop request on to the running command; captures (proc,)
nb::object forward_signal(Args &a) {
    nb::handle proc = a.capture(0);
    // A second interrupt tells a server to skip its orderly shutdown, so one that the
    // terminal has already delivered to the command is not sent again.
    if (rt::equal(a[0], nb::int_(SIGINT)) && in_terminal_foreground())
        return nb::none();
    if (proc.attr("poll")().is_none())
        proc.attr("send_signal")(a[0]);
    return nb::none();
}

// Runs the command and waits for it. SIGINT and SIGTERM received meanwhile are passed to
// the command, so stopping the launcher stops the server it started; the launcher then
// still waits and ends with the command's status.
nb::object run_child(const Args &a, nb::handle cmd) {
    nb::object signal = a.g<"signal">();
    nb::object proc = a.g<"subprocess">().attr("Popen")(cmd);
    nb::object forward = rt::make_function(
        a.globals(), {"forward", {P("signum"), P("frame")}, {}, nullptr, "cli_main.<locals>.forward"},
        forward_signal, nb::make_tuple(proc));
    nb::list previous;
    for (const char *name : {"SIGINT", "SIGTERM"}) {
        nb::object signum = signal.attr(name);
        try {
            previous.append(nb::make_tuple(signum, signal.attr("signal")(signum, forward)));
        } catch (nb::python_error &e) {
            // not the main thread: signals stay with their current handlers
            if (!e.matches(PyExc_ValueError))
                throw;
        }
    }
    nb::object returncode;
    try {
        returncode = proc.attr("wait")();
    } catch (...) {
        for (nb::handle item : previous)
            signal.attr("signal")(item[0], item[1]);
        throw;
    }
    for (nb::handle item : previous)
        signal.attr("signal")(item[0], item[1]);
    return returncode;
}

// cli_main(route_mapping: Optional[Dict[str, str]] = None) -> None
nb::object cli_main(Args &a) {
    nb::object print = a.g<"print">();
    nb::object sys = a.g<"sys">();
    print("Welcome to Velmorix!");
    nb::object mapping = rt::truthy(a[0]) ? a.get(0) : a.g<"ROUTE_MAPPING">();
    nb::object argv = sys.attr("argv");
    if (nb::len(argv) < 2) {
        print("Usage: velmorix <command> [<args>]");
        list_commands(a, mapping);
        exit_with(a, nb::int_(1));
    }
    argv = argv[nb::slice(nb::int_(1), nb::none(), nb::none())];
    nb::object method_name = argv[0].attr("replace")("_", "-");
    if (PySequence_Contains(mapping.ptr(), method_name.ptr()) != 1) {
        if (PyErr_Occurred())
            rt::throw_current();
        print(nb::str("Unknown command: ") + nb::str(method_name));
        list_commands(a, mapping);
        exit_with(a, nb::int_(1));
    }
    argv = argv[nb::slice(nb::int_(1), nb::none(), nb::none())];
    nb::object module_name = mapping[method_name];
    nb::object spec = a.g<"importlib">().attr("util").attr("find_spec")(module_name);
    nb::object file_path = spec.attr("origin");
    nb::object python_cmd = sys.attr("executable");

    // The package's own commands run by module name, with the script directory left off
    // sys.path: no file needs to exist at their origin, and nothing in the working
    // directory can stand in for the package. runpy still sets argv[0] to the origin.
    nb::list cmd;
    cmd.append(python_cmd);
    nb::str name = nb::str(module_name);
    if (rt::truthy(name.attr("startswith")("velmorix."))) {
        cmd.append("-P");
        cmd.append("-m");
        cmd.append(module_name);
    } else {
        cmd.append(file_path);
    }
    cmd.attr("extend")(argv);
    // the greeting must come before anything the command writes
    sys.attr("stdout").attr("flush")();
    nb::object returncode = run_child(a, cmd);
    if (!rt::equal(returncode, nb::int_(0)))
        exit_with(a, returncode);
    return nb::none();
}

} // namespace

void body(rt::Module &m) {
    m.import_("sys");
    m.import_("signal");
    m.import_("subprocess");
    m.import_("importlib.util");
    m.from_import("typing", {"Dict", "Optional"});

    nb::object str_t = nb::borrow((PyObject *)&PyUnicode_Type);
    nb::object mapping_t = m.get("Dict")[nb::make_tuple(str_t, str_t)];
    nb::dict annotations;
    annotations["ROUTE_MAPPING"] = mapping_t;
    m.set("__annotations__", annotations);
    nb::dict routes;
    routes["serve"] = "velmorix.cli.proxy_mcp_composition_serve";
    routes["openapi2mcp"] = "velmorix.cli.proxy_openapi2mcp_serve";
    routes["splitserve"] = "velmorix.cli.fastapi_mcp_composition_serve";
    routes["mcp2mcp"] = "velmorix.cli.mcp_proxy_from_url_serve";
    routes["toolmanager"] = "velmorix.cli.fastapi_mcp_toolmanage_serve";
    routes["run"] = "velmorix.cli.split_define_mcp_serve";
    m.set("ROUTE_MAPPING", routes);

    m.set("cli_main",
          rt::make_function(m.ns(),
                            {"cli_main",
                             {P("route_mapping", m.get("Optional")[mapping_t], nb::none())},
                             nb::none()},
                            cli_main));
}

} // namespace velmorix::cli::main
