#include "function.hpp"

#include "boundary.hpp"
#include "coro.hpp"

#include <cstddef>
#include <string_view>
#include <structmember.h>

namespace velmorix::rt {

struct FnInfo {
    nb::object name, qualname;
    struct Bound {
        nb::object name; // interned
        nb::object default_;
        Kind kind;
    };
    std::vector<Bound> params;
    size_t n_positional = 0; // leading PosOnly/PosOrKw parameters
    ptrdiff_t varpos = -1, varkw = -1;
    SyncImpl sync = nullptr;
    AsyncImpl async = nullptr;
};

struct NativeFnAccess {
    static void fill(Args &a, std::vector<nb::object> &&values, PyObject *globals,
                     PyObject *captures, PyObject *owner) {
        a.values_ = std::move(values);
        a.globals_ = nb::borrow(globals);
        a.captures_ = nb::borrow(captures);
        a.owner_ = nb::borrow(owner);
    }
};

nb::handle Args::capture(size_t i) const { return PyTuple_GET_ITEM(captures_.ptr(), i); }

int Args::traverse(visitproc visit, void *arg) const {
    for (const nb::object &v : values_)
        Py_VISIT(v.ptr());
    Py_VISIT(globals_.ptr());
    Py_VISIT(captures_.ptr());
    Py_VISIT(owner_.ptr());
    return 0;
}

namespace {

Kept native_type_kept;
PyTypeObject *native_type();

struct NativeFn {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    FnInfo *info;
    PyObject *globals;
    PyObject *captures;
    PyObject *owner;
    PyObject *code; // the forwarding code the function was made with
};

[[noreturn]] void missing_error(const FnInfo &fi, std::vector<nb::object> &names,
                                const char *what) {
    // CPython's wording: 'a', 'a' and 'b', 'a', 'b', and 'c'
    nb::str list("");
    for (size_t i = 0; i < names.size(); ++i) {
        const char *sep = i == 0 ? "" : (names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", "));
        list = nb::str("{}{}'{}'").format(list, nb::str(sep), names[i]);
    }
    raise(PyExc_TypeError, "%U() missing %zu required %s argument%s: %U", fi.qualname.ptr(),
          names.size(), what, names.size() == 1 ? "" : "s", list.ptr());
}

ptrdiff_t find_param(const FnInfo &fi, PyObject *key) {
    for (size_t i = 0; i < fi.params.size(); ++i)
        if (fi.params[i].name.ptr() == key)
            return (ptrdiff_t)i;
    for (size_t i = 0; i < fi.params.size(); ++i) {
        const auto &p = fi.params[i];
        if (p.kind == Kind::VarPos || p.kind == Kind::VarKw)
            continue;
        int r = PyObject_RichCompareBool(p.name.ptr(), key, Py_EQ);
        if (r < 0)
            throw_current();
        if (r)
            return (ptrdiff_t)i;
    }
    return -1;
}

// Python's argument binding for the declared parameter list.
std::vector<nb::object> bind(const FnInfo &fi, PyObject *const *args, size_t nargsf,
                             PyObject *kwnames) {
    size_t nargs = PyVectorcall_NARGS(nargsf);
    std::vector<nb::object> out(fi.params.size());
    size_t npos = fi.n_positional;
    for (size_t i = 0; i < nargs && i < npos; ++i)
        out[i] = nb::borrow(args[i]);
    if (nargs > npos) {
        if (fi.varpos < 0) {
            size_t required = 0;
            for (size_t i = 0; i < npos; ++i)
                required += !fi.params[i].default_.is_valid();
            if (required == npos)
                raise(PyExc_TypeError, "%U() takes %zu positional argument%s but %zu %s given",
                      fi.qualname.ptr(), npos, npos == 1 ? "" : "s", nargs,
                      nargs == 1 ? "was" : "were");
            raise(PyExc_TypeError, "%U() takes from %zu to %zu positional arguments but %zu %s given",
                  fi.qualname.ptr(), required, npos, nargs, nargs == 1 ? "was" : "were");
        }
        PyObject *rest = PyTuple_New((Py_ssize_t)(nargs - npos));
        if (!rest)
            throw_current();
        for (size_t i = npos; i < nargs; ++i)
            PyTuple_SET_ITEM(rest, i - npos, Py_NewRef(args[i]));
        out[fi.varpos] = nb::steal(rest);
    } else if (fi.varpos >= 0) {
        out[fi.varpos] = nb::tuple();
    }
    nb::object extra;
    if (fi.varkw >= 0)
        extra = nb::dict();
    if (kwnames) {
        Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t j = 0; j < nk; ++j) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, j);
            PyObject *value = args[nargs + j];
            ptrdiff_t idx = find_param(fi, key);
            Kind kind = idx >= 0 ? fi.params[idx].kind : Kind::VarKw;
            if (idx >= 0 && (kind == Kind::PosOrKw || kind == Kind::KwOnly)) {
                if (out[idx].is_valid())
                    raise(PyExc_TypeError, "%U() got multiple values for argument '%U'",
                          fi.qualname.ptr(), key);
                out[idx] = nb::borrow(value);
            } else if (fi.varkw >= 0) {
                extra[key] = nb::handle(value);
            } else if (idx >= 0 && kind == Kind::PosOnly) {
                raise(PyExc_TypeError,
                      "%U() got some positional-only arguments passed as keyword arguments: '%U'",
                      fi.qualname.ptr(), key);
            } else {
                raise(PyExc_TypeError, "%U() got an unexpected keyword argument '%U'",
                      fi.qualname.ptr(), key);
            }
        }
    }
    if (fi.varkw >= 0)
        out[fi.varkw] = extra;
    std::vector<nb::object> missing_pos, missing_kw;
    for (size_t i = 0; i < fi.params.size(); ++i) {
        if (out[i].is_valid())
            continue;
        const auto &p = fi.params[i];
        // Defaults come from the declared parameter list: assigning the function's
        // __defaults__ or __kwdefaults__ from Python changes what inspect shows, not how
        // a call binds.
        if (p.default_.is_valid())
            out[i] = p.default_;
        else if (p.kind == Kind::KwOnly)
            missing_kw.push_back(p.name);
        else
            missing_pos.push_back(p.name);
    }
    if (!missing_pos.empty())
        missing_error(fi, missing_pos, "positional");
    if (!missing_kw.empty())
        missing_error(fi, missing_kw, "keyword-only");
    return out;
}

PyObject *native_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf,
                            PyObject *kwnames) {
    auto *self = (NativeFn *)callable;
    const FnInfo &fi = *self->info;
    try {
        Args a;
        NativeFnAccess::fill(a, bind(fi, args, nargsf, kwnames), self->globals,
                             self->captures, self->owner);
        if (fi.sync) {
            PyObject *r = fi.sync(a).release().ptr();
            return r ? r : Py_NewRef(Py_None);
        }
        return wrap_coro(fi.async(std::move(a)), fi.name, fi.qualname).release().ptr();
    } catch (...) {
        PyErr_SetRaisedException(current_exception_as_python());
        return nullptr;
    }
}

// A plain runtime-made function is called straight through its NativeFn: the forwarding
// frame would only pack the arguments into a tuple and a dict and unpack them again.
// CPython supports replacing a function's vectorcall; it also stops the interpreter from
// inlining calls of the forwarding code. Coroutine functions keep their frame, so that
// calling one still makes a native coroutine object.
vectorcallfunc python_vectorcall = nullptr; // the interpreter's own call of a function

// A coroutine function's frame binds only when it is first awaited; Python binds when the
// function is called, and a wrong call raises there, before any coroutine exists (nothing
// is left to warn that it was never awaited). So the call is bound first, and the frame
// then binds the same arguments again when it runs.
bool check_arguments(const FnInfo &fi, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    try {
        bind(fi, args, nargsf, kwnames);
        return true;
    } catch (...) {
        PyErr_SetRaisedException(current_exception_as_python());
        return false;
    }
}

PyObject *direct_vectorcall(PyObject *fn, PyObject *const *args, size_t nargsf,
                            PyObject *kwnames) {
    PyObject *native = native_of(fn);
    // The closure cell or __code__ was changed from Python: run the function's code, which
    // calls whatever the cell holds now (or fails as any function with an empty cell
    // does), or is the code that was assigned.
    if (!native || ((NativeFn *)native)->code != PyFunction_GET_CODE(fn))
        return python_vectorcall(fn, args, nargsf, kwnames);
    // The cell holds the only reference the call has to the NativeFn, and binding runs
    // user code (a keyword's __eq__ or __hash__) that can empty the cell.
    Py_INCREF(native);
    const FnInfo &fi = *((NativeFn *)native)->info;
    PyObject *result;
    if (fi.sync)
        result = native_vectorcall(native, args, nargsf, kwnames);
    else if (check_arguments(fi, args, nargsf, kwnames))
        result = python_vectorcall(fn, args, nargsf, kwnames);
    else
        result = nullptr;
    Py_DECREF(native);
    return result;
}

int native_traverse(PyObject *o, visitproc visit, void *arg) {
    auto *self = (NativeFn *)o;
    Py_VISIT(Py_TYPE(o));
    Py_VISIT(self->globals);
    Py_VISIT(self->captures);
    Py_VISIT(self->owner);
    Py_VISIT(self->code);
    if (self->info)
        for (auto &p : self->info->params)
            Py_VISIT(p.default_.ptr());
    return 0;
}

int native_clear(PyObject *o) {
    auto *self = (NativeFn *)o;
    Py_CLEAR(self->globals);
    Py_CLEAR(self->captures);
    Py_CLEAR(self->owner);
    Py_CLEAR(self->code);
    if (self->info)
        for (auto &p : self->info->params)
            p.default_.reset();
    return 0;
}

void native_dealloc(PyObject *o) {
    PyObject_GC_UnTrack(o);
    native_clear(o);
    auto *self = (NativeFn *)o;
    delete self->info;
    self->info = nullptr;
    PyTypeObject *t = Py_TYPE(o);
    t->tp_free(o);
    Py_DECREF(t);
}

PyObject *native_repr(PyObject *o) {
    auto *self = (NativeFn *)o;
    return PyUnicode_FromFormat("<native implementation of %U>", self->info->qualname.ptr());
}

PyMemberDef native_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(NativeFn, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

// The one forwarding body every runtime-made function shares; only its name differs.
nb::object forwarding_code(bool async) {
    static Kept codes[2];
    Kept &slot = codes[async ? 1 : 0];
    if (!slot.get()) {
        const char *src = async ? "def _(impl):\n"
                                  " async def f(*args, **kwargs): return await impl(*args, **kwargs)\n"
                                : "def _(impl):\n"
                                  " def f(*args, **kwargs): return impl(*args, **kwargs)\n";
        nb::object outer = steal_or_throw(Py_CompileString(src, "<velmorix>", Py_file_input));
        // module code -> consts hold the code of `_`, whose consts hold the code of `f`
        auto find_code = [](nb::handle code) -> nb::object {
            nb::tuple consts = nb::borrow<nb::tuple>(code.attr("co_consts"));
            for (nb::handle c : iterate(consts))
                if (PyCode_Check(c.ptr()))
                    return nb::borrow(c);
            raise(PyExc_SystemError, "forwarding code not found");
        };
        slot.keep(find_code(find_code(outer)).release().ptr());
    }
    return nb::borrow(slot.get());
}

// A function declared as `(*args, **kwargs)` has the forwarding code's own parameters, so
// inspect reads its signature from the code as for any Python function (and, without a
// __signature__ of its own, follows __wrapped__ when functools.wraps sets one).
bool matches_forwarding_code(const FnSpec &spec) {
    return spec.params.size() == 2 && spec.params[0].kind == Kind::VarPos &&
           std::string_view(spec.params[0].name) == "args" && spec.params[1].kind == Kind::VarKw &&
           std::string_view(spec.params[1].name) == "kwargs";
}

nb::object inspect_module() {
    static Kept m;
    if (!m.get())
        m.keep(import_module("inspect").release().ptr());
    return nb::borrow(m.get());
}

nb::object make(nb::handle globals, FnSpec &spec, SyncImpl sync, AsyncImpl async,
                nb::tuple captures) {
    const char *qual = spec.qualname ? spec.qualname : spec.name;
    auto info = std::make_unique<FnInfo>();
    info->name = steal_or_throw(PyUnicode_InternFromString(spec.name));
    info->qualname = nb::str(qual);
    info->sync = sync;
    info->async = async;

    nb::object inspect = inspect_module();
    nb::object Parameter = inspect.attr("Parameter");
    nb::object empty = Parameter.attr("empty");
    nb::list sig_params;
    nb::dict annotations;
    nb::list defaults;
    nb::dict kwdefaults;
    static const char *kind_names[] = {"POSITIONAL_ONLY", "POSITIONAL_OR_KEYWORD",
                                       "VAR_POSITIONAL", "KEYWORD_ONLY", "VAR_KEYWORD"};
    for (size_t i = 0; i < spec.params.size(); ++i) {
        Param &p = spec.params[i];
        nb::object pname = steal_or_throw(PyUnicode_InternFromString(p.name));
        info->params.push_back({pname, p.default_, p.kind});
        if (p.kind == Kind::PosOnly || p.kind == Kind::PosOrKw)
            info->n_positional = i + 1;
        if (p.kind == Kind::VarPos)
            info->varpos = (ptrdiff_t)i;
        if (p.kind == Kind::VarKw)
            info->varkw = (ptrdiff_t)i;
        if (p.default_.is_valid()) {
            if (p.kind == Kind::KwOnly)
                kwdefaults[pname] = p.default_;
            else
                defaults.append(p.default_);
        }
        if (p.annotation.is_valid())
            annotations[pname] = p.annotation;
        nb::dict kw;
        kw["default"] = p.default_.is_valid() ? p.default_ : empty;
        kw["annotation"] = p.annotation.is_valid() ? p.annotation : empty;
        nb::object kind = Parameter.attr(kind_names[(int)p.kind]);
        sig_params.append(Parameter(pname, kind, **kw));
    }
    if (spec.returns.is_valid())
        annotations["return"] = spec.returns;

    auto *native = PyObject_GC_New(NativeFn, native_type());
    if (!native)
        throw_current();
    native->vectorcall = native_vectorcall;
    native->info = info.release();
    native->globals = Py_NewRef(globals.ptr());
    native->captures = Py_NewRef(captures.ptr());
    native->owner = nullptr;
    native->code = nullptr;
    PyObject_GC_Track((PyObject *)native);
    nb::object impl = nb::steal((PyObject *)native);

    // Tracebacks then name the function and the module it belongs to.
    nb::dict replace;
    replace["co_name"] = native->info->name;
    replace["co_qualname"] = native->info->qualname;
    PyObject *file = PyDict_GetItemWithError(globals.ptr(), str<"__file__">().ptr());
    if (file && PyUnicode_Check(file))
        replace["co_filename"] = nb::handle(file);
    else if (PyErr_Occurred())
        throw_current();
    nb::object code = forwarding_code(async != nullptr).attr("replace")(**replace);
    nb::object fn = steal_or_throw(PyFunction_New(code.ptr(), globals.ptr()));
    native->code = Py_NewRef(code.ptr());
    nb::object cell = steal_or_throw(PyCell_New(impl.ptr()));
    nb::object closure = steal_or_throw(PyTuple_Pack(1, cell.ptr()));
    if (PyFunction_SetClosure(fn.ptr(), closure.ptr()) < 0)
        throw_current();
    if (spec.doc)
        fn.attr("__doc__") = nb::str(spec.doc);
    else
        fn.attr("__doc__") = nb::none();
    fn.attr("__annotations__") = annotations;
    if (nb::len(defaults))
        fn.attr("__defaults__") = nb::tuple(defaults);
    if (nb::len(kwdefaults))
        fn.attr("__kwdefaults__") = kwdefaults;
    if (!matches_forwarding_code(spec)) {
        nb::dict skw;
        skw["return_annotation"] = spec.returns.is_valid() ? spec.returns : empty;
        fn.attr("__signature__") = inspect.attr("Signature")(sig_params, **skw);
    }
    if (!python_vectorcall)
        python_vectorcall = ((PyFunctionObject *)fn.ptr())->vectorcall;
    PyFunction_SetVectorcall((PyFunctionObject *)fn.ptr(), direct_vectorcall);
    return fn;
}

} // namespace

nb::object make_function(nb::handle globals, FnSpec spec, SyncImpl impl, nb::tuple captures) {
    return make(globals, spec, impl, nullptr, std::move(captures));
}

nb::object make_async_function(nb::handle globals, FnSpec spec, AsyncImpl impl,
                               nb::tuple captures) {
    return make(globals, spec, nullptr, impl, std::move(captures));
}

PyObject *native_of(nb::handle fn) {
    if (!PyFunction_Check(fn.ptr()))
        return nullptr;
    PyObject *closure = PyFunction_GetClosure(fn.ptr());
    if (!closure || PyTuple_GET_SIZE(closure) != 1)
        return nullptr;
    PyObject *content = PyCell_GET(PyTuple_GET_ITEM(closure, 0));
    if (!content || Py_TYPE(content) != (PyTypeObject *)native_type_kept.get())
        return nullptr;
    return content;
}

void set_owner(nb::handle cls) {
    // A metaclass may return anything; only a class has methods to own (a class statement
    // fills the __class__ cell only for a class, too). The class's own namespace is read,
    // not its __dict__ attribute, which a metaclass could redefine.
    if (!PyType_Check(cls.ptr()))
        return;
    nb::object ns = steal_or_throw(PyType_GetDict((PyTypeObject *)cls.ptr()));
    nb::dict d = nb::steal<nb::dict>(steal_or_throw(PyDict_Copy(ns.ptr())).release());
    for (auto [key, value] : items(d)) {
        nb::handle fns[3] = {value, nb::handle(), nb::handle()};
        nb::object held[3];
        if (PyObject_TypeCheck(value.ptr(), &PyClassMethod_Type) ||
            PyObject_TypeCheck(value.ptr(), &PyStaticMethod_Type))
            fns[0] = held[0] = value.attr("__func__");
        else if (PyObject_TypeCheck(value.ptr(), &PyProperty_Type)) {
            fns[0] = held[0] = value.attr("fget");
            fns[1] = held[1] = value.attr("fset");
            fns[2] = held[2] = value.attr("fdel");
        }
        for (nb::handle f : fns) {
            if (!f.is_valid())
                continue;
            if (PyObject *n = native_of(f)) {
                auto *native = (NativeFn *)n;
                Py_XSETREF(native->owner, Py_NewRef(cls.ptr()));
            }
        }
    }
}

namespace {

PyTypeObject *native_type() {
    if (PyObject *t = native_type_kept.get())
        return (PyTypeObject *)t;
    static PyType_Slot slots[] = {{Py_tp_dealloc, (void *)native_dealloc},
                                  {Py_tp_traverse, (void *)native_traverse},
                                  {Py_tp_clear, (void *)native_clear},
                                  {Py_tp_call, (void *)PyVectorcall_Call},
                                  {Py_tp_repr, (void *)native_repr},
                                  {Py_tp_members, (void *)native_members},
                                  {0, nullptr}};
    static PyType_Spec spec = {"velmorix.native_function", sizeof(NativeFn), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                                   Py_TPFLAGS_HAVE_VECTORCALL |
                                   Py_TPFLAGS_DISALLOW_INSTANTIATION,
                               slots};
    return (PyTypeObject *)native_type_kept.keep(PyType_FromSpec(&spec));
}

} // namespace

} // namespace velmorix::rt
