// The URL comes from whoever calls the tool, or starts a bridge's command. A path, a command
// or another scheme has no business here, and a URL that no HTTP request can carry would
// only fail at every listing of the server it is mounted on, for as long as it stays mounted
// (at every request, for a bridge): both are refused at once.
#include "velmorix/core/composition/mount_url.hpp"

#include <cstring>

namespace velmorix::core::composition {

namespace {

// Every HTTP peer is asked to take URIs of 8000 octets; no server's address is longer.
constexpr Py_ssize_t max_url_length = 8192;
// How much of a refused URL the error repeats.
constexpr Py_ssize_t shown_length = 200;

// "http://" or "https://", in any case.
bool has_http_scheme(PyObject *text) {
    for (const char *scheme : {"http://", "https://"}) {
        Py_ssize_t n = (Py_ssize_t)std::strlen(scheme);
        if (PyUnicode_GET_LENGTH(text) < n)
            continue;
        bool same = true;
        for (Py_ssize_t i = 0; i < n && same; ++i) {
            Py_UCS4 c = PyUnicode_READ_CHAR(text, i);
            if (c >= 'A' && c <= 'Z')
                c += 'a' - 'A';
            same = c == (Py_UCS4)scheme[i];
        }
        if (same)
            return true;
    }
    return false;
}

// NUL, CR, LF, tab...: the URL parser drops some of them unseen, and an HTTP request can
// carry none (a CR LF would start a header of the caller's choosing).
bool has_control_character(PyObject *text) {
    for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(text); i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(text, i);
        if (c < 0x20 || c == 0x7f)
            return true;
    }
    return false;
}

// What no host name holds (the HTTP client would escape it and look the result up).
bool has_bad_host_character(PyObject *host) {
    for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(host); i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(host, i);
        if (Py_UNICODE_ISSPACE(c) || (c < 0x80 && c && std::strchr("<>\"{}|\\^`", (int)c)))
            return true;
    }
    return false;
}

} // namespace

bool is_proxy_url(nb::handle url) {
    if (!PyUnicode_Check(url.ptr()))
        return false;
    PyObject *text = url.ptr();
    if (PyUnicode_GET_LENGTH(text) > max_url_length || has_control_character(text) ||
        !has_http_scheme(text))
        return false;
    try {
        nb::object parts = rt::import_module("urllib.parse").attr("urlsplit")(url);
        nb::object host = parts.attr("hostname");
        if (!rt::truthy(host) || has_bad_host_character(host.ptr()))
            return false;
        nb::object port = parts.attr("port"); // raises for a port out of range or not a number
        return port.is_none() || rt::truthy(port);
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_ValueError)) // brackets that do not close, a bad port, and the like
            return false;
        throw;
    }
}

nb::str shown_url(nb::handle url) {
    if (!PyUnicode_Check(url.ptr()) || PyUnicode_GET_LENGTH(url.ptr()) <= shown_length)
        return nb::str(nb::repr(url));
    Py_ssize_t length = PyUnicode_GET_LENGTH(url.ptr());
    nb::object start = rt::steal_or_throw(PyUnicode_Substring(url.ptr(), 0, shown_length));
    return nb::str("{!r}... ({} characters)").format(start, length);
}

void require_mountable_url(nb::handle url) {
    if (is_proxy_url(url))
        return;
    nb::object message =
        nb::str("Only http:// and https:// URLs can be mounted, got ") + shown_url(url);
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    throw nb::python_error();
}

} // namespace velmorix::core::composition
