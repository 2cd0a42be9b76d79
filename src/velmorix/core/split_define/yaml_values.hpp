// Reading the values of a YAML description file (yaml_mcp.cpp, decorators.cpp), with
// errors that say which value of which file is not what it should be.
#pragma once

#include "runtime/rt.hpp"

namespace velmorix::core::split_define {

// What a value of the description file is, in the file's own terms ("text", "a list"...).
const char *yaml_kind(nb::handle value);

// The description file of a server, as it was given to it; a server that was not built
// from a file has none to name.
nb::object file_named(nb::handle server);

// `mapping.get`, for a value of the file of `server` where a mapping belongs. Anything else
// fails as reading it always has (an AttributeError), but saying that `what` in that file
// must be a mapping and what it is instead.
nb::object getter_of(nb::handle mapping, nb::handle what, nb::handle server);

} // namespace velmorix::core::split_define
