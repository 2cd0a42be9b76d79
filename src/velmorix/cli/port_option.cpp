/*
 * Range-checks the parsed --port through Python comparisons, so an integer of any size works, and
 * refuses it through the parser's own `error`.
 */
#include "port_option.hpp"

namespace velmorix::cli {

nb::object parse_args_with_port(nb::handle parser, nb::handle args) {
    nb::object parsed = parser.attr("parse_args")(args);
    nb::object port = parsed.attr("port");
    auto compare = [&](long bound, int op) {
        int r = PyObject_RichCompareBool(port.ptr(), nb::int_(bound).ptr(), op);
        if (r < 0)
            rt::throw_current();
        return r == 1;
    };
    // For example, port 0 fails `compare(1, Py_LT)`, 65536 fails the upper bound, and 1 and 65535
    // both pass.
    if (!compare(1, Py_LT) && !compare(65535, Py_GT))
        return parsed;
    nb::str message = nb::str("argument --port: invalid port: {} (must be 1-65535)").format(port);
    parser.attr("error")(message);
    rt::raise(PyExc_SystemError, "ArgumentParser.error returned");
}

} // namespace velmorix::cli
