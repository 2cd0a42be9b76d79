// How argument values are written into a request (value_styles.hpp). The styles follow
// OpenAPI 3: "simple", "label" and "matrix" in a path, "form", "spaceDelimited",
// "pipeDelimited" and "deepObject" in a query or a form body, "simple" in a header, "form"
// in a cookie. Within an array or an object, each item is written as a scalar is written in
// the same place, and a value nested deeper as its JSON text: no style says more.
#include "velmorix/core/tools/http_tool/value_styles.hpp"

#include <cmath>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace velmorix::core::tools::http_tool::value_styles {

namespace {

using Kind = Style::Kind;

void append_utf8(std::string &out, nb::handle text) {
    Py_ssize_t n = 0;
    const char *s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!s)
        rt::throw_current();
    out.append(s, (size_t)n);
}

nb::object text_of(const std::string &s) { return nb::str(s.data(), s.size()); }

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '_' || c == '~';
}

const char HEX[] = "0123456789ABCDEF";

void percent(std::string &out, unsigned char c) {
    out.push_back('%');
    out.push_back(HEX[c >> 4]);
    out.push_back(HEX[c & 15]);
}

// Appends `text` percent-encoded as (part of) one path segment.
void append_segment(std::string &out, nb::handle text) {
    Py_ssize_t n = 0;
    const char *s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!s)
        rt::throw_current();
    for (Py_ssize_t i = 0; i < n; ++i) {
        unsigned char c = (unsigned char)s[i];
        if (unreserved(c))
            out.push_back((char)c);
        else
            percent(out, c);
    }
}

// A copy of `value` with every date or time inside mappings, lists and tuples as ISO
// text; `changed` tells whether there was one. The depth is bounded: a structure that
// loops is left for the JSON encoder to refuse.
nb::object with_iso_dates(nb::handle value, bool &changed, int depth = 0) {
    if (depth > 200)
        return nb::borrow(value);
    if (PyDict_Check(value.ptr())) {
        nb::dict out;
        for (auto [k, v] : rt::items(nb::borrow(value)))
            out[with_iso_dates(k, changed, depth + 1)] = with_iso_dates(v, changed, depth + 1);
        return out;
    }
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
        nb::list out;
        for (nb::handle v : value)
            out.append(with_iso_dates(v, changed, depth + 1));
        return out;
    }
    nb::object iso = iso_text(value);
    changed |= iso.is_valid();
    return iso.is_valid() ? iso : nb::borrow(value);
}

// json.dumps(value); a date or a time in it goes out as ISO text. Values JSON has no type
// for are rare, so the copy is made only after the encoder has refused one.
nb::object plain_json(JsonDumps &json, nb::handle value) {
    nb::object dumps = nb::borrow(json.get());
    try {
        return dumps(value);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_TypeError))
            throw;
        bool changed = false;
        nb::object plain = with_iso_dates(value, changed);
        if (!changed)
            throw;
        return dumps(plain);
    }
}

bool finite(PyObject *o) { return !PyFloat_Check(o) || std::isfinite(PyFloat_AS_DOUBLE(o)); }

bool is_container(PyObject *o) { return PyDict_Check(o) || PyList_Check(o) || PyTuple_Check(o); }

// non_finite for values nested deeper than the recursion below goes: the walk keeps its
// own stack. A container held by more than one reference (shared, or in a loop) is entered
// once; one held by a single reference is reached only through that holder and needs no
// record.
PyObject *non_finite_deep(PyObject *value) {
    std::vector<PyObject *> todo{value};
    std::unordered_set<PyObject *> entered;
    while (!todo.empty()) {
        PyObject *o = todo.back();
        todo.pop_back();
        if (!finite(o))
            return o;
        if (!is_container(o) || (Py_REFCNT(o) > 1 && !entered.insert(o).second))
            continue;
        if (PyDict_Check(o)) {
            Py_ssize_t pos = 0;
            PyObject *k, *x;
            while (PyDict_Next(o, &pos, &k, &x)) {
                todo.push_back(x);
                todo.push_back(k);
            }
        } else {
            for (Py_ssize_t i = PySequence_Fast_GET_SIZE(o); i-- > 0;)
                todo.push_back(PySequence_Fast_GET_ITEM(o, i));
        }
    }
    return nullptr;
}

// The first NaN or infinity in `value`, through dicts (keys too, which JSON writes as
// text), lists and tuples, or null. The encoder would write it as NaN or Infinity, which
// is no JSON: a service would refuse the body or read something else. Bodies are shallow:
// a few levels are walked here without any allocation. No Python code runs, so borrowed
// references stay valid.
PyObject *non_finite_in(PyObject *value, int depth) {
    if (!is_container(value))
        return finite(value) ? nullptr : value;
    if (depth > 32)
        return non_finite_deep(value);
    if (PyDict_Check(value)) {
        Py_ssize_t pos = 0;
        PyObject *k, *x;
        while (PyDict_Next(value, &pos, &k, &x))
            for (PyObject *o : {k, x})
                if (PyObject *found = non_finite_in(o, depth + 1))
                    return found;
        return nullptr;
    }
    for (Py_ssize_t i = 0, n = PySequence_Fast_GET_SIZE(value); i < n; ++i)
        if (PyObject *found = non_finite_in(PySequence_Fast_GET_ITEM(value, i), depth + 1))
            return found;
    return nullptr;
}

nb::object non_finite(nb::handle value) {
    PyObject *found = non_finite_in(value.ptr(), 0);
    return found ? nb::borrow(found) : nb::object();
}

[[noreturn]] void raise_non_finite(nb::handle number, nb::handle name) {
    rt::raise(PyExc_ValueError, "Non-finite number %R in property %S cannot be sent as JSON",
              number.ptr(), name.ptr());
}

bool ascii_is(PyObject *text, std::string_view word) {
    if (!PyUnicode_Check(text) || !PyUnicode_IS_ASCII(text))
        return false;
    return std::string_view((const char *)PyUnicode_DATA(text),
                            (size_t)PyUnicode_GET_LENGTH(text)) == word;
}

bool style_named(PyObject *text, Kind &kind) {
    const std::pair<const char *, Kind> names[] = {
        {"simple", Kind::Simple},
        {"label", Kind::Label},
        {"matrix", Kind::Matrix},
        {"form", Kind::Form},
        {"spaceDelimited", Kind::SpaceDelimited},
        {"pipeDelimited", Kind::PipeDelimited},
        {"deepObject", Kind::DeepObject}};
    for (auto [name, k] : names)
        if (ascii_is(text, name)) {
            kind = k;
            return true;
        }
    return false;
}

bool place_takes(Place place, Kind kind) {
    switch (place) {
    case Place::Path:
        return kind == Kind::Simple || kind == Kind::Label || kind == Kind::Matrix;
    case Place::Header:
        return kind == Kind::Simple;
    case Place::Cookie:
        return kind == Kind::Form;
    default:
        return kind == Kind::Form || kind == Kind::SpaceDelimited ||
               kind == Kind::PipeDelimited || kind == Kind::DeepObject;
    }
}

nb::object dict_item(nb::handle mapping, nb::handle key) {
    PyObject *v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (!v && PyErr_Occurred())
        rt::throw_current();
    return v ? nb::borrow(v) : nb::object();
}

// An item of an array, or a property value of an object, as text in `place`: a value nested
// in it as JSON text; in the query what the HTTP library writes for a scalar there.
nb::object item_text(JsonDumps &json, Place place, nb::handle name, nb::handle v) {
    if (is_structured(v))
        return json_text(json, v, name);
    if (place == Place::Query) {
        if (v.ptr() == Py_True)
            return nb::str("true");
        if (v.ptr() == Py_False)
            return nb::str("false");
        if (v.is_none())
            return nb::str("");
    }
    return text_form(v);
}

// The items of an array as (empty, text), or the properties of an object as (key, text).
// The pairs are taken before any text is made: making one may run Python code.
std::vector<std::pair<nb::object, nb::object>> items_of(JsonDumps &json, Place place,
                                                        nb::handle name, nb::handle value) {
    std::vector<std::pair<nb::object, nb::object>> raw, out;
    if (PyDict_Check(value.ptr())) {
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(value.ptr(), &pos, &k, &v))
            raw.emplace_back(nb::borrow(k), nb::borrow(v));
    } else {
        nb::object seq = rt::steal_or_throw(PySequence_Tuple(value.ptr()));
        for (nb::handle v : seq)
            raw.emplace_back(nb::object(), nb::borrow(v));
    }
    for (auto &[k, v] : raw)
        out.emplace_back(k.is_valid() ? text_form(k) : nb::object(),
                         item_text(json, place, name, v));
    return out;
}

// Items joined by `sep`, an object's as key, sep, value, sep, ... (the unexploded form).
nb::object joined(const std::vector<std::pair<nb::object, nb::object>> &items, char sep) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i)
            out.push_back(sep);
        if (items[i].first.is_valid()) {
            append_utf8(out, items[i].first);
            out.push_back(sep);
        }
        append_utf8(out, items[i].second);
    }
    return text_of(out);
}

bool cookie_octet(unsigned char c) {
    // RFC 6265's cookie-octet, less "%", which marks what was encoded
    return c == 0x21 || (c >= 0x23 && c <= 0x2B && c != 0x25) || (c >= 0x2D && c <= 0x3A) ||
           (c >= 0x3C && c <= 0x5B) || (c >= 0x5D && c <= 0x7E);
}

bool token_char(Py_UCS4 c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           (c < 0x80 &&
            std::string_view("!#$%&'*+-.^_`|~").find((char)c) != std::string_view::npos);
}

} // namespace

// A YAML document's unquoted ISO dates are read as date and datetime objects, and reach
// requests as defaults. Their text form str() writes a blank between date and time, and
// JSON has no type for them; a server reads ISO text, which is what they go out as.
nb::object iso_text(nb::handle value) {
    PyObject *v = value.ptr();
    if (v == Py_None || PyUnicode_CheckExact(v) || PyLong_CheckExact(v) ||
        PyFloat_CheckExact(v) || PyBool_Check(v) || PyDict_CheckExact(v) || PyList_CheckExact(v))
        return nb::object();
    nb::object datetime = rt::import_module("datetime");
    nb::object date = datetime.attr("date"), time = datetime.attr("time");
    nb::object kinds = nb::make_tuple(date, time);
    int r = PyObject_IsInstance(v, kinds.ptr());
    if (r < 0)
        rt::throw_current();
    return r ? value.attr("isoformat")() : nb::object();
}

nb::object text_form(nb::handle value) {
    nb::object iso = iso_text(value);
    return iso.is_valid() ? iso : rt::steal_or_throw(PyObject_Str(value.ptr()));
}

nb::object wire_value(nb::handle value) {
    nb::object iso = iso_text(value);
    return iso.is_valid() ? iso : nb::borrow(value);
}

nb::handle JsonDumps::get() {
    if (!dumps_.is_valid()) {
        nb::object json = rt::lookup_global(globals_, rt::str<"json">());
        dumps_ = rt::steal_or_throw(PyObject_GetAttr(json.ptr(), rt::str<"dumps">().ptr()));
    }
    return dumps_;
}

nb::object json_text(JsonDumps &json, nb::handle value, nb::handle name) {
    if (nb::object bad = non_finite(value); bad.is_valid())
        raise_non_finite(bad, name);
    return plain_json(json, value);
}

nb::object json_body(JsonDumps &json, nb::handle body) {
    if (PyDict_Check(body.ptr())) {
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(body.ptr(), &pos, &k, &v))
            if (nb::object bad = non_finite(v); bad.is_valid())
                raise_non_finite(bad, nb::borrow(k));
    }
    return plain_json(json, body);
}

nb::object encode_segment(nb::handle text) {
    Py_ssize_t n = 0;
    const char *s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!s)
        rt::throw_current();
    Py_ssize_t i = 0;
    while (i < n && unreserved((unsigned char)s[i]))
        ++i;
    if (i == n)
        return nb::borrow(text);
    std::string out;
    out.reserve((size_t)n * 3);
    append_segment(out, text);
    return text_of(out);
}

Style style_of(nb::handle holder, Place place) {
    Kind kind = place == Place::Path || place == Place::Header ? Kind::Simple : Kind::Form;
    nb::object explode;
    if (holder.is_valid() && PyDict_Check(holder.ptr())) {
        nb::object named = dict_item(holder, rt::str<"style">());
        Kind k;
        if (named.is_valid() && style_named(named.ptr(), k) && place_takes(place, k))
            kind = k;
        explode = dict_item(holder, rt::str<"explode">());
    }
    bool exploded = explode.is_valid() && !explode.is_none() ? rt::truthy(explode)
                                                             : kind == Kind::Form;
    return {kind, exploded};
}

bool is_array(nb::handle value) { return PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()); }

bool is_structured(nb::handle value) { return is_array(value) || PyDict_Check(value.ptr()); }

nb::object path_text(JsonDumps &json, nb::handle name, nb::handle value, Style style) {
    if (style.kind == Kind::Simple && !is_structured(value))
        return encode_segment(text_form(value));
    std::string out;
    nb::object own = text_form(name);
    if (!is_structured(value)) {
        nb::object text = text_form(value);
        if (style.kind == Kind::Label)
            out.push_back('.');
        if (style.kind == Kind::Matrix) {
            out.push_back(';');
            append_segment(out, own);
            if (PyUnicode_GET_LENGTH(text.ptr()))
                out.push_back('=');
        }
        append_segment(out, text);
        return text_of(out);
    }
    auto items = items_of(json, Place::Path, name, value);
    if (items.empty())
        return nb::str("");
    bool exploded = style.explode;
    if (style.kind == Kind::Matrix && exploded) {
        // ;name=item;name=item, or ;key=value;key=value
        for (auto &[key, text] : items) {
            out.push_back(';');
            append_segment(out, key.is_valid() ? key : own);
            if (PyUnicode_GET_LENGTH(text.ptr()))
                out.push_back('=');
            append_segment(out, text);
        }
        return text_of(out);
    }
    char sep = style.kind == Kind::Label && exploded ? '.' : ',';
    if (style.kind == Kind::Label)
        out.push_back('.');
    if (style.kind == Kind::Matrix) {
        out.push_back(';');
        append_segment(out, own);
        out.push_back('=');
    }
    for (size_t i = 0; i < items.size(); ++i) {
        if (i)
            out.push_back(sep);
        if (items[i].first.is_valid()) {
            append_segment(out, items[i].first);
            out.push_back(exploded ? '=' : ',');
        }
        append_segment(out, items[i].second);
    }
    return text_of(out);
}

nb::object header_text(JsonDumps &json, nb::handle name, nb::handle value, Style style) {
    auto items = items_of(json, Place::Header, name, value);
    if (!style.explode || !PyDict_Check(value.ptr()))
        return joined(items, ',');
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i)
            out.push_back(',');
        append_utf8(out, items[i].first);
        out.push_back('=');
        append_utf8(out, items[i].second);
    }
    return text_of(out);
}

nb::object cookie_text(JsonDumps &json, nb::handle name, nb::handle value) {
    nb::object text = is_structured(value) ? joined(items_of(json, Place::Cookie, name, value), ',')
                                           : text_form(value);
    Py_ssize_t n = 0;
    const char *s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!s)
        rt::throw_current();
    Py_ssize_t i = 0;
    while (i < n && cookie_octet((unsigned char)s[i]))
        ++i;
    if (i == n)
        return text;
    std::string out(s, (size_t)i);
    for (; i < n; ++i) {
        unsigned char c = (unsigned char)s[i];
        if (cookie_octet(c))
            out.push_back((char)c);
        else
            percent(out, c);
    }
    return text_of(out);
}

void check_cookie_name(nb::handle name) {
    bool ok = PyUnicode_Check(name.ptr()) && PyUnicode_GET_LENGTH(name.ptr()) > 0;
    if (ok) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(name.ptr());
        int kind = PyUnicode_KIND(name.ptr());
        const void *data = PyUnicode_DATA(name.ptr());
        for (Py_ssize_t i = 0; ok && i < n; ++i)
            ok = token_char(PyUnicode_READ(kind, data, i));
    }
    if (!ok)
        rt::raise(PyExc_ValueError,
                  "Invalid cookie name %R: a cookie name is made of letters, digits and "
                  "!#$%%&'*+-.^_`|~ alone",
                  name.ptr());
}

std::vector<Field> form_fields(JsonDumps &json, Place place, nb::handle name, nb::handle value,
                               Style style) {
    std::vector<Field> out;
    Kind kind = style.kind;
    char sep = kind == Kind::SpaceDelimited ? ' ' : kind == Kind::PipeDelimited ? '|' : ',';
    // An item that goes as a field of its own: the query hands scalars to the HTTP library
    // as they are (it writes True as "true"); a body writes them by their text form.
    auto field_value = [&](nb::handle v) -> nb::object {
        if (is_structured(v))
            return json_text(json, v, name);
        return place == Place::Query ? wire_value(v) : text_form(v);
    };
    if (!PyDict_Check(value.ptr())) {
        nb::object seq = rt::steal_or_throw(PySequence_Tuple(value.ptr()));
        if (PyTuple_GET_SIZE(seq.ptr()) == 0)
            return out;
        // deepObject describes objects alone; an array under it repeats its name, as "form"
        if (style.explode || kind == Kind::DeepObject) {
            nb::list items;
            for (nb::handle v : seq)
                if (place == Place::Query || !v.is_none())
                    items.append(field_value(v));
            out.push_back({nb::borrow(name), items, true, false});
        } else {
            out.push_back({nb::borrow(name), joined(items_of(json, place, name, seq), sep)});
        }
        return out;
    }
    if (PyDict_GET_SIZE(value.ptr()) == 0)
        return out;
    if (kind != Kind::DeepObject && !style.explode) {
        out.push_back({nb::borrow(name), joined(items_of(json, place, name, value), sep)});
        return out;
    }
    std::vector<std::pair<nb::object, nb::object>> raw;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(value.ptr(), &pos, &k, &v))
        raw.emplace_back(nb::borrow(k), nb::borrow(v));
    nb::object own = text_form(name);
    for (auto &[key, v] : raw) {
        if (place == Place::Body && v.is_none())
            continue; // as a body field without value
        nb::object field = text_form(key);
        if (kind == Kind::DeepObject)
            field = rt::steal_or_throw(PyUnicode_FromFormat("%U[%U]", own.ptr(), field.ptr()));
        out.push_back({field, field_value(v), false, true});
    }
    return out;
}

} // namespace velmorix::core::tools::http_tool::value_styles
