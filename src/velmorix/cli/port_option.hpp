// The --port option that every command shares.
#pragma once

#include "runtime/rt.hpp"

namespace velmorix::cli {

// `parser.parse_args(args)`, with a --port that no socket could bind refused the way the
// parser refuses one that is not an integer: its usage and the error on standard error,
// status 2, before anything is built. Left to the server, such a port fails only once the
// application has started, with a long traceback. Port 0 is refused too: the MCP servers'
// `run` takes it for "no port" and serves on its default port instead.
nb::object parse_args_with_port(nb::handle parser, nb::handle args);

} // namespace velmorix::cli
