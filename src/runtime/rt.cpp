/*
 * Carries Python errors across C++ code, keeps per-interpreter objects, and runs the import
 * statements of module bodies. A failed C API call leaves an error set, and throw_current or raise
 * turn it into nb::python_error; current_exception_as_python and restore_exception turn any C++
 * exception back into a Python one. Kept objects are owned by one list and go invalid together
 * when kept_generation is bumped. Module imports go through PyImport_ImportModuleLevelObject with
 * the module's namespace as globals, then bind names as the bytecode would, with import_from
 * resolving each `from` name.
 */
#include "rt.hpp"

#include "boundary.hpp"

#include <cstdarg>

namespace velmorix::rt {

// nb::python_error captures the error that PyErr_FormatV has just set, so the format must be set
// before the throw.
void raise(PyObject *type, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    PyErr_FormatV(type, fmt, ap);
    va_end(ap);
    throw nb::python_error();
}

// A C API call that failed without setting an error still needs one for python_error to carry, so
// a SystemError stands in.
void throw_current() {
    if (!PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError, "error return without exception set");
    throw nb::python_error();
}

// Must run inside a catch handler, since the bare `throw` rethrows the exception being handled.
// Returns the exception as a new reference and leaves no error set. nanobind conversion errors
// become TypeError, and other C++ exceptions become RuntimeError.
PyObject *current_exception_as_python() noexcept {
    try {
        throw;
    } catch (nb::python_error &e) {
        e.restore();
    } catch (nb::builtin_exception &e) {
        // nanobind's own conversions (cast failures and the like)
        e.what();
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
    return PyErr_GetRaisedException();
}

// Rethrowing makes `e` the handled exception, which is what current_exception_as_python needs.
void restore_exception(std::exception_ptr e) noexcept {
    try {
        std::rethrow_exception(e);
    } catch (...) {
        PyErr_SetRaisedException(current_exception_as_python());
    }
}

// Starts at 1 while every Kept starts at generation 0, so a Kept reads null until keep() stamps
// it.
unsigned Kept::kept_generation = 1;

namespace {
std::vector<PyObject *> kept_objects; // one reference to each kept object
} // namespace

// The list takes over the new reference, so the Kept itself never decrefs its object.
PyObject *Kept::keep(PyObject *made) {
    if (!made)
        throw_current();
    kept_objects.push_back(made);
    object_ = made;
    generation_ = kept_generation;
    return made;
}

void release_kept() noexcept {
    // Invalidated first: a release can run finalizers that use the runtime again.
    ++Kept::kept_generation;
    // Swapped out before any decref, so a finalizer that keeps a new object appends to a fresh
    // list, not the one being walked.
    std::vector<PyObject *> objects;
    objects.swap(kept_objects);
    for (PyObject *o : objects)
        Py_DECREF(o);
}

// No decref: the interpreter that made these objects has ended.
void forget_kept() noexcept {
    ++Kept::kept_generation;
    kept_objects.clear();
}

// For example, "len" missing from globals is found in the builtins dict. __builtins__ may be a
// module (its dict is searched), a dict, or any mapping, where only a KeyError counts as missing.
nb::object lookup_global(nb::handle globals, nb::handle name) {
    PyObject *v = PyDict_GetItemWithError(globals.ptr(), name.ptr());
    if (v)
        return nb::borrow(v);
    if (PyErr_Occurred())
        throw_current();
    PyObject *builtins = PyDict_GetItemWithError(globals.ptr(), str<"__builtins__">().ptr());
    if (!builtins && PyErr_Occurred())
        throw_current();
    if (builtins) {
        if (PyModule_Check(builtins))
            builtins = PyModule_GetDict(builtins);
        if (PyDict_Check(builtins)) {
            v = PyDict_GetItemWithError(builtins, name.ptr());
            if (v)
                return nb::borrow(v);
            if (PyErr_Occurred())
                throw_current();
        } else {
            PyObject *r = PyObject_GetItem(builtins, name.ptr());
            if (r)
                return nb::steal(r);
            if (!PyErr_ExceptionMatches(PyExc_KeyError))
                throw_current();
            PyErr_Clear();
        }
    }
    // raise() never returns, so no return statement follows.
    raise(PyExc_NameError, "name '%U' is not defined", name.ptr());
}

nb::object import_module(const char *dotted) {
    return steal_or_throw(PyImport_ImportModule(dotted));
}

namespace {

// IMPORT_FROM: the attribute, else the submodule of that name from sys.modules (a circular
// import may not have bound it yet), else ImportError worded as ceval words it.
nb::object import_from(nb::handle mod, nb::handle name) {
    PyObject *v = PyObject_GetAttr(mod.ptr(), name.ptr());
    if (v)
        return nb::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError))
        throw_current();
    PyErr_Clear();
    // For a package named "a" and the name "b", looks for "a.b" in sys.modules; a lookup error
    // propagates, while absence falls through to the ImportError.
    PyObject *pkgname = PyObject_GetAttr(mod.ptr(), str<"__name__">().ptr());
    if (pkgname && PyUnicode_Check(pkgname)) {
        nb::object full = steal_or_throw(PyUnicode_FromFormat("%U.%U", pkgname, name.ptr()));
        v = PyImport_GetModule(full.ptr());
        if (v || PyErr_Occurred()) {
            Py_DECREF(pkgname);
            if (!v)
                throw_current();
            return nb::steal(v);
        }
    } else {
        Py_CLEAR(pkgname);
    }
    PyErr_Clear();
    nb::object known = pkgname ? nb::steal(pkgname) : nb::object();
    nb::object shown = known.is_valid() ? known : nb::str("<unknown module name>");
    PyObject *path = PyModule_Check(mod.ptr()) ? PyModule_GetFilenameObject(mod.ptr()) : nullptr;
    nb::object location = path ? nb::steal(path) : nb::object();
    PyErr_Clear();
    nb::object message;
    if (!location.is_valid() || !PyUnicode_Check(location.ptr())) {
        message = steal_or_throw(PyUnicode_FromFormat(
            "cannot import name %R from %R (unknown location)", name.ptr(), shown.ptr()));
        location = nb::object();
    } else {
        // A true `_initializing` on the spec selects the circular-import wording.
        PyObject *spec = PyObject_GetAttr(mod.ptr(), str<"__spec__">().ptr());
        int initializing = 0;
        if (spec) {
            PyObject *flag = PyObject_GetAttr(spec, str<"_initializing">().ptr());
            initializing = flag ? PyObject_IsTrue(flag) : 0; // an error is cleared below
            Py_XDECREF(flag);
            Py_DECREF(spec);
        }
        PyErr_Clear();
        message = steal_or_throw(PyUnicode_FromFormat(
            initializing ? "cannot import name %R from partially initialized module %R "
                           "(most likely due to a circular import) (%S)"
                         : "cannot import name %R from %R (%S)",
            name.ptr(), shown.ptr(), location.ptr()));
    }
    nb::object error = steal_or_throw(PyObject_CallOneArg(PyExc_ImportError, message.ptr()));
    // name, path and name_from as PyErr_SetImportError sets them
    if (known.is_valid())
        error.attr("name") = known;
    if (location.is_valid())
        error.attr("path") = location;
    error.attr("name_from") = name;
    PyErr_SetObject(PyExc_ImportError, error.ptr());
    throw nb::python_error();
}

} // namespace

bool Module::is_main() const {
    PyObject *n = PyDict_GetItemWithError(ns_.ptr(), str<"__name__">().ptr());
    if (!n && PyErr_Occurred())
        throw_current();
    return n && PyUnicode_Check(n) && PyUnicode_CompareWithASCIIString(n, "__main__") == 0;
}

nb::object Module::import_level(const char *dotted, nb::handle fromlist, int level) {
    nb::str name(dotted);
    return steal_or_throw(PyImport_ImportModuleLevelObject(name.ptr(), ns_.ptr(), Py_None,
                                                           fromlist.ptr(), level));
}

// With no fromlist the import returns the top-level package, bound under the first component:
// "a.b.c" binds "a", and "a" (find gives npos) binds "a".
void Module::import_(const char *dotted) {
    nb::object top = import_level(dotted, nb::none(), 0);
    std::string first(dotted);
    first = first.substr(0, first.find('.'));
    ns_[first.c_str()] = top;
}

void Module::import_as(const char *dotted, const char *asname) {
    import_level(dotted, nb::none(), 0);
    // `import a.b as c` binds sys.modules' a.b, as IMPORT_NAME + IMPORT_FROM do.
    nb::object mod = steal_or_throw(PyImport_GetModule(nb::str(dotted).ptr()));
    ns_[asname] = mod;
}

void Module::from_import(const char *dotted,
                         std::initializer_list<std::pair<const char *, const char *>> names,
                         int level) {
    from_import_pairs(dotted, std::vector<std::pair<const char *, const char *>>(names), level);
}

void Module::from_import(const char *dotted, std::initializer_list<const char *> names,
                         int level) {
    std::vector<std::pair<const char *, const char *>> pairs;
    for (auto n : names)
        pairs.emplace_back(n, nullptr);
    from_import_pairs(dotted, pairs, level);
}

// A non-empty fromlist makes the import return the named module itself and load listed submodules.
// Each name is then bound under its alias, or under its own name when the alias is null.
void Module::from_import_pairs(const char *dotted,
                               const std::vector<std::pair<const char *, const char *>> &names,
                               int level) {
    nb::list fl;
    for (auto &[n, as] : names)
        fl.append(nb::str(n));
    nb::object mod = import_level(dotted, nb::tuple(fl), level);
    for (auto &[n, as] : names)
        ns_[as ? as : n] = import_from(mod, nb::str(n));
}

// Falls back to builtins, so get("len") gives the builtin when the module has not bound it.
nb::object Module::get(const char *key) const { return lookup_global(ns_, nb::str(key)); }

} // namespace velmorix::rt
