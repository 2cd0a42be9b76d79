// The option that names the remote MCP server of a bridge (mcp2mcp's --target-url,
// toolmanager's --mcp-url).
#pragma once

#include "runtime/rt.hpp"

namespace velmorix::cli {

// Ends the process with status 1 and one line on standard error unless `url` is one that
// the compositions would mount. A URL that no HTTP request can carry would otherwise let
// the bridge start and then fail every request it gets.
void require_proxy_url(nb::handle url, const char *option);

} // namespace velmorix::cli
