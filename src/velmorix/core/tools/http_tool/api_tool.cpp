// ApiTool: runs one tool bundle as an HTTP request. Placing the arguments, coercing the
// body values to their schema types and filling the path are pure work over Python values,
// done here without leaving C++ unless a caller has overridden one of the methods.
#include "runtime/klass.hpp"
#include "velmorix/core/tools/http_tool/value_styles.hpp"

#include <cmath>
#include <random>
#include <string>
#include <string_view>
#include <utility>

namespace velmorix::core::tools::http_tool::api_tool {

namespace {

using rt::Args;
using rt::P;
using namespace value_styles;

// The methods as this module made them. A lookup through the instance that yields one of
// these may call the C++ side directly; anything else (an override, a patch) is called.
// Strong references: a stale entry after a reload only costs the fast path.
struct Own {
    PyObject *any_of = nullptr, *property_type = nullptr, *parameter_value = nullptr;
} own;

bool is_own_method(PyObject *bound, PyObject *self, PyObject *fn) {
    return PyMethod_Check(bound) && PyMethod_GET_FUNCTION(bound) == fn &&
           PyMethod_GET_SELF(bound) == self;
}

// Error protocol inside this file's hot paths: an invalid object means a Python error is
// set. C++ exceptions cost microseconds, and failed conversions are routine here.
using Obj = nb::object;
inline Obj steal(PyObject *o) { return nb::steal(o); }
inline Obj fail() { return Obj(); }

// `key in mapping`
int has_key(PyObject *mapping, PyObject *key) {
    if (PyDict_CheckExact(mapping))
        return PyDict_Contains(mapping, key);
    return PySequence_Contains(mapping, key);
}

// `mapping.get(key, fallback)`, with the AttributeError of a value that is no mapping.
Obj get_or(PyObject *mapping, PyObject *key, PyObject *fallback) {
    if (PyDict_CheckExact(mapping)) {
        PyObject *v = PyDict_GetItemWithError(mapping, key);
        if (v)
            return nb::borrow(v);
        if (PyErr_Occurred())
            return fail();
        return nb::borrow(fallback);
    }
    Obj get = steal(PyObject_GetAttr(mapping, rt::str<"get">().ptr()));
    if (!get.is_valid())
        return fail();
    PyObject *args[] = {key, fallback};
    return steal(PyObject_Vectorcall(get.ptr(), args, 2, nullptr));
}

// `value == text`, the value being the left operand.
int equals_text(PyObject *value, nb::handle text) {
    if (value == text.ptr())
        return 1;
    if (PyUnicode_CheckExact(value))
        return PyUnicode_Compare(value, text.ptr()) == 0;
    return PyObject_RichCompareBool(value, text.ptr(), Py_EQ);
}

bool conversion_failed() {
    return PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_TypeError);
}

// Failed conversions are routine here: text_form under this file's error protocol.
Obj text_form_or_fail(PyObject *value) {
    try {
        return text_form(value);
    } catch (nb::python_error &e) {
        e.restore();
        return fail();
    }
}

// The schema types that convert a value. Structure covers "object" and "array".
enum class Kind { Integer, Number, String, Boolean, Null, Structure, Other, Error };

std::string_view ascii_view(PyObject *text) {
    return {(const char *)PyUnicode_DATA(text), (size_t)PyUnicode_GET_LENGTH(text)};
}

// What a schema's "type" value names. Plain text is read directly; anything else is
// compared with `==` in the order the types are tried, as far as `last` goes.
Kind kind_of(PyObject *type, Kind last) {
    if (PyUnicode_CheckExact(type)) {
        if (!PyUnicode_IS_ASCII(type))
            return Kind::Other;
        std::string_view s = ascii_view(type);
        Kind k = s == "integer" || s == "int" ? Kind::Integer
                 : s == "number"              ? Kind::Number
                 : s == "string"              ? Kind::String
                 : s == "boolean"             ? Kind::Boolean
                 : s == "null"                ? Kind::Null
                 : s == "object" || s == "array" ? Kind::Structure
                                                 : Kind::Other;
        return k > last ? Kind::Other : k;
    }
    const std::pair<nb::handle, Kind> names[] = {
        {rt::str<"integer">(), Kind::Integer}, {rt::str<"int">(), Kind::Integer},
        {rt::str<"number">(), Kind::Number},   {rt::str<"string">(), Kind::String},
        {rt::str<"boolean">(), Kind::Boolean}, {rt::str<"null">(), Kind::Null},
        {rt::str<"object">(), Kind::Structure}, {rt::str<"array">(), Kind::Structure}};
    for (auto [name, k] : names) {
        if (k > last)
            break;
        int r = PyObject_RichCompareBool(type, name.ptr(), Py_EQ);
        if (r < 0)
            return Kind::Error;
        if (r)
            return k;
    }
    return Kind::Other;
}

// Failed conversions are routine (text tried as an integer, then as text), and raising
// costs more than the conversion. For printable ASCII text the host's grammar for int()
// and float() is checked here first: text it would refuse is refused without an
// exception. Anything else goes to the host, which has the last word.
enum class Literal { Invalid, Unsure };

bool printable_ascii(PyObject *text) {
    if (!PyUnicode_CheckExact(text) || !PyUnicode_IS_ASCII(text))
        return false;
    for (char c : ascii_view(text))
        if (c < 0x20 || c > 0x7e)
            return false;
    return true;
}

// digit (["_"] digit)*, from i; returns the end, or npos when malformed or empty.
size_t digit_part(std::string_view s, size_t i) {
    auto digit = [&](size_t j) { return j < s.size() && s[j] >= '0' && s[j] <= '9'; };
    if (!digit(i))
        return std::string_view::npos;
    while (digit(i + 1) || (i + 2 < s.size() + 1 && s[i + 1] == '_' && digit(i + 2)))
        i += s[i + 1] == '_' ? 2 : 1;
    return i + 1;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && s.front() == ' ')
        s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ')
        s.remove_suffix(1);
    return s;
}

Literal int_literal(std::string_view s) {
    s = trimmed(s);
    size_t i = !s.empty() && (s[0] == '+' || s[0] == '-') ? 1 : 0;
    return digit_part(s, i) == s.size() ? Literal::Unsure : Literal::Invalid;
}

Literal float_literal(std::string_view s) {
    s = trimmed(s);
    size_t i = !s.empty() && (s[0] == '+' || s[0] == '-') ? 1 : 0;
    std::string_view rest = s.substr(i);
    auto is_word = [&](std::string_view w) {
        if (rest.size() != w.size())
            return false;
        for (size_t j = 0; j < w.size(); ++j)
            if ((rest[j] | 0x20) != w[j])
                return false;
        return true;
    };
    if (is_word("inf") || is_word("infinity") || is_word("nan"))
        return Literal::Unsure;
    size_t end = digit_part(s, i);
    bool digits = end != std::string_view::npos;
    i = digits ? end : i;
    if (i < s.size() && s[i] == '.') {
        size_t fraction = digit_part(s, i + 1);
        if (fraction != std::string_view::npos)
            i = fraction, digits = true;
        else
            ++i;
    }
    if (!digits)
        return Literal::Invalid;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        size_t j = i + 1 < s.size() && (s[i + 1] == '+' || s[i + 1] == '-') ? i + 2 : i + 1;
        i = digit_part(s, j);
        if (i == std::string_view::npos)
            return Literal::Invalid;
    }
    return i == s.size() ? Literal::Unsure : Literal::Invalid;
}

// int(value); null without an error set when the value is surely no integer: text that
// is no integer literal, or a number with a fraction, which int() would cut off. A number
// the service gets must be the number the caller gave.
Obj to_int(PyObject *value, bool &refused) {
    refused = printable_ascii(value) && int_literal(ascii_view(value)) == Literal::Invalid;
    if (refused || PyLong_Check(value))
        return refused ? Obj() : steal(PyNumber_Long(value));
    if (PyFloat_Check(value)) {
        double d = PyFloat_AS_DOUBLE(value);
        // NaN and the infinities go on to int(), whose errors the rules keep
        refused = std::isfinite(d) && d != std::floor(d);
        return refused ? Obj() : steal(PyNumber_Long(value));
    }
    Obj result = steal(PyNumber_Long(value));
    if (!result.is_valid() || PyUnicode_Check(value) || PyBytes_Check(value) ||
        PyByteArray_Check(value))
        return result;
    // Any other number (a Decimal, a Fraction) converts only when nothing is lost
    int same = PyObject_RichCompareBool(value, result.ptr(), Py_EQ);
    if (same < 0)
        return fail();
    refused = same == 0;
    return refused ? Obj() : result;
}

// "number": float when the text form has a full stop, else int.
Obj to_number(PyObject *value, bool &refused) {
    refused = false;
    Obj text = steal(PyObject_Str(value));
    if (!text.is_valid())
        return fail();
    Py_ssize_t dot = PyUnicode_FindChar(text.ptr(), '.', 0, PyUnicode_GET_LENGTH(text.ptr()), 1);
    if (dot == -2)
        return fail();
    if (dot < 0)
        return to_int(value, refused);
    refused = printable_ascii(value) && float_literal(ascii_view(value)) == Literal::Invalid;
    return refused ? Obj() : steal(PyNumber_Float(value));
}

Obj json_loads(PyObject *globals, PyObject *text) {
    try {
        Obj json = rt::lookup_global(globals, rt::str<"json">());
        Obj loads = steal(PyObject_GetAttr(json.ptr(), rt::str<"loads">().ptr()));
        if (!loads.is_valid())
            return fail();
        return steal(PyObject_CallOneArg(loads.ptr(), text));
    } catch (nb::python_error &e) {
        e.restore();
        return fail();
    }
}

// Text read as a boolean word: 1 true, 0 false, -1 neither, -2 error.
int boolean_word(PyObject *value) {
    Obj text = steal(PyObject_Str(value));
    if (!text.is_valid())
        return -2;
    // No character outside ASCII lower-cases to these words; only ASCII needs comparing.
    if (PyUnicode_IS_ASCII(text.ptr())) {
        std::string_view s = ascii_view(text.ptr());
        auto is = [&](std::string_view word) {
            if (s.size() != word.size())
                return false;
            for (size_t i = 0; i < s.size(); ++i)
                if ((s[i] >= 'A' && s[i] <= 'Z' ? s[i] + 32 : s[i]) != word[i])
                    return false;
            return true;
        };
        return is("true") || is("1") ? 1 : is("false") || is("0") ? 0 : -1;
    }
    return -1;
}

Obj convert_any_of(PyObject *globals, PyObject *self, PyObject *property_def, PyObject *value,
                   PyObject *any_of, PyObject *max_recursive);

// self._convert_body_property_any_of(property_def, value, any_of[, max_recursive])
Obj any_of_through(PyObject *globals, PyObject *self, PyObject *property_def, PyObject *value,
                   PyObject *any_of, PyObject *max_recursive) {
    Obj method = steal(PyObject_GetAttr(self, rt::str<"_convert_body_property_any_of">().ptr()));
    if (!method.is_valid())
        return fail();
    if (is_own_method(method.ptr(), self, own.any_of)) {
        if (max_recursive)
            return convert_any_of(globals, self, property_def, value, any_of, max_recursive);
        Obj budget = steal(PyLong_FromLong(10));
        return convert_any_of(globals, self, property_def, value, any_of, budget.ptr());
    }
    PyObject *args[] = {property_def, value, any_of, max_recursive};
    return steal(PyObject_Vectorcall(method.ptr(), args, max_recursive ? 4 : 3, nullptr));
}

// One alternative of an "anyOf" list: sets `done` when it gave the result; an invalid
// result with no error set means the alternative did not fit.
Obj try_alternative(PyObject *globals, PyObject *self, PyObject *property_def, PyObject *value,
                    PyObject *alternative, PyObject *max_recursive, bool &done) {
    done = false;
    bool refused = false;
    int r = has_key(alternative, rt::str<"type">().ptr());
    if (r < 0)
        return fail();
    if (r) {
        Obj type = steal(PyObject_GetItem(alternative, rt::str<"type">().ptr()));
        if (!type.is_valid())
            return fail();
        Obj result;
        switch (kind_of(type.ptr(), Kind::Null)) {
        case Kind::Error:
            return fail();
        case Kind::Integer:
            result = to_int(value, refused);
            break;
        case Kind::Number:
            result = to_number(value, refused);
            break;
        case Kind::String:
            result = text_form_or_fail(value);
            break;
        case Kind::Boolean: {
            int word = boolean_word(value);
            if (word == -2)
                return fail();
            if (word < 0)
                return Obj();
            result = nb::bool_(word == 1);
            break;
        }
        default:
            // "null" takes only None, which never gets here; the rest convert nothing.
            return Obj();
        }
        done = !refused;
        return result;
    }
    r = has_key(alternative, rt::str<"anyOf">().ptr());
    if (r < 0)
        return fail();
    if (r) {
        Obj nested = steal(PyObject_GetItem(alternative, rt::str<"anyOf">().ptr()));
        if (!nested.is_valid())
            return fail();
        if (PyList_Check(nested.ptr())) {
            Obj one = steal(PyLong_FromLong(1));
            Obj budget = steal(PyNumber_Subtract(max_recursive, one.ptr()));
            if (!budget.is_valid())
                return fail();
            done = true;
            return any_of_through(globals, self, property_def, value, nested.ptr(), budget.ptr());
        }
    }
    return Obj();
}

Obj convert_any_of(PyObject *globals, PyObject *self, PyObject *property_def, PyObject *value,
                   PyObject *any_of, PyObject *max_recursive) {
    Obj zero = steal(PyLong_FromLong(0));
    int exhausted = PyObject_RichCompareBool(max_recursive, zero.ptr(), Py_LE);
    if (exhausted < 0)
        return fail();
    if (exhausted) {
        PyErr_SetString(PyExc_Exception, "Max recursion depth reached");
        return fail();
    }
    // None is sent as null, whatever the schema allows.
    if (value == Py_None)
        return nb::none();
    int any = PyObject_IsTrue(any_of);
    if (any < 0)
        return fail();
    if (!any)
        return nb::borrow(value);
    Obj iter = steal(PyObject_GetIter(any_of));
    if (!iter.is_valid())
        return fail();
    while (Obj alternative = steal(PyIter_Next(iter.ptr()))) {
        bool done;
        Obj r = try_alternative(globals, self, property_def, value, alternative.ptr(),
                                max_recursive, done);
        if (!r.is_valid() && PyErr_Occurred()) {
            if (!conversion_failed())
                return fail();
            PyErr_Clear();
            continue;
        }
        if (done)
            return r;
    }
    if (PyErr_Occurred())
        return fail();
    return nb::borrow(value);
}

// The conversion of one property; `current` is what a failed conversion returns. An
// invalid result with no error set is such a failure.
Obj convert_type_steps(PyObject *globals, PyObject *self, PyObject *property_def, Obj &current) {
    PyObject *value = current.ptr();
    bool refused = false;
    int r = has_key(property_def, rt::str<"type">().ptr());
    if (r < 0)
        return fail();
    if (r) {
        Obj type = steal(PyObject_GetItem(property_def, rt::str<"type">().ptr()));
        if (!type.is_valid())
            return fail();
        switch (kind_of(type.ptr(), Kind::Structure)) {
        case Kind::Error:
            return fail();
        case Kind::Integer:
            return to_int(value, refused);
        case Kind::Number:
            return to_number(value, refused);
        case Kind::String:
            return text_form_or_fail(value);
        case Kind::Boolean: {
            if (PyUnicode_Check(value)) {
                // A boolean word says what it means: "false" must not become True. Any
                // other text keeps the truth test ("" is False, "yes" is True).
                int word = boolean_word(value);
                if (word == -2)
                    return fail();
                if (word >= 0)
                    return Obj(nb::bool_(word == 1));
            }
            int truth = PyObject_IsTrue(value);
            return truth < 0 ? fail() : Obj(nb::bool_(truth == 1));
        }
        case Kind::Structure: {
            if (!PyUnicode_Check(value))
                return nb::borrow(value);
            // Valid JSON is taken as written (its apostrophes are data); only text that
            // does not parse gets its single quotes read as double quotes. Text with a
            // single quote and no double quote cannot be JSON: it has no strings.
            bool single = PyUnicode_FindChar(value, '\'', 0, PY_SSIZE_T_MAX, 1) >= 0;
            bool is_json_candidate =
                !single || PyUnicode_FindChar(value, '"', 0, PY_SSIZE_T_MAX, 1) >= 0;
            if (is_json_candidate) {
                Obj parsed = json_loads(globals, value);
                if (parsed.is_valid() || !PyErr_ExceptionMatches(PyExc_ValueError))
                    return parsed;
                PyErr_Clear();
            }
            if (!single)
                return Obj();
            Obj swapped = steal(
                PyUnicode_Replace(value, rt::str<"'">().ptr(), rt::str<"\"">().ptr(), -1));
            if (!swapped.is_valid())
                return fail();
            current = swapped;
            return json_loads(globals, swapped.ptr());
        }
        default: // "null", and types that convert nothing
            return nb::borrow(value);
        }
    }
    r = has_key(property_def, rt::str<"anyOf">().ptr());
    if (r < 0)
        return fail();
    if (r) {
        Obj any_of = steal(PyObject_GetItem(property_def, rt::str<"anyOf">().ptr()));
        if (!any_of.is_valid())
            return fail();
        if (PyList_Check(any_of.ptr()))
            return any_of_through(globals, self, property_def, value, any_of.ptr(), nullptr);
    }
    return nb::borrow(value);
}

Obj convert_type(PyObject *globals, PyObject *self, PyObject *property_def, PyObject *value) {
    if (value == Py_None)
        return nb::none();
    Obj current = nb::borrow(value);
    Obj r = convert_type_steps(globals, self, property_def, current);
    if (r.is_valid())
        return r;
    if (PyErr_Occurred()) {
        if (!conversion_failed())
            return fail();
        PyErr_Clear();
    }
    return current;
}

nb::object checked(Obj r) {
    if (!r.is_valid())
        rt::throw_current();
    return r;
}

nb::object convert_body_property_any_of(Args &a) {
    return checked(convert_any_of(a.globals().ptr(), a[0].ptr(), a[1].ptr(), a[2].ptr(),
                                  a[3].ptr(), a[4].ptr()));
}

nb::object convert_body_property_type(Args &a) {
    return checked(convert_type(a.globals().ptr(), a[0].ptr(), a[1].ptr(), a[2].ptr()));
}

// ---- requests ----

nb::object text_of(nb::handle value) {
    return rt::steal_or_throw(PyObject_Format(value.ptr(), nullptr));
}

bool contains(nb::handle mapping, nb::handle key) {
    int r = has_key(mapping.ptr(), key.ptr());
    if (r < 0)
        rt::throw_current();
    return r == 1;
}

bool text_is(nb::handle value, nb::handle text) {
    int r = equals_text(value.ptr(), text);
    if (r < 0)
        rt::throw_current();
    return r == 1;
}

nb::object assembling_request(Args &a) {
    nb::handle parameters = a[1];
    nb::dict result;
    nb::object tool_parameters = a[0].attr(rt::str<"api_bundle">()).attr(rt::str<"parameters">());
    if (!rt::truthy(tool_parameters))
        return result;
    for (nb::handle p : tool_parameters) {
        nb::object name = p.attr(rt::str<"name">());
        if (rt::truthy(p.attr(rt::str<"required">())) && !contains(parameters, name))
            rt::raise(PyExc_ValueError, "Missing required parameter %U", text_of(name).ptr());
        nb::object default_ = p.attr(rt::str<"default">());
        if (!default_.is_none() && !contains(parameters, name))
            parameters[name] = default_;
    }
    return result;
}

// `if key in mapping: value = mapping[key]`, in one lookup for a plain dict.
bool lookup(nb::handle mapping, nb::handle key, nb::object &value) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject *v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (!v && PyErr_Occurred())
            rt::throw_current();
        if (v)
            value = nb::borrow(v);
        return v != nullptr;
    }
    if (!contains(mapping, key))
        return false;
    value = mapping[key];
    return true;
}

nb::object parameter_value(nb::handle parameter, nb::handle parameters) {
    nb::object name = parameter[rt::str<"name">()], value;
    if (lookup(parameters, name, value))
        return value;
    if (rt::truthy(checked(get_or(parameter.ptr(), rt::str<"required">().ptr(), Py_False))))
        rt::raise(PyExc_ValueError, "Missing required parameter %U", text_of(name).ptr());
    nb::object schema = checked(get_or(parameter.ptr(), rt::str<"schema">().ptr(), Py_None));
    if (!rt::truthy(schema))
        schema = nb::dict();
    return checked(get_or(schema.ptr(), rt::str<"default">().ptr(), rt::str<"">().ptr()));
}

nb::object get_parameter_value(Args &a) { return parameter_value(a[0], a[1]); }

nb::object replace_all(nb::handle url, nb::handle hole, nb::handle text) {
    if (PyUnicode_CheckExact(url.ptr()))
        return rt::steal_or_throw(PyUnicode_Replace(url.ptr(), hole.ptr(), text.ptr(), -1));
    return url.attr(rt::str<"replace">())(hole, text);
}

bool url_has(nb::handle url, nb::handle hole) {
    if (!PyUnicode_Check(url.ptr()))
        return false;
    Py_ssize_t at = PyUnicode_Find(url.ptr(), hole.ptr(), 0, PY_SSIZE_T_MAX, 1);
    if (at == -2)
        rt::throw_current();
    return at >= 0;
}

// Fills each hole of the URL template with its parameter's value, written by the
// parameter's style; `path_params` maps a name to (value, parameter object).
nb::object fill_path(JsonDumps &json, nb::handle url, nb::dict path_params) {
    nb::object filled = nb::borrow(url);
    for (auto [name, placed] : rt::items(path_params)) {
        nb::object hole = rt::steal_or_throw(PyUnicode_Concat(rt::str<"{">().ptr(), name.ptr()));
        hole = rt::steal_or_throw(PyUnicode_Concat(hole.ptr(), rt::str<"}">().ptr()));
        nb::object value = placed[0], parameter = placed[1];
        nb::object text = path_text(json, name, value, style_of(parameter, Place::Path));
        // "." and ".." are unreserved, yet as a segment they move the request elsewhere.
        if ((text_is(text, rt::str<".">()) || text_is(text, rt::str<"..">())) &&
            url_has(filled, hole))
            rt::raise(PyExc_ValueError, "Invalid value %R for path parameter %U", text.ptr(),
                      name.ptr());
        filled = replace_all(filled, hole, text);
    }
    return filled;
}

bool is_content_type_key(nb::handle key) {
    if (!PyUnicode_Check(key.ptr()))
        return false;
    if (PyUnicode_CheckExact(key.ptr())) {
        // No character outside ASCII lower-cases into this name.
        if (!PyUnicode_IS_ASCII(key.ptr()))
            return false;
        std::string_view s = ascii_view(key.ptr()), name = "content-type";
        if (s.size() != name.size())
            return false;
        for (size_t i = 0; i < s.size(); ++i)
            if ((s[i] >= 'A' && s[i] <= 'Z' ? s[i] + 32 : s[i]) != name[i])
                return false;
        return true;
    }
    nb::object lower = key.attr(rt::str<"lower">())();
    return text_is(lower, rt::str<"content-type">());
}

// The keys of a mapping, as a list taken before any change.
nb::list keys_of(nb::handle mapping) {
    if (PyDict_Check(mapping.ptr()))
        return nb::steal<nb::list>(PyDict_Keys(mapping.ptr()));
    return nb::list(mapping.attr(rt::str<"keys">())());
}

// Sets the body's media type, dropping the caller's own spellings of the header first:
// a request must not carry two.
void set_content_type(nb::handle headers, nb::handle media_type) {
    nb::handle exact = rt::str<"Content-Type">();
    nb::list others;
    for (nb::handle key : keys_of(headers))
        if (is_content_type_key(key) && !text_is(key, exact))
            others.append(key);
    for (nb::handle key : rt::iterate(others))
        if (PyObject_DelItem(headers.ptr(), key.ptr()) < 0)
            rt::throw_current();
    headers[exact] = media_type;
}

// A media type without its parameters and in lower case, or None when it is no text.
nb::object bare_media_type(nb::handle value) {
    if (!PyUnicode_Check(value.ptr()))
        return nb::none();
    nb::object head = value.attr(rt::str<"split">())(rt::str<";">(), 1)[0];
    return head.attr(rt::str<"strip">())().attr(rt::str<"lower">())();
}

// The media type of the request, without parameters and in lower case, or None.
nb::object media_type_of(nb::handle headers) {
    if (contains(headers, rt::str<"Content-Type">()))
        return bare_media_type(headers[rt::str<"Content-Type">()]);
    for (nb::handle key : keys_of(headers))
        if (is_content_type_key(key))
            return bare_media_type(headers[key]);
    return nb::none();
}

// JSON itself, or a type whose subtype ends in "+json" (JSON Patch, Merge Patch, ...).
bool is_json_media_type(nb::handle bare) {
    if (text_is(bare, rt::str<"application/json">()))
        return true;
    if (!PyUnicode_Check(bare.ptr()))
        return false;
    Py_ssize_t n = PyUnicode_GET_LENGTH(bare.ptr());
    Py_ssize_t slash = PyUnicode_FindChar(bare.ptr(), '/', 0, n, 1);
    if (slash == -2)
        rt::throw_current();
    Py_ssize_t suffix = PyUnicode_Tailmatch(bare.ptr(), rt::str<"+json">().ptr(), slash + 1, n, 1);
    if (suffix < 0)
        rt::throw_current();
    return slash >= 0 && suffix == 1;
}

// Header and cookie values as the HTTP library takes them: text (or bytes) as given,
// None left out, anything else by its text form.
nb::object sendable(nb::handle mapping) {
    if (!PyDict_Check(mapping.ptr()))
        return nb::borrow(mapping);
    bool clean = true;
    for (auto [key, value] : rt::items(nb::borrow(mapping)))
        if (!PyUnicode_Check(value.ptr()) && !PyBytes_Check(value.ptr()))
            clean = false;
    if (clean)
        return nb::borrow(mapping);
    nb::dict out;
    for (auto [key, value] : rt::items(nb::borrow(mapping))) {
        if (value.is_none())
            continue;
        out[key] = PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr())
                       ? nb::borrow(value)
                       : text_form(value);
    }
    return out;
}

// The encoding object that a request body's media type gives property `name`, or an empty
// object when it gives none.
nb::object encoding_of(nb::handle encodings, nb::handle name) {
    if (!encodings.is_valid() || !PyDict_Check(encodings.ptr()))
        return nb::object();
    PyObject *e = PyDict_GetItemWithError(encodings.ptr(), name.ptr());
    if (!e && PyErr_Occurred())
        rt::throw_current();
    return e && PyDict_Check(e) ? nb::borrow(e) : nb::object();
}

// Whether an encoding object names a style of its own. Only then does a style decide how
// a multipart field is written, and its "contentType" is not read.
bool names_style(nb::handle encoding) {
    return encoding.is_valid() && contains(encoding, rt::str<"style">());
}

// Whether an encoding object asks for JSON ("contentType" application/json or "+json").
bool asks_for_json(nb::handle encoding) {
    if (!encoding.is_valid())
        return false;
    PyObject *type = PyDict_GetItemWithError(encoding.ptr(), rt::str<"contentType">().ptr());
    if (!type && PyErr_Occurred())
        rt::throw_current();
    return type && is_json_media_type(bare_media_type(type));
}

// A field whose key an object's property chose (an exploded or deep object), with the
// parameter or body property the object was given for.
struct ChosenField {
    nb::object key, owner;
};

// A service reads a repeated field as its last value, so a field that an object's property
// adds under a name the operation gives a field of its own would stand for that field. The
// value is refused rather than sent.
void refuse_taken_fields(const std::vector<ChosenField> &chosen, nb::handle taken,
                         const char *owner_kind, const char *place) {
    for (const ChosenField &f : chosen) {
        int r = PySequence_Contains(taken.ptr(), f.key.ptr());
        if (r < 0)
            rt::throw_current();
        if (r)
            rt::raise(PyExc_ValueError,
                      "Invalid value for %s %R: it would add the %s field %R, which the "
                      "operation names itself",
                      owner_kind, f.owner.ptr(), place, f.key.ptr());
    }
}

// The body as the (name, value) pairs of a form. Form data has no null: a field without a
// value is left out rather than sent as "None". An array or an object is written by its
// encoding's style, "form" and exploded by default, or as JSON text when the encoding asks
// for that alone. The encoder writes the values by their str(), so dates and times go in
// as ISO text.
nb::object form_pairs(JsonDumps &json, nb::handle body, nb::handle encodings) {
    nb::list pairs;
    std::vector<ChosenField> chosen;
    for (auto [name, value] : rt::items(nb::borrow(body))) {
        if (value.is_none())
            continue;
        if (!is_structured(value)) {
            pairs.append(nb::make_tuple(name, wire_value(value)));
            continue;
        }
        nb::object encoding = encoding_of(encodings, name);
        if (!names_style(encoding) && asks_for_json(encoding)) {
            pairs.append(nb::make_tuple(name, json_text(json, value, name)));
            continue;
        }
        Style style = style_of(encoding, Place::Body);
        for (Field &f : form_fields(json, Place::Body, name, value, style)) {
            if (f.named_by_value)
                chosen.push_back({f.key, nb::borrow(name)});
            if (f.repeated)
                for (nb::handle item : f.value)
                    pairs.append(nb::make_tuple(f.key, item));
            else
                pairs.append(nb::make_tuple(f.key, f.value));
        }
    }
    refuse_taken_fields(chosen, body, "body property", "form");
    return pairs;
}

// ---- multipart bodies ----

bool is_bytes_like(nb::handle value) {
    PyObject *v = value.ptr();
    return PyBytes_Check(v) || PyByteArray_Check(v) || PyMemoryView_Check(v);
}

// File content: bytes, or a stream with `read`. In a multipart body such a value is a file
// part, taken as the caller gave it.
bool is_file_content(nb::handle value) {
    PyObject *v = value.ptr();
    if (v == Py_None || PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyBool_Check(v) ||
        PyFloat_CheckExact(v) || PyDict_CheckExact(v) || PyList_CheckExact(v))
        return false;
    if (is_bytes_like(value))
        return true;
    PyObject *read = PyObject_GetAttr(v, rt::str<"read">().ptr());
    if (read) {
        Py_DECREF(read);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError))
        rt::throw_current();
    PyErr_Clear();
    return false;
}

void append_utf8(std::string &out, nb::handle text) {
    Py_ssize_t n = 0;
    const char *s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!s)
        rt::throw_current();
    out.append(s, (size_t)n);
}

// Bytes, or text as UTF-8, as a stream's `read` may give either.
void append_content(std::string &out, nb::handle content) {
    if (PyUnicode_Check(content.ptr()))
        return append_utf8(out, content);
    Py_buffer view;
    if (PyObject_GetBuffer(content.ptr(), &view, PyBUF_SIMPLE) < 0) {
        PyErr_Clear();
        rt::raise(PyExc_TypeError, "file content must be bytes or str, not %s",
                  Py_TYPE(content.ptr())->tp_name);
    }
    out.append((const char *)view.buf, (size_t)view.len);
    PyBuffer_Release(&view);
}

// A name as a quoted parameter of Content-Disposition. A quote or a line break would end
// the parameter or start a header of its own, so they are escaped as browsers do.
void append_quoted(std::string &out, nb::handle text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string raw;
    append_utf8(raw, text);
    for (unsigned char c : raw) {
        if (c == '"') {
            out += "%22";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 && c != 0x1b) {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        } else {
            out.push_back((char)c);
        }
    }
}

// The file name a stream goes by (the last piece of its `name`), or "upload".
nb::object file_name(nb::handle value) {
    nb::object fallback = nb::str("upload");
    if (is_bytes_like(value))
        return fallback;
    nb::object name = rt::getattr_or(value, "name", nb::none());
    if (!PyUnicode_Check(name.ptr()))
        return fallback;
    Py_ssize_t n = PyUnicode_GET_LENGTH(name.ptr());
    Py_ssize_t slash = PyUnicode_FindChar(name.ptr(), '/', 0, n, -1);
    if (slash == -2)
        rt::throw_current();
    nb::object last = rt::steal_or_throw(PyUnicode_Substring(name.ptr(), slash + 1, n));
    return PyUnicode_GET_LENGTH(last.ptr()) ? last : fallback;
}

nb::object guessed_type(nb::handle filename) {
    if (text_is(filename, rt::str<"upload">()))
        return nb::str("application/octet-stream");
    nb::object guess = rt::import_module("mimetypes").attr("guess_type")(filename)[0];
    return guess.is_none() ? nb::str("application/octet-stream") : guess;
}

std::string new_boundary() {
    static const char hex[] = "0123456789abcdef";
    std::random_device random;
    std::string out;
    for (int i = 0; i < 4; ++i) {
        uint32_t value = random();
        for (int k = 0; k < 8; ++k, value >>= 4)
            out.push_back(hex[value & 15]);
    }
    return out;
}

nb::object field_text(JsonDumps &json, nb::handle name, nb::handle value) {
    if (PyUnicode_Check(value.ptr()))
        return nb::borrow(value);
    if (is_structured(value))
        return json_text(json, value, name);
    return text_form(value);
}

// The parts of a multipart body, as (name, text or file content): a property with file
// content a file part; an object one part of JSON text, and an array one part per item
// (OpenAPI's defaults: an array's parts take the kind of its items), unless the property's
// encoding names a style, which writes it as a form field, or asks for JSON; anything else
// by its text form as in a form body. A field without value is left out, as there.
std::vector<std::pair<nb::object, nb::object>> multipart_fields(JsonDumps &json, nb::handle body,
                                                               nb::handle encodings) {
    std::vector<std::pair<nb::object, nb::object>> fields;
    std::vector<ChosenField> chosen;
    auto add = [&](nb::handle name, nb::handle value) {
        if (value.is_none())
            return;
        if (is_file_content(value))
            fields.emplace_back(nb::borrow(name), nb::borrow(value));
        else
            fields.emplace_back(nb::borrow(name), field_text(json, name, value));
    };
    for (auto [name, value] : rt::items(nb::borrow(body))) {
        if (!is_structured(value)) {
            add(name, value);
            continue;
        }
        nb::object encoding = encoding_of(encodings, name);
        if (names_style(encoding)) {
            for (Field &f :
                 form_fields(json, Place::Body, name, value, style_of(encoding, Place::Body))) {
                if (f.named_by_value)
                    chosen.push_back({f.key, nb::borrow(name)});
                if (f.repeated)
                    for (nb::handle item : f.value)
                        add(f.key, item);
                else
                    add(f.key, f.value);
            }
        } else if (is_array(value) && !asks_for_json(encoding)) {
            nb::object items = rt::steal_or_throw(PySequence_Tuple(value.ptr()));
            for (nb::handle item : items)
                add(name, item);
        } else {
            add(name, value);
        }
    }
    refuse_taken_fields(chosen, body, "body property", "form");
    return fields;
}

// The body as multipart/form-data, its fields as multipart_fields gives them. The boundary
// goes into the caller's Content-Type. File content is read here, once, so that a retry
// sends the same body.
nb::object multipart_body(JsonDumps &json, nb::handle headers, nb::handle body,
                          nb::handle encodings) {
    std::string boundary = new_boundary(), out;
    for (auto &[name, value] : multipart_fields(json, body, encodings)) {
        out += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"";
        append_quoted(out, text_of(name));
        if (is_file_content(value)) {
            nb::object filename = file_name(value);
            nb::object content =
                is_bytes_like(value) ? nb::borrow(value) : value.attr(rt::str<"read">())();
            out += "\"; filename=\"";
            append_quoted(out, filename);
            out += "\"\r\nContent-Type: ";
            append_utf8(out, guessed_type(filename));
            out += "\r\n\r\n";
            append_content(out, content);
        } else {
            out += "\"\r\n\r\n";
            append_utf8(out, value);
        }
        out += "\r\n";
    }
    out += "--" + boundary + "--\r\n";
    set_content_type(headers, nb::str(("multipart/form-data; boundary=" + boundary).c_str()));
    return nb::bytes(out.data(), out.size());
}

// The body mapping of the request body's first media type; `encodings` gets that media
// type's "encoding" object, when it has one.
nb::object body_from_schema(const Args &a, nb::handle headers, nb::handle parameters,
                            nb::handle operation_id, nb::handle request_body,
                            nb::object &encodings) {
    nb::dict body;
    nb::object content = request_body[rt::str<"content">()];
    nb::object iter = rt::steal_or_throw(PyObject_GetIter(content.ptr()));
    nb::object media_type = nb::steal(PyIter_Next(iter.ptr()));
    if (!media_type.is_valid()) {
        if (PyErr_Occurred())
            rt::throw_current();
        return body;
    }
    set_content_type(headers, media_type);
    // Coercion makes text of what it does not convert; in a multipart body file content
    // must stay as it is. The media type is looked at only once such a value comes.
    int multipart = -1;
    auto keeps_as_file = [&](nb::handle value) {
        if (!is_file_content(value))
            return false;
        if (multipart < 0)
            multipart = text_is(bare_media_type(media_type), rt::str<"multipart/form-data">());
        return multipart == 1;
    };
    nb::object media = content[media_type];
    nb::object schema = media[rt::str<"schema">()];
    if (PyDict_Check(media.ptr())) {
        PyObject *e = PyDict_GetItemWithError(media.ptr(), rt::str<"encoding">().ptr());
        if (!e && PyErr_Occurred())
            rt::throw_current();
        if (e)
            encodings = nb::borrow(e);
    }
    nb::object required =
        checked(get_or(schema.ptr(), rt::str<"required">().ptr(), nb::list().ptr()));
    nb::object properties =
        checked(get_or(schema.ptr(), rt::str<"properties">().ptr(), nb::dict().ptr()));

    PyObject *self = a[0].ptr(), *globals = a.globals().ptr();
    nb::object convert =
        nb::steal(PyObject_GetAttr(self, rt::str<"_convert_body_property_type">().ptr()));
    if (!convert.is_valid())
        rt::throw_current();
    bool direct = is_own_method(convert.ptr(), self, own.property_type);
    auto place = [&](nb::handle name, nb::handle property) {
        nb::object value;
        if (lookup(parameters, name, value)) {
            if (keeps_as_file(value)) {
                body[name] = value;
                return;
            }
            Obj converted;
            if (direct) {
                converted = convert_type(globals, self, property.ptr(), value.ptr());
            } else {
                PyObject *args[] = {property.ptr(), value.ptr()};
                converted = steal(PyObject_Vectorcall(convert.ptr(), args, 2, nullptr));
            }
            body[name] = checked(std::move(converted));
        } else if (contains(required, name)) {
            rt::raise(PyExc_ValueError, "Missing required parameter %U in operation %U",
                      text_of(name).ptr(), text_of(operation_id).ptr());
        } else if (contains(property, rt::str<"default">())) {
            body[name] = nb::object(property[rt::str<"default">()]);
        } else {
            body[name] = nb::none();
        }
    };
    if (PyDict_CheckExact(properties.ptr())) {
        PyObject *name, *property;
        for (Py_ssize_t pos = 0; PyDict_Next(properties.ptr(), &pos, &name, &property);)
            place(nb::borrow(name), nb::borrow(property));
    } else {
        for (nb::handle item : properties.attr(rt::str<"items">())())
            place(item[0], item[1]);
    }
    return body;
}

// Whether a parameter is described by a JSON media type ("content") instead of a schema.
// Its value then goes as JSON text, in any place.
bool has_json_content(nb::handle parameter) {
    if (!PyDict_Check(parameter.ptr()) || contains(parameter, rt::str<"schema">()))
        return false;
    PyObject *content = PyDict_GetItemWithError(parameter.ptr(), rt::str<"content">().ptr());
    if (!content) {
        if (PyErr_Occurred())
            rt::throw_current();
        return false;
    }
    if (!PyDict_Check(content))
        return false;
    Py_ssize_t pos = 0;
    PyObject *media_type, *media;
    if (!PyDict_Next(content, &pos, &media_type, &media))
        return false;
    return is_json_media_type(bare_media_type(media_type));
}

// A value as the JSON text of a parameter with JSON content. Text is taken as the JSON the
// caller wrote: the parameter is offered as text.
nb::object json_content_text(JsonDumps &json, nb::handle name, nb::handle value) {
    if (PyUnicode_Check(value.ptr()))
        return nb::borrow(value);
    return json_text(json, value, name);
}

// Adds `value` under `key` after what the fields hold there already; a list stands for
// values that each go under the key.
void add_field(nb::dict fields, nb::handle key, nb::handle value) {
    PyObject *existing = PyDict_GetItemWithError(fields.ptr(), key.ptr());
    if (!existing) {
        if (PyErr_Occurred())
            rt::throw_current();
        fields[key] = value;
        return;
    }
    nb::object held = nb::borrow(existing);
    nb::list all;
    for (nb::handle part : {nb::handle(held), value})
        if (PyList_Check(part.ptr()))
            for (nb::handle v : rt::iterate(nb::borrow(part)))
                all.append(v);
        else
            all.append(part);
    fields[key] = all;
}

void place_in_query(JsonDumps &json, nb::dict query, nb::handle parameter, nb::handle name,
                    nb::handle value, std::vector<ChosenField> &chosen) {
    if (!is_structured(value)) {
        query[name] = wire_value(value);
        return;
    }
    for (Field &f : form_fields(json, Place::Query, name, value, style_of(parameter, Place::Query)))
        if (f.named_by_value) {
            add_field(query, f.key, f.value);
            chosen.push_back({f.key, nb::borrow(name)});
        } else {
            query[f.key] = f.value;
        }
}

// The fields of the query that the URL holds itself ("/items?action=archive"), read as the
// HTTP library reads a query, or None when it has none. The library replaces a URL's query
// by the parameters it is handed, so these are handed to it first.
nb::object own_query_fields(const Args &a, nb::handle url) {
    if (!PyUnicode_Check(url.ptr()))
        return nb::none();
    Py_ssize_t n = PyUnicode_GET_LENGTH(url.ptr());
    Py_ssize_t end = PyUnicode_FindChar(url.ptr(), '#', 0, n, 1);
    if (end == -2)
        rt::throw_current();
    end = end < 0 ? n : end;
    Py_ssize_t mark = PyUnicode_FindChar(url.ptr(), '?', 0, end, 1);
    if (mark == -2)
        rt::throw_current();
    if (mark < 0 || mark + 1 == end)
        return nb::none();
    nb::object text = rt::steal_or_throw(PyUnicode_Substring(url.ptr(), mark + 1, end));
    nb::object fields = a.g<"httpx">().attr("QueryParams")(text);
    return fields.attr("multi_items")();
}

// The URL's own query fields, then the parameters' after them.
nb::dict with_own_query(nb::handle own, nb::dict query) {
    nb::dict all;
    for (nb::handle pair : rt::iterate(nb::borrow(own))) {
        auto [key, value] = rt::unpack<2>(pair);
        add_field(all, key, value);
    }
    for (auto [key, value] : rt::items(query))
        add_field(all, key, value);
    return all;
}

// The headers to send, with the declared cookies added to a Cookie header that a header
// parameter or the caller set: the HTTP library writes its cookies only into a request
// that has no Cookie header, and would drop them. The caller's mapping is not changed.
nb::object with_cookies(nb::handle headers, nb::handle cookies) {
    if (!PyDict_Check(headers.ptr()) || !PyDict_Check(cookies.ptr()) ||
        PyDict_GET_SIZE(cookies.ptr()) == 0)
        return nb::borrow(headers);
    nb::object key;
    for (nb::handle k : keys_of(headers)) {
        if (!PyUnicode_Check(k.ptr()) || PyUnicode_GET_LENGTH(k.ptr()) != 6)
            continue;
        nb::object lower = k.attr(rt::str<"lower">())();
        if (text_is(lower, rt::str<"cookie">())) {
            key = nb::borrow(k);
            break;
        }
    }
    if (!key.is_valid())
        return nb::borrow(headers);
    nb::object line = headers[key];
    bool as_bytes = PyBytes_Check(line.ptr());
    if (!as_bytes && !PyUnicode_Check(line.ptr()))
        return nb::borrow(headers);
    std::string out;
    if (as_bytes)
        out.append(PyBytes_AS_STRING(line.ptr()), (size_t)PyBytes_GET_SIZE(line.ptr()));
    else
        append_utf8(out, line);
    for (auto [name, value] : rt::items(nb::borrow(cookies))) {
        if (!PyUnicode_Check(value.ptr()))
            continue;
        if (!out.empty())
            out += "; ";
        append_utf8(out, name);
        out.push_back('=');
        append_utf8(out, value);
    }
    nb::dict sent = nb::borrow<nb::dict>(rt::steal_or_throw(PyDict_Copy(headers.ptr())));
    sent[key] = as_bytes ? nb::object(nb::bytes(out.data(), out.size()))
                         : nb::object(nb::str(out.data(), out.size()));
    return sent;
}

nb::object do_http_request(Args &a) {
    nb::object url = nb::borrow(a[1]);
    nb::handle headers = a[3], parameters = a[4];
    nb::object method = a[2].attr(rt::str<"lower">())();

    nb::dict query, path_params, cookies;
    nb::object body = nb::dict(), encodings;
    JsonDumps json(a.globals());
    nb::object bundle = a[0].attr(rt::str<"api_bundle">());
    nb::object operation = bundle.attr(rt::str<"openapi">());

    nb::object get_value =
        nb::steal(PyObject_GetAttr(a[0].ptr(), rt::str<"get_parameter_value">().ptr()));
    if (!get_value.is_valid())
        rt::throw_current();
    bool direct = get_value.ptr() == own.parameter_value;
    nb::object operation_parameters =
        checked(get_or(operation.ptr(), rt::str<"parameters">().ptr(), nb::list().ptr()));
    nb::set query_names;
    std::vector<ChosenField> chosen;
    for (nb::handle parameter : operation_parameters) {
        nb::object value = direct ? parameter_value(parameter, parameters)
                                  : get_value(parameter, parameters);
        nb::object where = parameter[rt::str<"in">()];
        nb::object name = parameter[rt::str<"name">()];
        if (has_json_content(parameter))
            value = json_content_text(json, name, value);
        if (text_is(where, rt::str<"path">())) {
            path_params[name] = nb::make_tuple(value, parameter);
        } else if (text_is(where, rt::str<"query">())) {
            query_names.add(name);
            if (!text_is(value, rt::str<"">()))
                place_in_query(json, query, parameter, name, value, chosen);
        } else if (text_is(where, rt::str<"cookie">())) {
            check_cookie_name(name);
            cookies[name] = value.is_none() ? value : cookie_text(json, name, value);
        } else if (text_is(where, rt::str<"header">())) {
            headers[name] = is_structured(value)
                                ? header_text(json, name, value, style_of(parameter, Place::Header))
                                : value;
        }
    }

    if (contains(operation, rt::str<"requestBody">())) {
        nb::object request_body = operation[rt::str<"requestBody">()];
        if (!request_body.is_none() && contains(request_body, rt::str<"content">()))
            body = body_from_schema(a, headers, parameters, bundle.attr(rt::str<"operation_id">()),
                                    request_body, encodings);
    }

    if (nb::len(path_params))
        url = fill_path(json, url, path_params);
    refuse_taken_fields(chosen, query_names, "query parameter", "query");
    nb::object own_query = own_query_fields(a, url);
    if (!own_query.is_none()) {
        nb::set own_names;
        for (nb::handle pair : own_query) {
            nb::object key = pair[0];
            own_names.add(key);
        }
        refuse_taken_fields(chosen, own_names, "query parameter", "query");
        query = with_own_query(own_query, query);
    }

    nb::object media_type = media_type_of(headers);
    if (!media_type.is_none()) {
        if (is_json_media_type(media_type))
            body = json_body(json, body);
        else if (text_is(media_type, rt::str<"application/x-www-form-urlencoded">()))
            body = a.g<"urlencode">()(form_pairs(json, body, encodings));
        else if (text_is(media_type, rt::str<"multipart/form-data">()))
            body = multipart_body(json, headers, body, encodings);
    }

    bool known = false;
    for (nb::handle word : {rt::str<"get">(), rt::str<"head">(), rt::str<"post">(),
                            rt::str<"put">(), rt::str<"delete">(), rt::str<"patch">()})
        known = known || text_is(method, word);
    if (!known)
        rt::raise(PyExc_ValueError, "Invalid http method %U", text_of(method).ptr());

    nb::object send = nb::getattr(a.g<"ssrf_proxy">(), method);
    nb::object sent_cookies = sendable(cookies);
    nb::dict kw;
    kw[rt::str<"params">()] = query;
    kw[rt::str<"headers">()] = with_cookies(sendable(headers), sent_cookies);
    kw[rt::str<"cookies">()] = sent_cookies;
    kw[rt::str<"data">()] = body;
    kw[rt::str<"timeout">()] = a.g<"API_TOOL_DEFAULT_TIMEOUT">();
    kw[rt::str<"follow_redirects">()] = nb::bool_(true);
    return send(url, **kw);
}

nb::object validate_and_parse_response(Args &a) {
    nb::handle response = a[1];
    int ok = PyObject_IsInstance(response.ptr(), a.g<"httpx">().attr("Response").ptr());
    if (ok < 0)
        rt::throw_current();
    if (!ok)
        rt::raise(PyExc_ValueError, "Invalid response type %U",
                  text_of((PyObject *)Py_TYPE(response.ptr())).ptr());
    nb::object status = response.attr("status_code");
    int failed = PyObject_RichCompareBool(status.ptr(), nb::int_(400).ptr(), Py_GE);
    if (failed < 0)
        rt::throw_current();
    if (failed)
        rt::raise(PyExc_ValueError, "Request failed with status code %U and %U",
                  text_of(status).ptr(), text_of(response.attr("text")).ptr());
    if (!rt::truthy(response.attr("content")))
        return nb::str("Empty response from the tool, please check your parameters and try again.");
    nb::object parsed;
    try {
        parsed = response.attr("json")();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        return response.attr("text");
    }
    nb::object dumps = a.g<"json">().attr("dumps");
    try {
        return dumps(parsed, nb::arg("ensure_ascii") = false);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
    }
    try {
        return dumps(parsed);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        return response.attr("text");
    }
}

nb::object integer_setting(rt::Module &m, const char *name, const char *fallback) {
    return m.get("int")(m.get("getenv")(name, fallback));
}

} // namespace

void body(rt::Module &m) {
    m.import_("json");
    m.from_import("os", {"getenv"});
    m.from_import("typing", {"Any", "Dict", "List", "Union"});
    m.from_import("urllib.parse", {"urlencode"});
    m.import_("httpx");
    m.from_import("pydantic", {"BaseModel"});
    m.from_import("velmorix.core.tools.http_tool", {"ssrf_proxy"});
    m.from_import("velmorix.core.tools.http_tool.tool_bundle", {"ApiToolBundle"});

    nb::object connect = integer_setting(m, "API_TOOL_DEFAULT_CONNECT_TIMEOUT", "10");
    nb::object read = integer_setting(m, "API_TOOL_DEFAULT_READ_TIMEOUT", "60");
    m.set("API_TOOL_DEFAULT_TIMEOUT", nb::make_tuple(connect, read));

    nb::handle str_t = (PyObject *)&PyUnicode_Type, int_t = (PyObject *)&PyLong_Type;
    nb::object Any = m.get("Any");
    nb::object str_any = m.get("Dict")[nb::make_tuple(str_t, Any)];
    nb::object response_t = m.get("httpx").attr("Response");

    nb::object parameter_value_fn = rt::make_function(
        m.ns(),
        {"get_parameter_value",
         {P("parameter", str_any), P("parameters", str_any)},
         Any,
         "Get parameter value from parameters dict or schema default.",
         "ApiTool.get_parameter_value"},
        get_parameter_value);

    rt::ClassBuilder cb(m.ns(), "ApiTool", {m.get("BaseModel")});
    cb.field("api_bundle", m.get("ApiToolBundle"))
        .def({"assembling_request",
              {P("self"), P("parameters", str_any)},
              str_any,
              "Assemble request headers and validate required parameters."},
             assembling_request)
        .attr("get_parameter_value",
              rt::steal_or_throw(PyStaticMethod_New(parameter_value_fn.ptr())))
        .def({"do_http_request",
              {P("self"), P("url", nb::borrow(str_t)), P("method", nb::borrow(str_t)),
               P("headers", str_any), P("parameters", str_any)},
              response_t,
              "Do http request depending on api bundle."},
             do_http_request)
        .def({"_convert_body_property_any_of",
              {P("self"), P("property_def", str_any), P("value", Any),
               P("any_of", m.get("List")[str_any]),
               P("max_recursive", nb::borrow(int_t), nb::int_(10))},
              Any,
              "Convert body property with anyOf schema."},
             convert_body_property_any_of)
        .def({"_convert_body_property_type",
              {P("self"), P("property_def", str_any), P("value", Any)},
              Any,
              "Convert body property type."},
             convert_body_property_type)
        .def({"validate_and_parse_response",
              {P("self"), P("response", m.get("Union")[nb::make_tuple(response_t, Any)])},
              nb::borrow(str_t),
              "Validate and parse the response."},
             validate_and_parse_response);
    nb::object cls = cb.build();

    nb::object ns = cls.attr("__dict__");
    own.any_of = ns["_convert_body_property_any_of"].ptr();
    own.property_type = ns["_convert_body_property_type"].ptr();
    own.parameter_value = parameter_value_fn.ptr();
    Py_INCREF(own.any_of);
    Py_INCREF(own.property_type);
    Py_INCREF(own.parameter_value);
    m.set("ApiTool", cls);
}

} // namespace velmorix::core::tools::http_tool::api_tool
