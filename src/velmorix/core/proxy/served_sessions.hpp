// The client sessions of an MCP endpoint served over HTTP, kept in bounds
// (served_sessions.cpp; the bounds are settings of mcp_proxy_from_url).
#pragma once

#include "runtime/function.hpp"

namespace velmorix::core::proxy {

// `_keep_sessions(target)` of the module whose namespace is `globals`: `target` is a web
// application, whose streamable HTTP endpoints (at any depth of its routes) are kept from
// then on, or a FastMCP server, whose HTTP applications are kept as they are made.
// A kept endpoint ends a client session that has had no request or stream open for
// `_session_idle_seconds`, and the least recently used such sessions that have been idle
// for `_session_grace_seconds` while it has more than `_sessions_max` (so a session just
// opened or just used is never ended to make room); it answers a request for a session it no longer has with 404, as
// the protocol wants; and a request whose reply stream ends without the reply (the server
// stopped before the call was done) gets an error for an answer, never an empty one.
nb::object make_keep_sessions(nb::handle globals);

// Binds the settings above, at their defaults, in the module being built.
void set_session_bounds(rt::Module &m);

} // namespace velmorix::core::proxy
