// Which URLs the control tools of the two compositions mount (fastapi_mcp_composition.cpp,
// mcp_composition.cpp).
#pragma once

#include "runtime/rt.hpp"

namespace velmorix::core::composition {

// Raises ValueError unless `url` is a text naming a server that a proxy reaches over HTTP.
void require_mountable_url(nb::handle url);

} // namespace velmorix::core::composition
