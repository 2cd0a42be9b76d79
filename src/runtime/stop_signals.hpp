// A command's server, run until the process is asked to stop.
#pragma once

#include "function.hpp"

#include <csignal>
#include <functional>
#include <sys/types.h>

namespace velmorix::rt {

// Runs `serve` the way a program's main code runs until a stop signal: SIGINT and SIGTERM
// raise KeyboardInterrupt, so that the unwinding still runs every cleanup that is pending
// (a server that handles the signals itself for a graceful shutdown raises them again once
// it is done, which lands here too, or in a `uvicorn.run` that swallows it). After SIGTERM
// the signal is raised once more with the handler it had before, so that the process ends
// as the signal asks; after SIGINT this returns normally, as uvicorn's own `run` does.
// `globals` is the namespace of the module that serves.
//
// `serve` is given the uvicorn settings its server must run with, to be passed to
// `uvicorn.run` as keyword arguments or to a FastMCP server's `run` as its `uvicorn_config`:
// asked to stop, the server gives the calls under way a few seconds (the grace) to be
// answered before it cancels what is left. It serves on as before until those calls have
// their replies and their clients' follow-up requests are answered too, or the grace is
// nearly over; then it stops taking connections, and event streams end by themselves
// within about half a second (they watch the server's exit flag), so a stop stays quiet
// while clients are connected, and a client that holds a request open cannot keep the
// process alive. The process's soft limit of open files is raised to its hard limit, and
// the server answers 503 to a new connection that comes while it has its share of that
// limit in connections already, serving on those it has (open_files.hpp); running out of
// descriptors is reported at most once a minute.
//
// While the server runs, an interrupt that the launcher passes on (see
// `pass_on_interrupt`) and one that the process received itself from the same sender
// count as one: a process group signalled as a whole, or a service manager that signals
// each process, reaches both the launcher and its command, and a second interrupt would
// make the server skip its orderly shutdown. The settings carry a callback that uvicorn
// calls once its own handlers of the stop signals are in place, which puts the check back
// in front of them.
void serve_until_stopped(nb::handle globals,
                         const std::function<void(nb::dict server_settings)> &serve);

// Seconds left of the grace of the stop under way (negative once it is over); infinity
// while no stop is under way. What the server still has to close at shutdown (upstream
// sessions whose remotes may never answer) gets no longer than that.
double stop_time_left();

// Inside `serve`: `uvicorn_run(app, **keywords, **server_settings)`, for an ASGI 3 `app`.
// uvicorn.run takes no callback setting, so `app` is served through a wrapper that does the
// callback's work as the application starts, also after uvicorn took over the stop signals.
void run_uvicorn(nb::handle globals, nb::handle uvicorn_run, nb::handle app, nb::dict keywords,
                 nb::dict server_settings);

// The launcher's side: passes on to the command `pid` an interrupt that the launcher
// received from `sender` (0 when the kernel sent it, as for a key typed at a terminal),
// queued with the sender, so that the command can tell a copy of one it received itself.
// Async-signal-safe; returns sigqueue's result.
int pass_on_interrupt(pid_t pid, pid_t sender);

} // namespace velmorix::rt
