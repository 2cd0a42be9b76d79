// Listings of a proxied server asked for at most once per request (mcp_proxy_from_url.cpp).
#pragma once

#include "runtime/klass.hpp"

namespace velmorix::core::proxy {

// Gives a class derived from fastmcp's Client its list_tools, list_resources,
// list_resource_templates and list_prompts that ask the server once per request: an
// instance does so once its __dict__ holds "_listed", a context variable of its proxy
// (new_listing_memo); otherwise, and outside a request, they are the Client's own.
void def_listed_once_per_request(rt::ClassBuilder &cls);
nb::object new_listing_memo();

} // namespace velmorix::core::proxy
