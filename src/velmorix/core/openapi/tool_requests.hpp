// The requests of the converted server's tools. The MCP library's OpenAPI tools put path
// arguments into the URL as they are (so a value can reach another operation), send every
// body as JSON and leave cookies out; the converted tools keep the library's class, names
// and schemas but assemble their requests here.
#pragma once

#include "runtime/rt.hpp"

namespace velmorix::core::openapi::openapi2mcp {

// A subclass of the library's OpenAPITool whose `run` assembles the request: each path
// argument percent-encoded into its own segment, form and multipart bodies as such,
// cookie parameters in a Cookie header, and a text response as the tool's result.
nb::object make_tool_class(nb::handle globals);

// The `mcp_component_fn` for `FastMCP.from_openapi` that gives each tool the converted
// tools' class, leaving everything else about it as the library made it.
nb::object make_component_fn(nb::handle globals, nb::handle tool_class);

} // namespace velmorix::core::openapi::openapi2mcp
