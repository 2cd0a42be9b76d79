// How argument values are written into a request (api_tool.cpp): their text forms, arrays
// and objects by the style and explode that a parameter or a body's encoding asks for,
// cookies that stay the one cookie they name, and JSON that holds only what JSON can.
#pragma once

#include "runtime/klass.hpp"

#include <vector>

namespace velmorix::core::tools::http_tool::value_styles {

// value.isoformat() for a date, a datetime or a time; an empty object for anything else.
nb::object iso_text(nb::handle value);

// How a value is written into a request as text: str(value), ISO text for a date or a time.
nb::object text_form(nb::handle value);

// A value for a library that writes it by its str(): a date or a time as ISO text.
nb::object wire_value(nb::handle value);

// json.dumps of the module that sends the request, looked up in its globals at first use.
class JsonDumps {
  public:
    explicit JsonDumps(nb::handle globals) : globals_(globals) {}
    nb::handle get();

  private:
    nb::handle globals_;
    nb::object dumps_;
};

// json.dumps(value); a date or a time in it goes out as ISO text. A number JSON has no
// form for (NaN, an infinity) is a ValueError that names `name`, the property holding it.
nb::object json_text(JsonDumps &json, nb::handle value, nb::handle name);

// json_text of a body mapping, the error naming the property that holds such a number.
nb::object json_body(JsonDumps &json, nb::handle body);

// Text as one path segment: only RFC 3986's unreserved characters stay.
nb::object encode_segment(nb::handle text);

// Where a value goes. Body stands for a field of a form or a multipart body.
enum class Place { Path, Query, Header, Cookie, Body };

struct Style {
    enum Kind : unsigned char {
        Simple,
        Label,
        Matrix,
        Form,
        SpaceDelimited,
        PipeDelimited,
        DeepObject
    } kind;
    bool explode;
};

// The style that a parameter object, or for Body an encoding object, asks for: its "style"
// when the place takes it, else the place's default; its "explode", else true for "form"
// alone. `holder` may be empty or no mapping: the defaults hold.
Style style_of(nb::handle holder, Place place);

// A list or a tuple.
bool is_array(nb::handle value);
// A list, a tuple or a dict: what a style spreads over the request.
bool is_structured(nb::handle value);

// The text that fills a path hole, percent-encoded (`name` is the parameter's, for matrix).
nb::object path_text(JsonDumps &json, nb::handle name, nb::handle value, Style style);

// The text of a header value of an array or an object ("simple", the one header style).
nb::object header_text(JsonDumps &json, nb::handle name, nb::handle value, Style style);

// A cookie value as text that stays one cookie value: an array or an object in the
// unexploded form (one cookie per property would be cookies of the caller's naming), then
// every character that RFC 6265 leaves out of a cookie value, and "%", percent-encoded.
nb::object cookie_text(JsonDumps &json, nb::handle name, nb::handle value);

// Raises ValueError unless `name` can be a cookie name, a token of RFC 7230: a name with
// "=", ";" or a blank would write cookies of its own.
void check_cookie_name(nb::handle name);

// One field of a query or a form body made from an array or an object. `repeated` means
// that `value` is a list whose items all go under `key`. `named_by_value` marks a key that
// the value chose (an exploded or deep object's property).
struct Field {
    nb::object key, value;
    bool repeated = false, named_by_value = false;
};

// The fields of an array or an object under parameter or property `name`, for the query
// (items as the HTTP library writes them) or a body (items as text).
std::vector<Field> form_fields(JsonDumps &json, Place place, nb::handle name, nb::handle value,
                               Style style);

} // namespace velmorix::core::tools::http_tool::value_styles
