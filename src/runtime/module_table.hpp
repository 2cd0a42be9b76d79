// The package's modules as the interpreter's import system sees them.
#pragma once

#include "rt.hpp"

#include <span>

namespace velmorix::rt {

// A module body: the statements of one module, run over its namespace.
using Body = void (*)(Module &);

struct ModuleEntry {
    const char *name;
    bool package;
    Body body; // nullptr for packages without a body of their own
};

// The package's modules, in table order.
std::span<const ModuleEntry> module_table();

// The import spec of a module of the table, with its computed origin. `current`, when it is
// a spec of that module already (the one the import system is loading it with), is made
// the module's own in place, so that it keeps what importlib set on it: its
// `_initializing` flag makes other threads wait until the body has run.
nb::object module_spec(const char *dotted, nb::handle current = nb::handle());
nb::object module_origin(const char *dotted);

} // namespace velmorix::rt
