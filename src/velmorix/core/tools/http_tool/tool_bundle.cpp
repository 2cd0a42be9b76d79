// ApiToolBundle: one operation of an HTTP API described as a tool.
#include "runtime/klass.hpp"

namespace velmorix::core::tools::http_tool::tool_bundle {

// Fills module m with the pydantic model ApiToolBundle. The imports run first because the field
// annotations below are built from the names they bind in the module namespace.
void body(rt::Module &m) {
    m.from_import("typing", {"Any", "Optional"});
    m.from_import("pydantic", {"BaseModel"});
    m.from_import("tool_entities", {"ToolParameter"}, 1);

    nb::object Optional = m.get("Optional"), ToolParameter = m.get("ToolParameter");
    nb::handle str_t = (PyObject *)&PyUnicode_Type, list_t = (PyObject *)&PyList_Type,
               dict_t = (PyObject *)&PyDict_Type;
    nb::object none = nb::none();
    // Optional[str] and Optional[list[ToolParameter]] are built once at runtime and each is shared
    // by two fields.
    nb::object opt_str = Optional[str_t];
    nb::object opt_params = Optional[list_t[ToolParameter]];

    rt::ClassBuilder cb(m.ns(), "ApiToolBundle", {m.get("BaseModel")});
    // author defaults to the empty string, not None, so it stays a str when omitted. openapi is
    // annotated as dict[str, Any], subscripted from the dict type with a (str, Any) tuple.
    cb.doc("This class is used to store the schema information of an API based tool,\n"
           "such as the URL, the method, the parameters, etc.")
        .field("server_url", str_t)
        .field("method", str_t)
        .field("summary", opt_str, none)
        .field("operation_id", str_t)
        .field("parameters", opt_params, none)
        .field("returns", opt_params, none)
        .field("author", str_t, nb::str(""))
        .field("icon", opt_str, none)
        .field("openapi", dict_t[nb::make_tuple(str_t, m.get("Any"))]);
    m.set("ApiToolBundle", cb.build());
}

} // namespace velmorix::core::tools::http_tool::tool_bundle
