// A command's server, run until the process is asked to stop.
#pragma once

#include "function.hpp"

#include <functional>

namespace velmorix::rt {

// Runs `serve` the way a program's main code runs until a stop signal: SIGINT and SIGTERM
// raise KeyboardInterrupt, so that the unwinding still runs every cleanup that is pending
// (a server that handles the signals itself for a graceful shutdown raises them again once
// it is done, which lands here too). After SIGTERM the signal is raised once more with the
// handler it had before, so that the process ends as the signal asks; after SIGINT this
// returns normally, as uvicorn's own `run` does. `globals` is the namespace of the module
// that serves.
void serve_until_stopped(nb::handle globals, const std::function<void()> &serve);

} // namespace velmorix::rt
