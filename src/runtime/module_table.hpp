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

// The import spec of a module of the table, with its computed origin.
nb::object module_spec(const char *dotted);
nb::object module_origin(const char *dotted);

} // namespace velmorix::rt
