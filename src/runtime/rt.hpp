// The bridge between the package's C++ module bodies and the host interpreter.
//
// Module bodies see the interpreter through this header only: a namespace to fill
// (Module), runtime-made functions with real signatures (function.hpp), classes built
// by their metaclass (klass.hpp) and C++ coroutines that asyncio accepts (coro.hpp).
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

// An attribute or item lookup (`x.attr("y")`, `x[k]`) is resolved lazily. Written where
// nanobind converts it to a Python object (a call argument, `"k"_a = ...`, make_tuple,
// append, the right-hand side of another accessor's assignment), it is resolved inside a
// `noexcept` caster, and a lookup that fails there ends the process with std::terminate
// instead of raising. Such a use does not compile: bind the lookup to an nb::object first
// (`nb::object y = x.attr("y"); f(y);` or `f(nb::object(x.attr("y")))`).
// Fixed-index tuple and list items cannot fail and stay usable.
namespace nanobind::detail {
struct lookup_as_argument_refused {
    static constexpr auto Name = const_name("object");
    template <typename T> static handle from_cpp(T &&, rv_policy, cleanup_list *) noexcept {
        static_assert(sizeof(T) == 0,
                      "a lookup used as an argument cannot raise (std::terminate when it "
                      "fails): bind it to an nb::object first");
        return {};
    }
};
template <> struct type_caster<accessor<str_attr>> : lookup_as_argument_refused {};
template <> struct type_caster<accessor<obj_attr>> : lookup_as_argument_refused {};
template <> struct type_caster<accessor<str_item>> : lookup_as_argument_refused {};
template <> struct type_caster<accessor<obj_item>> : lookup_as_argument_refused {};
template <> struct type_caster<accessor<num_item>> : lookup_as_argument_refused {};
} // namespace nanobind::detail

namespace velmorix {
namespace nb = nanobind;
}

namespace velmorix::rt {

// Sets a Python exception and unwinds to the nearest interpreter boundary.
[[noreturn]] void raise(PyObject *type, const char *fmt, ...);
// Re-raises the Python error that is currently set (after a failed C API call).
[[noreturn]] void throw_current();

// Checks a C API result: a null pointer means an exception is set.
inline nb::object steal_or_throw(PyObject *o) {
    if (!o)
        throw_current();
    return nb::steal(o);
}

// An object the runtime makes once and uses from then on (an interned name, one of its
// types, compiled code). Such objects belong to the interpreter that runs the package:
// when that interpreter ends they are released, and the next interpreter to import the
// package makes its own, never touching those of the one that ended.
class Kept {
  public:
    // The object, or null when the interpreter running the package has not made it yet.
    PyObject *get() const { return generation_ == kept_generation ? object_ : nullptr; }
    // Keeps `made` (a new reference; null after a failed call, which is raised).
    PyObject *keep(PyObject *made);

    // Bumped whenever what was kept stops being valid.
    static unsigned kept_generation;

  private:
    PyObject *object_ = nullptr;
    unsigned generation_ = 0;
};

// A C++ object that owns Python references and may live in a coroutine's frame (a local
// kept across an await, a caught exception, an iteration under way). The cycle collector
// cannot see into a C++ frame as it sees into a generator's, so such an object, when it
// is made inside the frame of the coroutine that is running, joins that coroutine's list
// of roots: the coroutine's traverse visits it, and destroying the frame (when the
// coroutine ends, or when the collector clears it) releases it. Made anywhere else (on
// the C stack of a helper, in a heap container) it is an ordinary owner.
class FrameRoot {
  public:
    FrameRoot(const FrameRoot &) = delete;
    FrameRoot &operator=(const FrameRoot &) = delete;

    // Visits what this root owns (a tp_traverse contract).
    using VisitFn = int (*)(const FrameRoot *, visitproc, void *);

  protected:
    explicit FrameRoot(VisitFn visit) noexcept;
    ~FrameRoot();

  private:
    friend class FrameRoots;
    struct Head {};
    explicit FrameRoot(Head) noexcept : prev_(this), next_(this), visit_(nullptr) {}
    FrameRoot *prev_ = nullptr, *next_ = nullptr;
    VisitFn visit_;
};

// The roots of one coroutine frame, kept by its promise.
class FrameRoots {
  public:
    FrameRoots() noexcept;
    ~FrameRoots();
    FrameRoots(const FrameRoots &) = delete;
    FrameRoots &operator=(const FrameRoots &) = delete;

    // The frame's memory, once the promise knows it.
    void set_frame(const void *begin, size_t size) noexcept;
    bool holds(const void *p) const noexcept { return p >= begin_ && p < end_; }
    int traverse(visitproc visit, void *arg) const;

    // The roots of the coroutine whose body runs on this thread now; nested runs stack.
    class Running {
      public:
        explicit Running(FrameRoots *roots) noexcept;
        ~Running();
        Running(const Running &) = delete;

      private:
        FrameRoots *saved_;
    };
    static FrameRoots *running() noexcept;

  private:
    friend class FrameRoot;
    void link(FrameRoot *r) noexcept;
    FrameRoot head_{FrameRoot::Head{}};
    const char *begin_ = nullptr, *end_ = nullptr;
};

// Releases every kept object; called while the interpreter that made them ends.
void release_kept() noexcept;
// Forgets, without touching them, the objects an interpreter that has ended made after
// it released the others (its last finalizers may still call into the runtime).
void forget_kept() noexcept;

// Interned string, made once per call site: `rt::str<"name">()`.
template <size_t N> struct Lit {
    char text[N];
    constexpr Lit(const char (&s)[N]) {
        for (size_t i = 0; i < N; ++i)
            text[i] = s[i];
    }
};
template <Lit L> nb::handle str() {
    static Kept s;
    PyObject *o = s.get();
    return o ? o : s.keep(PyUnicode_InternFromString(L.text));
}

// Python's truth test; raises what __bool__ raises.
inline bool truthy(nb::handle h) {
    int r = PyObject_IsTrue(h.ptr());
    if (r < 0)
        throw_current();
    return r != 0;
}

// `isinstance(h, cls)`; raises what the check raises (a failing `__class__` lookup, a
// metaclass's `__instancecheck__`).
inline bool isinstance(nb::handle h, nb::handle cls) {
    int r = PyObject_IsInstance(h.ptr(), cls.ptr());
    if (r < 0)
        throw_current();
    return r != 0;
}

// `key in container`; raises what the test raises (an unhashable or failing key).
inline bool contains(nb::handle container, nb::handle key) {
    int r = PyDict_CheckExact(container.ptr()) ? PyDict_Contains(container.ptr(), key.ptr())
                                               : PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0)
        throw_current();
    return r != 0;
}

// `d[key]` of a dict when present, else an invalid object; raises what the key's hash or
// comparison raises.
inline nb::object dict_lookup(nb::handle d, nb::handle key) {
    PyObject *v = PyDict_GetItemWithError(d.ptr(), key.ptr());
    if (!v && PyErr_Occurred())
        throw_current();
    return nb::borrow(v);
}

// `getattr(h, name, fallback)`: only a missing attribute (AttributeError) gives the
// fallback; any other error the lookup raises propagates, as in Python. (nanobind's
// three-argument getattr swallows every error.)
inline nb::object getattr_or(nb::handle h, const char *name, nb::handle fallback) {
    PyObject *res = nullptr;
#if PY_VERSION_HEX < 0x030d0000
    nb::str key(name);
    int r = _PyObject_LookupAttr(h.ptr(), key.ptr(), &res);
#else
    int r = PyObject_GetOptionalAttrString(h.ptr(), name, &res);
#endif
    if (r < 0)
        throw_current();
    return r ? nb::steal(res) : nb::borrow(fallback);
}

// `hasattr(h, name)`, raising what the lookup raises other than AttributeError.
inline bool hasattr(nb::handle h, const char *name) {
    return getattr_or(h, name, nb::handle()).is_valid();
}

// `a == b`, evaluated with `a` as the left operand.
inline bool equal(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0)
        throw_current();
    return r != 0;
}

// Looks a name up as code in `globals` would: the namespace, then builtins.
nb::object lookup_global(nb::handle globals, nb::handle name);

// `import name` (absolute), returning the top-level or the named module as the import
// statement binds it.
nb::object import_module(const char *dotted);

// A module namespace being filled by its body. Imports go through the host's import
// machinery with this namespace as the importing globals, so relative imports,
// import order and late binding are exactly the interpreter's.
class Module {
  public:
    explicit Module(nb::dict ns) : ns_(std::move(ns)) {}

    nb::dict ns() const { return ns_; }
    nb::object name() const { return ns_["__name__"]; }
    bool is_main() const;

    // import a.b.c            -> binds "a"
    void import_(const char *dotted);
    // import a.b.c as name    -> binds name to a.b.c
    void import_as(const char *dotted, const char *asname);
    // from <dotted> import n1, n2 ... (level > 0 for relative imports)
    void from_import(const char *dotted,
                     std::initializer_list<std::pair<const char *, const char *>> names,
                     int level = 0);
    void from_import(const char *dotted, std::initializer_list<const char *> names,
                     int level = 0);

    nb::object get(const char *key) const;
    void set(const char *key, nb::handle value) { ns_[key] = value; }

  private:
    nb::object import_level(const char *dotted, nb::handle fromlist, int level);
    void from_import_pairs(const char *dotted,
                           const std::vector<std::pair<const char *, const char *>> &names,
                           int level);
    nb::dict ns_;
};

} // namespace velmorix::rt

#include "iteration.hpp"
