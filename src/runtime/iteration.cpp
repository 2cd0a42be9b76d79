/*
 * Runs the loops declared with Iteration and ItemsIteration, and Python's tuple unpacking. begin()
 * calls advance() once, and each ++ calls it again. A loop ends when advance() leaves the current
 * handle empty, which Step's != End checks. Each loop owns the object it walks and its current
 * item, and reports both through visit to the cycle collector. unpack binds the values of `a, b =
 * value` and raises the errors Python raises; unpacked packs them into a tuple.
 */
#include "rt.hpp"

namespace velmorix::rt {

Iteration::Iteration(nb::object iterable) : FrameRoot(&visit) {
    // An exact list or tuple is walked by index, as its own iterator walks it (the length
    // is read at every step); anything else, a subclass included, through iter().
    PyObject *o = iterable.ptr();
    if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
        indexed_ = true;
        source_ = std::move(iterable);
    } else {
        source_ = steal_or_throw(PyObject_GetIter(o));
    }
}

void Iteration::advance() {
    if (indexed_) {
        PyObject *o = source_.ptr();
        bool list = PyList_CheckExact(o);
        Py_ssize_t size = list ? PyList_GET_SIZE(o) : PyTuple_GET_SIZE(o);
        // The size is read again at each step, so a list cut short by the loop body ends the loop
        // at its new length. For example, a 3-item list cleared after item 0 has index_ 1 and size
        // 0, so the loop stops.
        if (index_ < size) {
            // borrow takes a new reference, so the item stays alive even if the body removes it
            // from the list.
            current_ = nb::borrow(list ? PyList_GET_ITEM(o, index_) : PyTuple_GET_ITEM(o, index_));
            ++index_;
        } else {
            current_.reset();
        }
        return;
    }
    // PyIter_Next returns null both when the iterator is exhausted and on error. Only an error
    // leaves an exception set; a plain null leaves current_ empty and ends the loop.
    PyObject *next = PyIter_Next(source_.ptr());
    if (!next && PyErr_Occurred())
        throw_current();
    current_ = nb::steal(next);
}

int Iteration::visit(const FrameRoot *r, visitproc visit, void *arg) {
    auto *self = static_cast<const Iteration *>(r);
    Py_VISIT(self->source_.ptr());
    Py_VISIT(self->current_.ptr());
    return 0;
}

ItemsIteration::ItemsIteration(nb::object mapping) : FrameRoot(&visit) {
    if (PyDict_CheckExact(mapping.ptr())) {
        dict_ = true;
        size_ = PyDict_GET_SIZE(mapping.ptr());
        source_ = std::move(mapping);
    } else {
        nb::object items = mapping.attr("items")();
        source_ = steal_or_throw(PyObject_GetIter(items.ptr()));
    }
}

void ItemsIteration::advance() {
    if (dict_) {
        // PyDict_Next reads the table as it is now, so a dict changed by the loop's body
        // is never read out of bounds; Python's own check makes the change an error.
        if (PyDict_GET_SIZE(source_.ptr()) != size_) {
            size_ = -1; // stays an error, as the dict's iterator does
            raise(PyExc_RuntimeError, "dictionary changed size during iteration");
        }
        PyObject *k, *v;
        // pos_ is PyDict_Next's cursor. At the end both handles are reset, so the Step sees no key
        // and stops.
        if (PyDict_Next(source_.ptr(), &pos_, &k, &v)) {
            key_ = nb::borrow(k);
            value_ = nb::borrow(v);
        } else {
            key_.reset();
            value_.reset();
        }
        return;
    }
    PyObject *next = PyIter_Next(source_.ptr());
    if (!next) {
        if (PyErr_Occurred())
            throw_current();
        key_.reset();
        value_.reset();
        return;
    }
    nb::object item = nb::steal(next);
    // Each item from items() must unpack as exactly two values; any other length raises ValueError
    // here.
    std::array<nb::object, 2> pair = unpack<2>(item);
    key_ = std::move(pair[0]);
    value_ = std::move(pair[1]);
}

int ItemsIteration::visit(const FrameRoot *r, visitproc visit, void *arg) {
    auto *self = static_cast<const ItemsIteration *>(r);
    Py_VISIT(self->source_.ptr());
    Py_VISIT(self->key_.ptr());
    Py_VISIT(self->value_.ptr());
    return 0;
}

std::vector<nb::object> unpack(nb::handle value, size_t n) {
    std::vector<nb::object> out;
    out.reserve(n);
    PyObject *v = value.ptr();
    // An exact tuple of the right length is copied directly. Anything else, including a tuple of
    // the wrong length, goes through iteration so the errors match Python's.
    if (PyTuple_CheckExact(v) && (size_t)PyTuple_GET_SIZE(v) == n) {
        for (size_t i = 0; i < n; ++i)
            out.push_back(nb::borrow(PyTuple_GET_ITEM(v, (Py_ssize_t)i)));
        return out;
    }
    // Held for the whole unpacking: reading the items can run code that drops it.
    nb::object held = nb::borrow(value);
    PyObject *it = PyObject_GetIter(v);
    if (!it) {
        // The "non-iterable" wording is used only for a value with no iteration support at all. A
        // TypeError raised by a type's own __iter__ passes through unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(v)->tp_iter &&
            !PySequence_Check(v)) {
            PyErr_Clear();
            raise(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(v)->tp_name);
        }
        throw_current();
    }
    nb::object iter = nb::steal(it);
    for (size_t i = 0; i < n; ++i) {
        PyObject *item = PyIter_Next(it);
        if (!item) {
            if (PyErr_Occurred())
                throw_current();
            raise(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", n, i);
        }
        out.push_back(nb::steal(item));
    }
    // One more item is requested to detect a surplus. For example, n=2 over [1,2,3] gets 3 here
    // and raises "expected 2, got 3", because a list's size is known.
    PyObject *extra = PyIter_Next(it);
    if (!extra) {
        if (PyErr_Occurred())
            throw_current();
        return out;
    }
    Py_DECREF(extra);
    if (PyList_CheckExact(v) || PyTuple_CheckExact(v) || PyDict_CheckExact(v)) {
        Py_ssize_t size = PyDict_CheckExact(v) ? PyDict_Size(v) : Py_SIZE(v);
        raise(PyExc_ValueError, "too many values to unpack (expected %zu, got %zd)", n, size);
    }
    raise(PyExc_ValueError, "too many values to unpack (expected %zu)", n);
}

nb::tuple unpacked(nb::handle value, size_t n) {
    std::vector<nb::object> values = unpack(value, n);
    nb::object out = steal_or_throw(PyTuple_New((Py_ssize_t)n));
    for (size_t i = 0; i < n; ++i)
        PyTuple_SET_ITEM(out.ptr(), (Py_ssize_t)i, values[i].release().ptr());
    return nb::borrow<nb::tuple>(out);
}

} // namespace velmorix::rt
