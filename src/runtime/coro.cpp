/*
 * Exposes C++ coroutines to Python as coroutine objects, and builds async context managers whose
 * `__aenter__` and `__aexit__` are such coroutines. The core is drive(). Each send, throw, next or
 * close resumes the C++ frame. When the frame suspends on an awaitable, drive() forwards values
 * and exceptions to it as `yield from` does, and only what that awaitable yields goes up to the
 * event loop. What the awaitable returns or raises is parked in the promise's resume_value or
 * resume_error, which Awaiter::await_resume turns back into a value or a thrown python_error.
 * nested_async_context combines these pieces: it enters a list of context managers in order and
 * unwinds them innermost first, as nested `async with` blocks would.
 */
#include "coro.hpp"

#include "boundary.hpp"

namespace velmorix::rt {

namespace {

// Declared ahead because the methods below need the type objects, which are created on first use
// further down.
PyTypeObject *coro_type();
PyTypeObject *coro_wrapper_type();

// A coroutine object owning one C++ coroutine handle. h is emptied once the frame is destroyed
// (finished, closed, cleared or discarded before starting), and every entry point tests it before
// touching the promise.
struct CoroObject {
    PyObject_HEAD
    Coro::handle_type h;
    // name and qualname are strong references, released in coro_dealloc.
    PyObject *name;
    PyObject *qualname;
    PyObject *origin; // where it was made, when the host tracks coroutine origins
    // started turns true at the first real resume. Before that, only None may be sent, and throw
    // or close discard the frame without running its body.
    bool started;
    // running is set only by an Executing guard, so it is true exactly while a drive step is under
    // way.
    bool running;
};

// What `coro.__await__()` returns: the iterator that `await` drives, as a native
// coroutine's wrapper is. The coroutine itself is not an iterator.
struct CoroWrapper {
    // Holds a strong reference to its coroutine. Every method forwards to the same driver, so the
    // wrapper and the coroutine share one state and one set of checks.
    PyObject_HEAD
    CoroObject *coro;
};

// The iterator that `await obj` drives, as CPython's _PyCoro_GetAwaitableIter finds it.
PyObject *awaitable_iter(PyObject *o) {
    // A native coroutine is its own await iterator, returned as a new reference.
    if (PyCoro_CheckExact(o)) {
        Py_INCREF(o);
        return o;
    }
    PyTypeObject *t = Py_TYPE(o);
    if (t->tp_as_async && t->tp_as_async->am_await) {
        PyObject *it = t->tp_as_async->am_await(o);
        if (!it)
            return nullptr;
        // An `__await__` that hands back a coroutine is refused. Only iterators may be driven, as
        // the interpreter requires.
        if (PyCoro_CheckExact(it)) {
            Py_DECREF(it);
            PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
            return nullptr;
        }
        if (!PyIter_Check(it)) {
            PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                         Py_TYPE(it)->tp_name);
            Py_DECREF(it);
            return nullptr;
        }
        return it;
    }
    // Types without am_await, which includes plain generators here, cannot be awaited.
    PyErr_Format(PyExc_TypeError, "'%.100s' object can't be awaited", t->tp_name);
    return nullptr;
}

// Closes the awaited iterator as `yield from` does when GeneratorExit is thrown in: an
// iterator without close() is left alone, and a failing lookup is reported as unraisable.
int close_iter(PyObject *it) {
    PyObject *close = PyObject_GetAttr(it, str<"close">().ptr());
    if (!close) {
        // A failing lookup other than AttributeError is reported and then cleared. Returning 0
        // lets the caller still raise the GeneratorExit itself.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            PyErr_WriteUnraisable(it);
        PyErr_Clear();
        return 0;
    }
    PyObject *r = PyObject_CallNoArgs(close);
    Py_DECREF(close);
    // If close() itself raises, that error stays set and replaces the GeneratorExit in the caller.
    if (!r)
        return -1;
    Py_DECREF(r);
    return 0;
}

// Throws `exc` into the awaited iterator, as `yield from` does.
PySendResult throw_into(PyObject *it, PyObject *exc, PyObject **out) {
    // GeneratorExit is never thrown into the delegate. The delegate is closed, and then the same
    // exception object is raised in this frame.
    if (PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
        if (close_iter(it) < 0)
            return PYGEN_ERROR;
        PyErr_SetRaisedException(Py_NewRef(exc));
        return PYGEN_ERROR;
    }
    PyObject *thrower = PyObject_GetAttr(it, str<"throw">().ptr());
    if (!thrower) {
        // Only a missing attribute falls through. The exception is then raised here, as if no
        // delegate were in between.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            return PYGEN_ERROR;
        PyErr_Clear();
        PyErr_SetRaisedException(Py_NewRef(exc));
        return PYGEN_ERROR;
    }
    PyObject *r = PyObject_CallOneArg(thrower, exc);
    Py_DECREF(thrower);
    if (r) {
        *out = r;
        return PYGEN_NEXT;
    }
    // The delegate finished while handling the throw. Its StopIteration value becomes the
    // delegate's return value, and an error reading it leaves that error set.
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyObject *e = PyErr_GetRaisedException();
        PyObject *v = PyObject_GetAttrString(e, "value");
        Py_DECREF(e);
        if (!v)
            return PYGEN_ERROR;
        *out = v;
        return PYGEN_RETURN;
    }
    return PYGEN_ERROR;
}

// Destroys the C++ coroutine. The handle is cleared first: destructors may run Python
// code that reaches this object again, and must find it finished.
void finish(CoroObject *self) {
    // std::exchange leaves h empty before destroy() runs.
    if (auto h = std::exchange(self->h, {}))
        h.destroy();
}

// A coroutine is executing for the whole of one driver step, also while it sends or throws
// into the awaitable it delegates to: anything those call that re-enters it is refused,
// as for a native coroutine.
struct Executing {
    CoroObject *self;
    // Constructor and destructor bracket the flag, so it is cleared on every return path, error
    // returns included.
    explicit Executing(CoroObject *s) : self(s) { self->running = true; }
    ~Executing() { self->running = false; }
    Executing(const Executing &) = delete;
};

// One step of the driver: runs the C++ coroutine, delegating to the awaitable it is
// suspended on, until something must go up to the event loop or the coroutine ends.
// The checks come in the order genobject.c makes them.
PySendResult drive(CoroObject *self, PyObject *arg, PyObject *exc, PyObject **out) {
    *out = nullptr;
    // The checks run in this order. A finished coroutine therefore reports reuse rather than the
    // just-started error, and a re-entrant call reports "already executing".
    if (self->h && !self->started && arg && arg != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
        return PYGEN_ERROR;
    }
    if (self->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return PYGEN_ERROR;
    }
    if (!self->h) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return PYGEN_ERROR;
    }
    // The guard lives until drive returns. It covers the sends into the delegate as well as the
    // resume loop.
    Executing executing(self);
    auto &p = self->h.promise();
    // An exception thrown into a coroutine that never ran destroys the frame unrun and raises that
    // same exception, leaving the coroutine finished.
    if (!self->started) {
        if (exc) {
            finish(self);
            PyErr_SetRaisedException(Py_NewRef(exc));
            return PYGEN_ERROR;
        }
        self->started = true;
    } else if (p.delegate) {
        PyObject *res = nullptr;
        PySendResult r = exc ? throw_into(p.delegate, exc, &res)
                             : PyIter_Send(p.delegate, arg ? arg : Py_None, &res);
        if (r == PYGEN_NEXT) {
            *out = res;
            return PYGEN_NEXT;
        }
        // The delegate is done. Its return value or error is parked for await_resume, which the
        // frame consumes on the resume below.
        Py_CLEAR(p.delegate);
        if (r == PYGEN_RETURN)
            p.resume_value = res;
        else
            p.resume_error = PyErr_GetRaisedException();
    } else if (exc) {
        p.resume_error = Py_NewRef(exc);
    }

    // Each pass resumes the frame once. The frame either finishes, or suspends on a new delegate
    // that is started right away. A delegate that returns at its first send feeds its result
    // straight back in, so one step can cross several awaits without going up to the loop.
    for (;;) {
        {
            // The roots guard spans only the resume itself, not the delegate sends that follow.
            FrameRoots::Running body(&p.roots);
            self->h.resume();
        }
        if (self->h.done()) {
            if (p.error) {
                // The exception_ptr is copied out first because finish() destroys the promise that
                // holds it.
                std::exception_ptr e = p.error;
                finish(self);
                restore_exception(e);
                return PYGEN_ERROR;
            }
            *out = p.result.release().ptr();
            if (!*out)
                *out = Py_NewRef(Py_None);
            finish(self);
            return PYGEN_RETURN;
        }
        // Suspended on a new awaitable: start it with None, as `yield from` does.
        PyObject *res = nullptr;
        PySendResult r = PyIter_Send(p.delegate, Py_None, &res);
        if (r == PYGEN_NEXT) {
            *out = res;
            return PYGEN_NEXT;
        }
        Py_CLEAR(p.delegate);
        if (r == PYGEN_RETURN)
            p.resume_value = res;
        else
            p.resume_error = PyErr_GetRaisedException();
    }
}

// Turns a send result into the next()/send() convention. NEXT returns the value; RETURN raises
// StopIteration carrying the value; ERROR leaves the error already set. In all three cases the
// reference in out is consumed.
PyObject *result_or_stop(PySendResult r, PyObject *out) {
    if (r == PYGEN_NEXT)
        return out;
    if (r == PYGEN_RETURN) {
        // A None return raises a bare StopIteration, whose value reads as None.
        if (out == Py_None) {
            Py_DECREF(out);
            PyErr_SetNone(PyExc_StopIteration);
        } else {
            // Building the instance first keeps a tuple return value whole. A tuple passed
            // directly as the value would be spread into constructor arguments. If construction
            // fails, that error is what gets raised.
            PyObject *e = PyObject_CallOneArg(PyExc_StopIteration, out);
            Py_DECREF(out);
            if (e) {
                PyErr_SetObject(PyExc_StopIteration, e);
                Py_DECREF(e);
            }
        }
    }
    return nullptr;
}

// The am_send slot returns the result and kind directly, without a StopIteration, to callers such
// as PyIter_Send.
PySendResult coro_am_send(PyObject *self, PyObject *arg, PyObject **out) {
    return drive((CoroObject *)self, arg, nullptr, out);
}

// next() is a send of None.
PyObject *coro_iternext(PyObject *self) {
    PyObject *out;
    PySendResult r = drive((CoroObject *)self, Py_None, nullptr, &out);
    return result_or_stop(r, out);
}

PyObject *coro_send(PyObject *self, PyObject *arg) {
    PyObject *out;
    PySendResult r = drive((CoroObject *)self, arg, nullptr, &out);
    return result_or_stop(r, out);
}

// throw(value) or the deprecated throw(type[, value[, traceback]]), checked as a native
// coroutine checks them.
PyObject *coro_throw(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs < 1) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        return nullptr;
    }
    if (nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", nargs);
        return nullptr;
    }
    // With warnings configured as errors, the deprecated form fails here before anything is thrown
    // in.
    if (nargs > 1 && PyErr_WarnEx(PyExc_DeprecationWarning,
                                  "the (type, exc, tb) signature of throw() is deprecated, "
                                  "use the single-arg signature instead.",
                                  1) < 0)
        return nullptr;
    PyObject *typ = args[0];
    PyObject *val = nargs > 1 ? args[1] : nullptr;
    PyObject *tb = nargs > 2 ? args[2] : nullptr;
    // A None traceback counts as no traceback.
    if (tb == Py_None)
        tb = nullptr;
    else if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    PyObject *exc;
    if (PyExceptionClass_Check(typ)) {
        // Instantiates the class with the value (or uses the value when it already is one);
        // an exception raised while doing so is what gets thrown in, as in CPython.
        PyObject *t = Py_NewRef(typ), *v = Py_XNewRef(val), *b = Py_XNewRef(tb);
        // Normalization leaves the exception instance in v; t is no longer needed.
        PyErr_NormalizeException(&t, &v, &b);
        Py_DECREF(t);
        exc = v;
        if (b && PyException_SetTraceback(exc, b) < 0) {
            Py_DECREF(b);
            Py_DECREF(exc);
            return nullptr;
        }
        Py_XDECREF(b);
    } else if (PyExceptionInstance_Check(typ)) {
        // For an instance, a value of None is still allowed, so throw(exc, None) behaves like
        // throw(exc).
        if (val && val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exc = Py_NewRef(typ);
        if (tb && PyException_SetTraceback(exc, tb) < 0) {
            Py_DECREF(exc);
            return nullptr;
        }
    } else {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return nullptr;
    }
    PyObject *out;
    // drive takes its own reference to exc, so the local one is dropped afterwards whatever the
    // result.
    PySendResult r = drive((CoroObject *)self, nullptr, exc, &out);
    Py_DECREF(exc);
    return result_or_stop(r, out);
}

PyObject *coro_close(PyObject *o, PyObject *) {
    auto *self = (CoroObject *)o;
    // Closing a finished coroutine is a no-op.
    if (!self->h)
        Py_RETURN_NONE;
    // A never-started frame is destroyed without running any of its body.
    if (!self->started) {
        finish(self);
        Py_RETURN_NONE;
    }
    PyObject *exc = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (!exc)
        return nullptr;
    PyObject *out;
    PySendResult r = drive(self, nullptr, exc, &out);
    Py_DECREF(exc);
    // The body caught GeneratorExit and awaited again. The yielded value is dropped and the
    // coroutine stays suspended with its frame alive.
    if (r == PYGEN_NEXT) {
        Py_DECREF(out);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    if (r == PYGEN_RETURN) {
        Py_DECREF(out);
        Py_RETURN_NONE;
    }
    // GeneratorExit or StopIteration escaping the body means it closed as asked, so close()
    // succeeds.
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit) ||
        PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

// `await coro` while another awaiter has it suspended on an await of its own is refused
// as the interpreter refuses it for a native coroutine.
PyObject *coro_await(PyObject *o) {
    // A coroutine that is started, not executing, and holding a delegate is suspended inside some
    // other awaiter's step. A fresh or finished coroutine passes, and each await gets its own
    // wrapper over the same coroutine.
    auto *self = (CoroObject *)o;
    if (self->h && self->started && !self->running && self->h.promise().delegate) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
        return nullptr;
    }
    auto *w = PyObject_GC_New(CoroWrapper, coro_wrapper_type());
    if (!w)
        return nullptr;
    w->coro = (CoroObject *)Py_NewRef(o);
    PyObject_GC_Track((PyObject *)w);
    return (PyObject *)w;
}

// Runs once, before deallocation or collection. The error indicator is saved and restored around
// it, because warnings and close() may raise.
void coro_finalize(PyObject *o) {
    auto *self = (CoroObject *)o;
    if (!self->h)
        return;
    PyObject *saved = PyErr_GetRaisedException();
    if (!self->started) {
        // If the warning is turned into an error, it is reported as unraisable and the frame is
        // still discarded.
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited",
                             self->qualname) < 0)
            PyErr_WriteUnraisable(o);
        finish(self);
    } else {
        // A started, unfinished coroutine is closed, so its body's cleanup runs. A close failure,
        // including "ignored GeneratorExit", is reported as unraisable.
        PyObject *r = coro_close(o, nullptr);
        if (r)
            Py_DECREF(r);
        else
            PyErr_WriteUnraisable(o);
    }
    PyErr_SetRaisedException(saved);
}

// The type is visited because instances of a heap type hold a reference to it. The frame's Python
// references are reached through the promise.
int coro_traverse(PyObject *o, visitproc visit, void *arg) {
    auto *self = (CoroObject *)o;
    Py_VISIT(Py_TYPE(o));
    Py_VISIT(self->name);
    Py_VISIT(self->qualname);
    if (self->h)
        return self->h.promise().traverse(visit, arg);
    return 0;
}

// Only garbage is cleared, after its finalizer has closed it: a frame still there (its
// body caught GeneratorExit and awaited again) is destroyed, which releases everything it
// holds, as clearing a generator's frame does.
int coro_clear(PyObject *o) {
    auto *self = (CoroObject *)o;
    // A coroutine in the middle of a step is left alone. Destroying its frame would pull it out
    // from under the running resume.
    if (!self->running)
        finish(self);
    return 0;
}

void coro_dealloc(PyObject *o) {
    // The finalizer can resurrect the object; in that case nothing is released.
    if (PyObject_CallFinalizerFromDealloc(o) < 0)
        return; // resurrected
    auto *self = (CoroObject *)o;
    // Untracked before the frame is destroyed, so the collector never traverses a half-torn
    // object.
    PyObject_GC_UnTrack(o);
    finish(self);
    Py_XDECREF(self->name);
    Py_XDECREF(self->qualname);
    Py_XDECREF(self->origin);
    PyTypeObject *t = Py_TYPE(o);
    t->tp_free(o);
    Py_DECREF(t);
}

PyObject *get_name(PyObject *o, void *) { return Py_NewRef(((CoroObject *)o)->name); }
PyObject *get_qualname(PyObject *o, void *) { return Py_NewRef(((CoroObject *)o)->qualname); }
PyObject *get_running(PyObject *o, void *) {
    return PyBool_FromLong(((CoroObject *)o)->running);
}
PyObject *get_await(PyObject *o, void *) {
    auto *self = (CoroObject *)o;
    PyObject *d = self->h ? self->h.promise().delegate : nullptr;
    // Awaiting one of these coroutines shows that coroutine, not the iterator driving it.
    if (d && Py_TYPE(d) == coro_wrapper_type())
        d = (PyObject *)((CoroWrapper *)d)->coro;
    return Py_NewRef(d ? d : Py_None);
}
// There is no Python frame or code object behind these coroutines, so cr_frame and cr_code read as
// None.
PyObject *get_none(PyObject *, void *) { Py_RETURN_NONE; }
PyObject *get_suspended(PyObject *o, void *) {
    auto *self = (CoroObject *)o;
    // A finished coroutine (empty h) and one in the middle of a step both read as not suspended.
    return PyBool_FromLong(self->h && self->started && !self->running);
}
PyObject *get_origin(PyObject *o, void *) {
    PyObject *origin = ((CoroObject *)o)->origin;
    return Py_NewRef(origin ? origin : Py_None);
}

// The frames that made a coroutine, innermost first, as (filename, line, name) triples.
PyObject *compute_origin(int depth) {
    PyFrameObject *frame = PyEval_GetFrame();
    nb::list frames;
    nb::object held = frame ? nb::borrow((PyObject *)frame) : nb::object();
    for (int i = 0; held.is_valid() && i < depth; ++i) {
        auto *f = (PyFrameObject *)held.ptr();
        nb::object code = nb::steal((PyObject *)PyFrame_GetCode(f));
        auto *c = (PyCodeObject *)code.ptr();
        PyObject *info = Py_BuildValue("OiO", c->co_filename, PyFrame_GetLineNumber(f), c->co_name);
        if (!info)
            return nullptr;
        frames.append(nb::steal(info));
        PyFrameObject *back = PyFrame_GetBack(f);
        held = back ? nb::steal((PyObject *)back) : nb::object();
    }
    return PySequence_Tuple(frames.ptr());
}

PyMethodDef coro_methods[] = {
    {"send", (PyCFunction)coro_send, METH_O, "send(arg) -> send 'arg' into coroutine"},
    {"throw", (PyCFunction)(void (*)())coro_throw, METH_FASTCALL,
     "throw(value) -> raise exception in coroutine"},
    {"close", (PyCFunction)coro_close, METH_NOARGS, "close() -> raise GeneratorExit inside"},
    {nullptr, nullptr, 0, nullptr}};

// Every attribute is read-only: no setters are given.
PyGetSetDef coro_getset[] = {{"__name__", get_name, nullptr, nullptr, nullptr},
                             {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
                             {"cr_running", get_running, nullptr, nullptr, nullptr},
                             {"cr_await", get_await, nullptr, nullptr, nullptr},
                             {"cr_frame", get_none, nullptr, nullptr, nullptr},
                             {"cr_code", get_none, nullptr, nullptr, nullptr},
                             {"cr_suspended", get_suspended, nullptr, nullptr, nullptr},
                             {"cr_origin", get_origin, nullptr, nullptr, nullptr},
                             {nullptr, nullptr, nullptr, nullptr, nullptr}};

// The wrapper's entry points call the coroutine's, so the checks in drive apply whichever object
// is driven.
PyObject *wrapper_iternext(PyObject *w) { return coro_iternext((PyObject *)((CoroWrapper *)w)->coro); }
PySendResult wrapper_am_send(PyObject *w, PyObject *arg, PyObject **out) {
    return drive(((CoroWrapper *)w)->coro, arg, nullptr, out);
}
PyObject *wrapper_send(PyObject *w, PyObject *arg) {
    return coro_send((PyObject *)((CoroWrapper *)w)->coro, arg);
}
PyObject *wrapper_throw(PyObject *w, PyObject *const *args, Py_ssize_t nargs) {
    return coro_throw((PyObject *)((CoroWrapper *)w)->coro, args, nargs);
}
PyObject *wrapper_close(PyObject *w, PyObject *) {
    return coro_close((PyObject *)((CoroWrapper *)w)->coro, nullptr);
}
// Visiting the coroutine lets a cycle through the wrapper be found; the coroutine's clear then
// breaks it.
int wrapper_traverse(PyObject *w, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(w));
    Py_VISIT(((CoroWrapper *)w)->coro);
    return 0;
}
// No tp_clear: a cycle through a wrapper also goes through its coroutine, whose clear
// breaks it, and the wrapper's methods can then rely on the coroutine being there.
void wrapper_dealloc(PyObject *w) {
    // Untracked first, then the coroutine reference dropped, which may deallocate the coroutine.
    PyObject_GC_UnTrack(w);
    Py_CLEAR(((CoroWrapper *)w)->coro);
    PyTypeObject *t = Py_TYPE(w);
    t->tp_free(w);
    Py_DECREF(t);
}

PyMethodDef wrapper_methods[] = {
    {"send", (PyCFunction)wrapper_send, METH_O, "send(arg) -> send 'arg' into coroutine"},
    {"throw", (PyCFunction)(void (*)())wrapper_throw, METH_FASTCALL,
     "throw(value) -> raise exception in coroutine"},
    {"close", (PyCFunction)wrapper_close, METH_NOARGS, "close() -> raise GeneratorExit inside"},
    {nullptr, nullptr, 0, nullptr}};

PyTypeObject *async_cm_type();

// A Python async context manager backed by two C++ coroutine functions. Both receive the same
// state object: enter on `__aenter__`, exit on `__aexit__`. qualname names the manager in repr and
// prefixes the names of the method coroutines.
struct AsyncCMObject {
    PyObject_HEAD
    PyObject *state;
    PyObject *qualname;
    AsyncEnterImpl enter;
    AsyncExitImpl exit;
};

// For example, a qualname "Outer.ctx" with "__aexit__" gives "Outer.ctx.__aexit__".
nb::object method_qualname(AsyncCMObject *self, const char *method) {
    return nb::str("{}.{}").format(nb::handle(self->qualname), nb::str(method));
}

PyObject *async_cm_aenter(PyObject *o, PyObject *) {
    auto *self = (AsyncCMObject *)o;
    // Each call builds a new coroutine over the shared state. Any C++ exception, including one
    // from building the name, is turned into the Python error at this boundary.
    try {
        nb::object qual = method_qualname(self, "__aenter__");
        return wrap_coro(self->enter(nb::borrow(self->state)), str<"__aenter__">(), qual)
            .release()
            .ptr();
    } catch (...) {
        PyErr_SetRaisedException(current_exception_as_python());
        return nullptr;
    }
}

// __aexit__(exc_type, exc, tb), read as contextlib reads it for a generator-based
// manager: no type means the block ended normally, whatever else is passed; a type without
// a value is instantiated; what is then thrown in must be an exception. The C++ half gets
// the exception instance only, as a generator would see it thrown in.
PyObject *async_cm_aexit(PyObject *o, PyObject *const *args, Py_ssize_t nargs) {
    auto *self = (AsyncCMObject *)o;
    // Only the full three-argument form is accepted.
    if (nargs != 3) {
        PyErr_Format(PyExc_TypeError, "__aexit__ expected 3 arguments, got %zd", nargs);
        return nullptr;
    }
    try {
        nb::object exc = nb::none();
        // Examples: (None, x, y) gives exc None. (ValueError, None, None) gives ValueError().
        // (ValueError, KeyError, tb) gives KeyError(). (ValueError, 3, tb) fails with TypeError,
        // because 3 is not an exception.
        if (args[0] != Py_None) {
            exc = nb::borrow(args[1]);
            if (exc.is_none() || PyExceptionClass_Check(exc.ptr()))
                exc = steal_or_throw(PyObject_CallNoArgs(exc.is_none() ? args[0] : exc.ptr()));
            if (!PyExceptionInstance_Check(exc.ptr()))
                raise(PyExc_TypeError,
                      "exceptions must be classes or instances deriving from BaseException, "
                      "not %s",
                      Py_TYPE(exc.ptr())->tp_name);
        }
        nb::object qual = method_qualname(self, "__aexit__");
        return wrap_coro(self->exit(nb::borrow(self->state), exc), str<"__aexit__">(), qual)
            .release()
            .ptr();
    } catch (...) {
        PyErr_SetRaisedException(current_exception_as_python());
        return nullptr;
    }
}

PyObject *async_cm_repr(PyObject *o) {
    return PyUnicode_FromFormat("<async context manager %U>", ((AsyncCMObject *)o)->qualname);
}

// Only state is visited, since it can lead back to objects that own this manager.
int async_cm_traverse(PyObject *o, visitproc visit, void *arg) {
    auto *self = (AsyncCMObject *)o;
    Py_VISIT(Py_TYPE(o));
    Py_VISIT(self->state);
    return 0;
}

// qualname is kept by clear and released in dealloc.
int async_cm_clear(PyObject *o) {
    Py_CLEAR(((AsyncCMObject *)o)->state);
    return 0;
}

void async_cm_dealloc(PyObject *o) {
    PyObject_GC_UnTrack(o);
    async_cm_clear(o);
    Py_CLEAR(((AsyncCMObject *)o)->qualname);
    PyTypeObject *t = Py_TYPE(o);
    t->tp_free(o);
    Py_DECREF(t);
}

PyMethodDef async_cm_methods[] = {
    {"__aenter__", (PyCFunction)async_cm_aenter, METH_NOARGS, nullptr},
    {"__aexit__", (PyCFunction)(void (*)())async_cm_aexit, METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr}};

} // namespace

// Takes over the reference held by state, and borrows a new one to qualname. enter and exit are
// stored as given.
nb::object make_async_context_manager(nb::handle qualname, nb::object state,
                                      AsyncEnterImpl enter, AsyncExitImpl exit) {
    auto *self = PyObject_GC_New(AsyncCMObject, async_cm_type());
    if (!self)
        throw_current();
    self->state = state.release().ptr();
    self->qualname = Py_NewRef(qualname.ptr());
    self->enter = enter;
    self->exit = exit;
    PyObject_GC_Track((PyObject *)self);
    return nb::steal((PyObject *)self);
}

// A parked error wins over a value. Ownership of it goes to the error indicator, from which the
// thrown python_error takes it. Both fields are emptied, so the next await starts clean.
nb::object Coro::Awaiter::await_resume() {
    auto &p = *promise;
    if (p.resume_error) {
        PyObject *e = std::exchange(p.resume_error, nullptr);
        PyErr_SetRaisedException(e);
        throw nb::python_error();
    }
    PyObject *v = std::exchange(p.resume_value, nullptr);
    // No parked value means the awaitable returned None.
    return v ? nb::steal(v) : nb::none();
}

// Visits the frame's Python references: each parameter (either an Args pack or a single object),
// the roots, the delegate, parked values and the result. It stops at the first nonzero visit
// result, as Py_VISIT does.
int Coro::promise_type::traverse(visitproc visit, void *arg) const {
    for (uint8_t i = 0; i < n_params; ++i) {
        if (params[i].is_args) {
            if (int r = static_cast<const Args *>(params[i].where)->traverse(visit, arg))
                return r;
        } else {
            Py_VISIT(static_cast<const nb::object *>(params[i].where)->ptr());
        }
    }
    if (int r = roots.traverse(visit, arg))
        return r;
    Py_VISIT(delegate);
    Py_VISIT(resume_value);
    Py_VISIT(resume_error);
    Py_VISIT(result.ptr());
    return 0;
}

namespace {
// The frame allocated last on this thread; its promise is constructed right after.
thread_local const void *allocated_frame = nullptr;
// Size of that allocation, used to bound the frame range in adopt_frame.
thread_local std::size_t allocated_size = 0;
} // namespace

// Records every frame allocation so the promise constructed inside it can find its frame.
void *Coro::promise_type::operator new(std::size_t size) {
    void *frame = ::operator new(size);
    allocated_frame = frame;
    allocated_size = size;
    return frame;
}

void Coro::promise_type::operator delete(void *frame, std::size_t size) noexcept {
    ::operator delete(frame, size);
}

// The record is consumed on read, so it can be matched only once. The frame range is registered
// only if this promise really lies inside the recorded allocation.
void Coro::promise_type::adopt_frame() noexcept {
    auto *begin = static_cast<const char *>(std::exchange(allocated_frame, nullptr));
    auto *self = reinterpret_cast<const char *>(this);
    if (begin && self >= begin && self < begin + allocated_size)
        roots.set_frame(begin, allocated_size);
}

// The await iterator is resolved before suspending. Awaiting something that cannot be awaited
// therefore throws python_error inside the C++ body, at its await.
Coro::Awaiter Coro::promise_type::await_iter(nb::handle awaitable) {
    PyObject *it = awaitable_iter(awaitable.ptr());
    if (!it)
        throw nb::python_error();
    return Awaiter{this, it};
}

nb::object wrap_coro(Coro c, nb::handle name, nb::handle qualname) {
    nb::object origin;
    // Origins are computed only while origin tracking is enabled on this thread (a depth above
    // zero), and then only up to that many frames.
    if (int depth = PyThreadState_Get()->coroutine_origin_tracking_depth; depth > 0)
        origin = steal_or_throw(compute_origin(depth));
    auto *self = PyObject_GC_New(CoroObject, coro_type());
    if (!self)
        throw_current();
    // The Python object takes over the handle; c no longer owns the frame.
    self->h = c.release();
    self->name = Py_NewRef(name.ptr());
    self->qualname = Py_NewRef(qualname.ptr());
    self->origin = origin.release().ptr();
    self->started = false;
    self->running = false;
    PyObject_GC_Track((PyObject *)self);
    return nb::steal((PyObject *)self);
}

// Looks both methods up on the type, as `async with` does. A missing `__aexit__` therefore fails
// before `__aenter__` is ever called. exit receives the bound `__aexit__`, and the result of
// calling `__aenter__` is returned unawaited.
nb::object async_enter(nb::handle cm, nb::object &exit) {
    nb::handle t = (PyObject *)Py_TYPE(cm.ptr());
    nb::object aenter = getattr_or(t, "__aenter__", nb::none());
    nb::object aexit = getattr_or(t, "__aexit__", nb::none());
    if (aenter.is_none() || aexit.is_none())
        raise(PyExc_TypeError,
              "'%.100s' object does not support the asynchronous context manager protocol",
              Py_TYPE(cm.ptr())->tp_name);
    exit = steal_or_throw(PyMethod_New(aexit.ptr(), cm.ptr()));
    return aenter(cm);
}

// A normal exit passes three Nones. Otherwise it passes the exception's type, the instance and its
// traceback (None when it has none).
nb::object exit_awaitable(nb::handle exit, PyObject *exc) {
    if (!exc)
        return exit(nb::none(), nb::none(), nb::none());
    PyObject *tb = PyException_GetTraceback(exc);
    nb::object tbo = tb ? nb::steal(tb) : nb::none();
    return exit(nb::handle((PyObject *)Py_TYPE(exc)), nb::handle(exc), tbo);
}

// A later capture replaces and releases an earlier one.
void Pending::capture() {
    Py_XDECREF(exc);
    exc = current_exception_as_python();
}

void Pending::rethrow() {
    // Ownership of the exception goes back to the error indicator, and from there into the thrown
    // python_error.
    PyErr_SetRaisedException(std::exchange(exc, nullptr));
    throw nb::python_error();
}

namespace {

// The type is built once and reused on later calls. Besides the coroutine protocol, it carries a
// finalizer and clear for cycle collection.
PyTypeObject *coro_type() {
    static Kept kept;
    if (PyObject *t = kept.get())
        return (PyTypeObject *)t;
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, (void *)coro_dealloc},
        {Py_tp_traverse, (void *)coro_traverse},
        {Py_tp_clear, (void *)coro_clear},
        {Py_tp_finalize, (void *)coro_finalize},
        {Py_tp_methods, (void *)coro_methods},
        {Py_tp_getset, (void *)coro_getset},
        {Py_am_await, (void *)coro_await},
        {Py_am_send, (void *)coro_am_send},
        {0, nullptr}};
    static PyType_Spec spec = {"velmorix.coroutine", sizeof(CoroObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                                   Py_TPFLAGS_DISALLOW_INSTANTIATION,
                               slots};
    nb::object type = steal_or_throw(PyType_FromSpec(&spec));
    // Registered as a collections.abc.Coroutine so asyncio.iscoroutine() accepts it even
    // without looking at the methods.
    nb::object abc = import_module("collections.abc");
    // Registration runs once, when the type is built.
    abc.attr("Coroutine").attr("register")(type);
    return (PyTypeObject *)kept.keep(type.release().ptr());
}

// tp_iter returning self and tp_iternext make the wrapper an iterator, which is what
// awaitable_iter requires of `__await__` results.
PyTypeObject *coro_wrapper_type() {
    static Kept kept;
    if (PyObject *t = kept.get())
        return (PyTypeObject *)t;
    static PyType_Slot slots[] = {{Py_tp_dealloc, (void *)wrapper_dealloc},
                                  {Py_tp_traverse, (void *)wrapper_traverse},
                                  {Py_tp_iter, (void *)PyObject_SelfIter},
                                  {Py_tp_iternext, (void *)wrapper_iternext},
                                  {Py_tp_methods, (void *)wrapper_methods},
                                  {Py_am_send, (void *)wrapper_am_send},
                                  {0, nullptr}};
    static PyType_Spec spec = {"velmorix.coroutine_wrapper", sizeof(CoroWrapper), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                                   Py_TPFLAGS_DISALLOW_INSTANTIATION,
                               slots};
    return (PyTypeObject *)kept.keep(PyType_FromSpec(&spec));
}

// Only the two dunder methods and repr are exposed; instances come only from
// make_async_context_manager.
PyTypeObject *async_cm_type() {
    static Kept kept;
    if (PyObject *t = kept.get())
        return (PyTypeObject *)t;
    static PyType_Slot slots[] = {{Py_tp_dealloc, (void *)async_cm_dealloc},
                                  {Py_tp_traverse, (void *)async_cm_traverse},
                                  {Py_tp_clear, (void *)async_cm_clear},
                                  {Py_tp_repr, (void *)async_cm_repr},
                                  {Py_tp_methods, (void *)async_cm_methods},
                                  {0, nullptr}};
    static PyType_Spec spec = {"velmorix.async_context_manager", sizeof(AsyncCMObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                                   Py_TPFLAGS_DISALLOW_INSTANTIATION,
                               slots};
    return (PyTypeObject *)kept.keep(PyType_FromSpec(&spec));
}

} // namespace

} // namespace velmorix::rt

namespace velmorix::rt {

namespace {

// `raise` inside an exception handler links the new exception to the one being handled;
// the exits below run outside any handler, so the link is made here.
void chain_context(PyObject *raised, nb::handle handled) {
    // Nothing to link to, or the exception is being re-raised as itself.
    if (handled.is_none() || raised == handled.ptr())
        return;
    // If raised is already somewhere in handled's context chain, linking it would close a loop;
    // the chain is left as is.
    for (PyObject *c = handled.ptr(); c;) {
        if (c == raised)
            return;
        PyObject *next = PyException_GetContext(c);
        Py_XDECREF(next); // still referenced by `c`
        c = next;
    }
    // PyException_SetContext takes over the new reference.
    PyException_SetContext(raised, Py_NewRef(handled.ptr()));
}

// What these coroutines keep across an await lives in their `state` list and is reached
// through handles: the cycle collector sees a coroutine's parameters, not its locals, and
// an entered context's __aexit__ often leads back to the application that holds the
// coroutine.
nb::handle slot(nb::handle list, Py_ssize_t i) { return PyList_GET_ITEM(list.ptr(), i); }

// PyList_SetItem takes the new reference and releases the old item.
void set_slot(nb::handle list, Py_ssize_t i, nb::handle value) {
    PyList_SetItem(list.ptr(), i, Py_NewRef(value.ptr())); // cannot fail: a list, in range
}

// Leaves the entered contexts (state: [exits, exc]) innermost first; returns what still
// travels outwards: None when nothing does (or everything was suppressed), else the
// exception.
Coro unwind(nb::object state) {
    // Goes from the last entered exit to the first. Example with exits [a, b] and pending E: if
    // b(E) returns true, the pending slot becomes None and a is then called with three Nones.
    for (Py_ssize_t i = PyList_GET_SIZE(slot(state, 0).ptr()) - 1; i >= 0; --i) {
        Pending raised;
        try {
            // The pending exception is read afresh on each pass, because an inner exit may have
            // suppressed or replaced it.
            nb::handle pending = slot(state, 1);
            Local<> leaving = exit_awaitable(slot(slot(state, 0), i),
                                             pending.is_none() ? nullptr : pending.ptr());
            nb::object result = co_await std::move(leaving);
            // A true result suppresses only when something is pending. On a normal exit the result
            // is ignored.
            if (!slot(state, 1).is_none() && truthy(result))
                set_slot(state, 1, nb::none());
        } catch (...) {
            raised.capture();
        }
        // An exit that raises replaces the pending exception, chained to the one it was handling,
        // and the remaining exits then see the new one.
        if (raised) {
            chain_context(raised.exc, slot(state, 1));
            set_slot(state, 1, raised.exc);
        }
    }
    co_return nb::borrow(slot(state, 1));
}

// Takes both references over, so that no temporary of the awaiting frame keeps them.
nb::object unwinding(nb::object &&exits, nb::object &&exc) {
    // A fresh two-item list, filled with PyList_SET_ITEM, which takes over both references.
    nb::object state = steal_or_throw(PyList_New(2));
    PyList_SET_ITEM(state.ptr(), 0, exits.release().ptr());
    PyList_SET_ITEM(state.ptr(), 1, exc.release().ptr());
    return wrap_coro(unwind(std::move(state)), str<"unwind">(), str<"unwind">());
}

// Indices into the nested manager's state list. FACTORIES is a list of callables, each called with
// ARG to make a manager. EXITS holds the bound `__aexit__` of each context entered so far.
// ENTERING_EXIT holds that of the context currently being entered.
enum { FACTORIES, ARG, EXITS, ENTERING_EXIT };

// Enters each manager in order. A context is added to EXITS only after its `__aenter__` completes.
// A failure unwinds only the ones already entered, innermost first, passing them the failure.
Coro nested_enter(nb::object state) {
    // A fresh EXITS list on each entry, so contexts from an earlier use are never unwound again.
    set_slot(state, EXITS, nb::list());
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(slot(state, FACTORIES).ptr()); ++i) {
        Pending failed;
        try {
            Local<> entering;
            {
                nb::object exit;
                nb::object cm = slot(slot(state, FACTORIES), i)(slot(state, ARG));
                entering = async_enter(cm, exit);
                set_slot(state, ENTERING_EXIT, exit);
            }
            co_await std::move(entering);
            if (PyList_Append(slot(state, EXITS).ptr(), slot(state, ENTERING_EXIT).ptr()) < 0)
                throw_current();
        } catch (...) {
            failed.capture();
        }
        // Cleared on success and failure alike.
        set_slot(state, ENTERING_EXIT, nb::none());
        if (failed) {
            Local<> leaving = unwinding(nb::borrow(slot(state, EXITS)),
                                        nb::steal(std::exchange(failed.exc, nullptr)));
            nb::object left = co_await std::move(leaving);
            set_slot(state, EXITS, nb::list());
            // If the unwinding exits suppressed the failure, entering still cannot succeed, so it
            // fails with this RuntimeError.
            if (left.is_none())
                raise(PyExc_RuntimeError, "generator didn't yield");
            // Otherwise the exception that remains after unwinding is raised.
            PyErr_SetRaisedException(left.release().ptr());
            throw nb::python_error();
        }
    }
    co_return nb::none();
}

// Returns what `__aexit__` should return. Example: if exc E is suppressed by some exit, it returns
// True. With no exc it returns False. If E comes back unchanged, it returns False so the caller
// re-raises its own exception. If another exception comes back, that one is raised.
Coro nested_exit(nb::object state, nb::object exc) {
    Local<> leaving;
    {
        // EXITS is taken and reset before awaiting, so a later entry of the same manager starts
        // from an empty list.
        nb::object exits = nb::borrow(slot(state, EXITS));
        set_slot(state, EXITS, nb::list());
        leaving = unwinding(std::move(exits), nb::object(exc));
    }
    nb::object pending = co_await std::move(leaving);
    if (pending.is_none())
        co_return nb::bool_(!exc.is_none());
    if (pending.is(exc))
        co_return nb::bool_(false);
    PyErr_SetRaisedException(pending.release().ptr());
    throw nb::python_error();
}

} // namespace

// Builds the state list in the order the index enum expects.
nb::object nested_async_context(nb::handle qualname, nb::list factories, nb::object arg) {
    nb::list state;
    state.append(factories);
    state.append(arg);
    state.append(nb::list()); // EXITS
    state.append(nb::none()); // ENTERING_EXIT
    return make_async_context_manager(qualname, state, nested_enter, nested_exit);
}

} // namespace velmorix::rt
