// Where C++ meets the interpreter: every C++ exception becomes a Python exception.
#pragma once

#include "rt.hpp"

#include <exception>

namespace velmorix::rt {

// Converts the exception being handled (call inside a catch block) to a Python
// exception instance (new reference). A Python error keeps its identity; any other
// C++ exception becomes RuntimeError, never a crash.
PyObject *current_exception_as_python() noexcept;

// Sets the Python error for a stored C++ exception.
void restore_exception(std::exception_ptr e) noexcept;

} // namespace velmorix::rt
