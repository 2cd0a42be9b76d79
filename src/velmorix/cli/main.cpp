// The `velmorix` command: picks a command module and runs it as a child process.
#include "runtime/function.hpp"
#include "runtime/stop_signals.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <iterator>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/wait.h>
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

[[noreturn]] void raise_os_error() {
    PyErr_SetFromErrno(PyExc_OSError);
    rt::throw_current();
}

// Stop requests that reach the launcher while its command runs. The signal handler only
// counts them and wakes the waiting loop through a pipe; the loop decides what to pass on.
std::atomic<int> wake_fd{-1};
std::atomic<unsigned> interrupts_from_terminal{0};
std::atomic<unsigned> interrupts_sent{0};
std::atomic<pid_t> interrupt_sender{0};
std::atomic<unsigned> terminations{0};

void on_stop_signal(int signum, siginfo_t *info, void *) {
    int saved_errno = errno;
    if (signum == SIGINT) {
        // A terminal's Ctrl-C comes from the kernel, and to the whole foreground group at
        // once. `kill -INT <pid>` comes from a process, to this process alone; but so does,
        // as far as the sender information tells, an interrupt sent to the whole group,
        // which the command then receives itself too: the copy passed on names the sender,
        // so that the command can tell (see rt::pass_on_interrupt).
        if (info->si_code == SI_KERNEL) {
            interrupts_from_terminal++;
        } else {
            interrupt_sender = info->si_pid;
            interrupts_sent++;
        }
    } else if (signum == SIGTERM) {
        terminations++;
    }
    char byte = 0;
    if (int fd = wake_fd.load(); fd >= 0)
        (void)!write(fd, &byte, 1);
    errno = saved_errno;
}

// The handlers above for the time one command runs (SIGCHLD only wakes the loop when the
// command ends); the previous handlers come back when it is destroyed.
class StopSignals {
  public:
    static constexpr int signals[] = {SIGINT, SIGTERM, SIGCHLD};

    StopSignals() {
        if (pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0)
            raise_os_error();
        wake_fd = pipe_[1];
        struct sigaction action {};
        action.sa_sigaction = on_stop_signal;
        action.sa_flags = SA_SIGINFO | SA_RESTART | SA_NOCLDSTOP;
        sigemptyset(&action.sa_mask);
        for (size_t i = 0; i < std::size(signals); ++i) {
            if (sigaction(signals[i], &action, &previous_[i]) != 0) {
                int error = errno;
                restore(i);
                errno = error;
                raise_os_error();
            }
        }
        installed_ = std::size(signals);
    }
    ~StopSignals() { restore(installed_); }
    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;

    // Blocks (without the GIL) until the command `pid` has ended, without reaping it, so
    // that the host's process object still collects its status. Interrupts sent to the
    // launcher, and terminal interrupts that the command did not get itself (it left the
    // launcher's process group), are passed on, and so are termination requests.
    void wait_passing_on(pid_t pid) {
        nb::gil_scoped_release unlocked;
        for (;;) {
            char buffer[64];
            while (read(pipe_[0], buffer, sizeof buffer) > 0) {
            }
            bool typed = interrupts_from_terminal.exchange(0) != 0;
            bool sent = interrupts_sent.exchange(0) != 0;
            if (sent)
                rt::pass_on_interrupt(pid, interrupt_sender.load());
            else if (typed && getpgid(pid) != getpgrp())
                rt::pass_on_interrupt(pid, 0);
            if (terminations.exchange(0) != 0)
                kill(pid, SIGTERM);
            siginfo_t info{};
            int r = waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT);
            if (r != 0 ? errno != EINTR : info.si_pid == pid)
                return;
            pollfd wake{pipe_[0], POLLIN, 0};
            poll(&wake, 1, -1);
        }
    }

  private:
    void restore(size_t count) {
        for (size_t i = 0; i < count; ++i)
            sigaction(signals[i], &previous_[i], nullptr);
        wake_fd = -1;
        for (int fd : pipe_)
            if (fd >= 0)
                close(fd);
        pipe_[0] = pipe_[1] = -1;
        interrupts_from_terminal = interrupts_sent = terminations = 0;
    }

    int pipe_[2] = {-1, -1};
    struct sigaction previous_[std::size(signals)] {};
    size_t installed_ = 0;
};

// Between the fork and the start of its program, the command's process still has the
// launcher's handlers, so a stop request reaching it there would be taken by them and
// lost. The requests stay blocked over that window; the command's process lets them in
// once it has the default handlers back, as the host's own process runner does.
constexpr int stop_requests[] = {SIGINT, SIGTERM};

class StopsHeldOverStart {
  public:
    StopsHeldOverStart() {
        sigset_t stops;
        sigemptyset(&stops);
        for (int signum : stop_requests)
            sigaddset(&stops, signum);
        pthread_sigmask(SIG_BLOCK, &stops, &before_);
    }
    ~StopsHeldOverStart() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
    // The requests the command's process is to let in: those the launcher did not block.
    nb::tuple to_unblock() const {
        nb::list signals;
        for (int signum : stop_requests)
            if (!sigismember(&before_, signum))
                signals.append(signum);
        return nb::tuple(signals);
    }
    StopsHeldOverStart(const StopsHeldOverStart &) = delete;
    StopsHeldOverStart &operator=(const StopsHeldOverStart &) = delete;

  private:
    sigset_t before_;
};

// die_with_launcher(): runs in the command's process before its program starts, so that
// the command ends when the launcher ends however it ends (a launcher killed with
// SIGKILL cannot stop it otherwise); captures (launcher pid, stop requests to unblock)
nb::object die_with_launcher(Args &a) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        raise_os_error();
    // A launcher that died before the line above was never watched: the command is
    // already someone else's child.
    if (getppid() != nb::cast<pid_t>(a.capture(0)))
        std::raise(SIGKILL);
    for (int signum : stop_requests) {
        struct sigaction current {};
        if (sigaction(signum, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
            std::signal(signum, SIG_DFL);
    }
    sigset_t unblock;
    sigemptyset(&unblock);
    for (nb::handle signum : a.capture(1))
        sigaddset(&unblock, nb::cast<int>(signum));
    pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    return nb::none();
}

bool in_main_thread() {
    nb::object threading = rt::import_module("threading");
    return threading.attr("current_thread")().is(threading.attr("main_thread")());
}

// Runs the command and waits for it, passing on the stop requests the launcher receives
// meanwhile, so that stopping the launcher stops the server it started; the launcher
// then ends with the command's status.
nb::object run_child(const Args &a, nb::handle cmd) {
    auto start = [&] {
        StopsHeldOverStart held;
        nb::object die_with_me = rt::make_function(
            a.globals(),
            {"die_with_launcher", {}, {}, nullptr, "cli_main.<locals>.die_with_launcher"},
            die_with_launcher, nb::make_tuple(getpid(), held.to_unblock()));
        return a.g<"subprocess">().attr("Popen")(cmd, "preexec_fn"_a = die_with_me);
    };
    // Signal handlers belong to the main thread; elsewhere the command is only waited for.
    if (!in_main_thread())
        return start().attr("wait")();
    // Installed before the command starts, so no request made meanwhile is lost.
    StopSignals stops;
    nb::object proc = start();
    stops.wait_passing_on(nb::cast<pid_t>(proc.attr("pid")));
    return proc.attr("wait")();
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
    if (!rt::contains(mapping, method_name)) {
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
