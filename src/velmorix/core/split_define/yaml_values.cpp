/*
 * Names the kind of a description-file value and builds the `get` reader of a mapping value,
 * turning a missing `get` into an AttributeError that names the value, the file and its kind.
 */
#include "yaml_values.hpp"

namespace velmorix::core::split_define {

const char *yaml_kind(nb::handle value) {
    PyObject *v = value.ptr();
    if (v == Py_None)
        return "null";
    if (PyUnicode_Check(v))
        return "text";
    // Booleans are integers in Python, so this check must come before the number check, or true
    // would read as "a number".
    if (PyBool_Check(v))
        return "a boolean";
    if (PyLong_Check(v) || PyFloat_Check(v))
        return "a number";
    if (PyList_Check(v))
        return "a list";
    if (PyDict_Check(v))
        return "a mapping";
    return Py_TYPE(v)->tp_name;
}

nb::object file_named(nb::handle server) {
    nb::object path = rt::getattr_or(server, "_yaml_path", nb::none());
    return path.is_none() ? nb::object(nb::str("the YAML description")) : nb::object(nb::str(path));
}

nb::object getter_of(nb::handle mapping, nb::handle what, nb::handle server) {
    // Any object with a `get` attribute passes, not only a dict; errors other than AttributeError
    // propagate unchanged.
    nb::object get = nb::steal(PyObject_GetAttrString(mapping.ptr(), "get"));
    if (get.is_valid())
        return get;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError))
        rt::throw_current();
    PyErr_Clear();
    nb::object text = nb::str("{} in {} must be a mapping, not {}")
                          .format(what, file_named(server), nb::str(yaml_kind(mapping)));
    PyErr_SetObject(PyExc_AttributeError, text.ptr());
    throw nb::python_error();
}

} // namespace velmorix::core::split_define
