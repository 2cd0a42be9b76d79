// A command's server, run until the process is asked to stop.
#pragma once

#include "function.hpp"

#include <functional>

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
// answered before it cancels what is left. Event streams then end by themselves within
// about half a second (they watch the server's exit flag), once those calls have their
// replies or the grace is nearly over, so a stop stays quiet while clients are connected,
// and a client that holds a request open cannot keep the process alive.
void serve_until_stopped(nb::handle globals,
                         const std::function<void(nb::dict server_settings)> &serve);

} // namespace velmorix::rt
