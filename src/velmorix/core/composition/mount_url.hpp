// Which URLs the control tools of the two compositions mount (fastapi_mcp_composition.cpp,
// mcp_composition.cpp), and the bridges' commands take for their remote (cli/url_option.hpp).
#pragma once

#include "runtime/rt.hpp"

namespace velmorix::core::composition {

// True when `url` is a text naming a server that a proxy reaches over HTTP, written so that
// an HTTP request can carry it.
bool is_proxy_url(nb::handle url);

// `url` as an error message repeats it: its repr, cut short (with its length) when long.
nb::str shown_url(nb::handle url);

// Raises ValueError unless is_proxy_url(url).
void require_mountable_url(nb::handle url);

} // namespace velmorix::core::composition
