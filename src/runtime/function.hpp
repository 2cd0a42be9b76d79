// Runtime-made functions: real `types.FunctionType` objects whose body forwards to C++.
//
// pydantic and fastmcp accept only real Python functions, and read their signature,
// annotations and docstring. Every public function and method of the package is
// therefore a FunctionType built from one shared forwarding code object, carrying an
// exact `__signature__`, `__annotations__`, `__defaults__` and `__doc__`; its closure
// holds a NativeFn that binds the arguments by the declared parameter list and calls
// the C++ implementation.
#pragma once

#include "rt.hpp"

#include <memory>
#include <optional>
#include <vector>

namespace velmorix::rt {

class Coro;

enum class Kind { PosOnly, PosOrKw, VarPos, KwOnly, VarKw };

struct Param {
    const char *name;
    nb::object annotation{}; // empty handle: no annotation
    nb::object default_{};   // empty handle: no default
    Kind kind = Kind::PosOrKw;
};

// Shorthands for parameter lists.
inline Param P(const char *name) { return Param{name}; }
inline Param P(const char *name, nb::object annotation) { return Param{name, annotation}; }
inline Param P(const char *name, nb::object annotation, nb::object default_) {
    return Param{name, std::move(annotation), std::move(default_)};
}
inline Param Pd(const char *name, nb::object default_) { return Param{name, {}, default_}; }
inline Param VarArgs(const char *name, nb::object annotation = {}) {
    return Param{name, annotation, {}, Kind::VarPos};
}
inline Param VarKwargs(const char *name, nb::object annotation = {}) {
    return Param{name, annotation, {}, Kind::VarKw};
}
inline Param KwOnly(const char *name, nb::object annotation = {}, nb::object default_ = {}) {
    return Param{name, annotation, default_, Kind::KwOnly};
}

struct FnInfo;

// The arguments of one call, bound to the declared parameters (Python's rules).
// Owns its references, so async implementations can take it by value.
class Args {
  public:
    Args() = default;
    // The bound value of parameter i (a tuple for *args, a dict for **kwargs).
    nb::handle operator[](size_t i) const { return values_[i]; }
    nb::object get(size_t i) const { return values_[i]; }
    size_t size() const { return values_.size(); }
    // The module namespace the function was defined in.
    nb::handle globals() const { return globals_; }
    // A module global, looked up at call time (tests may monkeypatch it).
    nb::object g(nb::handle name) const { return lookup_global(globals_, name); }
    template <Lit L> nb::object g() const { return g(str<L>()); }
    // Objects captured when the function was made (closures of nested functions).
    nb::handle capture(size_t i) const;
    // The class a method belongs to (for super()); set once the class exists.
    nb::handle owner() const { return owner_; }
    // Visits every reference held, for the cycle collector of the coroutine that owns it.
    int traverse(visitproc visit, void *arg) const;

  private:
    friend struct NativeFnAccess;
    std::vector<nb::object> values_;
    nb::object globals_, captures_, owner_;
};

using SyncImpl = nb::object (*)(Args &);
using AsyncImpl = Coro (*)(Args);

struct FnSpec {
    const char *name;
    std::vector<Param> params;
    nb::object returns{};            // empty handle: no return annotation
    const char *doc = nullptr;       // nullptr: no docstring
    const char *qualname = nullptr;  // nullptr: same as name
};

// Makes a plain function in the module whose namespace is `globals`.
nb::object make_function(nb::handle globals, FnSpec spec, SyncImpl impl,
                         nb::tuple captures = nb::tuple());
// Makes a coroutine function (`async def`): calling it checks the arguments and makes a
// coroutine; the C++ coroutine starts when that is first awaited.
nb::object make_async_function(nb::handle globals, FnSpec spec, AsyncImpl impl,
                               nb::tuple captures = nb::tuple());

// Gives every runtime-made function found in `cls.__dict__` (also inside
// classmethod/staticmethod/property) its owner class, for `super(owner, self)`.
void set_owner(nb::handle cls);

// The NativeFn behind a runtime-made function, or null when `fn` is not one.
PyObject *native_of(nb::handle fn);

} // namespace velmorix::rt
