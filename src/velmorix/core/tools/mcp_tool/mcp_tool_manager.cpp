// MCPManager: lists, fetches, dumps, rebuilds, adds and derives the tools of one server.
#include "runtime/coro.hpp"
#include "runtime/klass.hpp"

namespace velmorix::core::tools::mcp_tool::mcp_tool_manager {

namespace {

using rt::Args;
using rt::Coro;
using rt::P;
using rt::Pd;

// How the interpreter names a callable in its call errors: "module.qualname()".
nb::object function_str(nb::handle fn) {
    nb::object qualname = nb::getattr(fn, "__qualname__", nb::none());
    if (qualname.is_none())
        return nb::str(fn);
    nb::object module = nb::getattr(fn, "__module__", nb::none());
    if (!module.is_none() && !rt::equal(module, rt::str<"builtins">()))
        return nb::str("{}.{}()").format(module, qualname);
    return nb::str("{}()").format(qualname);
}

// `fn(**mapping)`: any mapping with keys() and item access is accepted, as the call syntax
// accepts it, and anything else fails with the interpreter's own TypeError.
nb::object call_with_keywords(nb::handle fn, nb::handle mapping) {
    nb::object kwargs = rt::steal_or_throw(PyDict_New());
    if (PyDict_Merge(kwargs.ptr(), mapping.ptr(), 1) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            rt::throw_current();
        PyErr_Clear();
        rt::raise(PyExc_TypeError, "%U argument after ** must be a mapping, not %.200s",
                  function_str(fn).ptr(), Py_TYPE(mapping.ptr())->tp_name);
    }
    nb::object no_args = rt::steal_or_throw(PyTuple_New(0));
    return rt::steal_or_throw(PyObject_Call(fn.ptr(), no_args.ptr(), kwargs.ptr()));
}

nb::object manager_init(Args &a) {
    a[0].attr("mcp") = a[1];
    return nb::none();
}

Coro inspect_tools(Args a) {
    nb::object info = co_await a.g<"inspect_fastmcp">()(nb::object(a[0].attr("mcp")));
    co_return info.attr("tools");
}

Coro restore_toolinfo(Args a) {
    co_return call_with_keywords(a.g<"ToolInfo">(), a[1]);
}

Coro get_tools(Args a) {
    co_return co_await a[0].attr("mcp").attr("get_tools")();
}

Coro get_tools_names(Args a) {
    nb::object tools = co_await a[0].attr("get_tools")();
    co_return nb::list(tools.attr("keys")());
}

Coro get_tool(Args a) {
    co_return co_await a[0].attr("mcp").attr("get_tool")(a[1]);
}

Coro get_tool_json(Args a) {
    co_return a[1].attr("model_dump")();
}

bool has_key(nb::handle mapping, nb::handle key) {
    nb::object keys = mapping.attr("keys")();
    int r = PySequence_Contains(keys.ptr(), key.ptr());
    if (r < 0)
        rt::throw_current();
    return r == 1;
}

Coro restore_tool(Args a) {
    nb::handle tool_json = a[1];
    if (!has_key(tool_json, rt::str<"fn">())) {
        if (!has_key(tool_json, rt::str<"parent_tool">()))
            co_return call_with_keywords(a.g<"Tool">(), tool_json);
    }
    if (!has_key(tool_json, rt::str<"parent_tool">()))
        co_return call_with_keywords(a.g<"FunctionTool">(), tool_json);
    co_return call_with_keywords(a.g<"TransformedTool">(), tool_json);
}

Coro add_tool(Args a) {
    a[0].attr("mcp").attr("add_tool")(a[1]);
    co_return nb::none();
}

// Tool.from_tool treats an explicit None description as "no description", so a name or
// description left as None is not passed at all: the derived tool keeps the old one's.
nb::object derive(const Args &a, nb::handle old_tool) {
    nb::dict kw;
    if (!a[2].is_none())
        kw["name"] = a[2];
    if (!a[3].is_none())
        kw["description"] = a[3];
    kw["transform_args"] = a[4];
    return a.g<"Tool">().attr("from_tool")(old_tool, **kw);
}

Coro create_tool_from_tool(Args a) {
    co_return derive(a, a[1]);
}

Coro change_tool(Args a) {
    nb::object old_tool = co_await a[0].attr("get_tool")(a[1]);
    nb::object new_tool = derive(a, old_tool);
    a[0].attr("mcp").attr("add_tool")(new_tool);
    co_return nb::none();
}

} // namespace

void body(rt::Module &m) {
    m.from_import("pydantic", {"BaseModel"});
    m.from_import("typing", {"Any", "Literal", "cast"});
    m.from_import("mcp.server.fastmcp", {{"FastMCP", "FastMCP1x"}});
    m.import_("pydantic_core");
    m.import_("fastmcp");
    m.from_import("fastmcp", {"Client"});
    m.from_import("fastmcp.server.server", {"FastMCP"});
    m.from_import("fastmcp.utilities.inspect", {"FastMCPInfo", "ToolInfo", "inspect_fastmcp"});
    m.from_import("fastmcp.tools", {"Tool", "FunctionTool"});
    m.from_import("fastmcp.tools.tool_transform", {"TransformedTool"});
    m.from_import("fastmcp.tools.tool_transform", {"ArgTransform"});
    m.import_("json");

    nb::object Any = m.get("Any"), ToolInfo = m.get("ToolInfo"), Tool = m.get("Tool");
    nb::object none = nb::none();
    nb::handle str_t = (PyObject *)&PyUnicode_Type, list_t = (PyObject *)&PyList_Type,
               dict_t = (PyObject *)&PyDict_Type;
    nb::object opt_str = str_t | none;
    nb::object opt_transforms = dict_t[nb::make_tuple(str_t, m.get("ArgTransform"))] | none;

    rt::ClassBuilder cb(m.ns(), "MCPManager");
    cb.def({"__init__", {P("self"), P("mcp", m.get("FastMCP")[Any])}}, manager_init)
        .def_async({"inspect_tools", {P("self")}, list_t[ToolInfo]}, inspect_tools)
        .def_async({"restore_toolinfo", {P("self"), P("tool_json")}}, restore_toolinfo)
        .def_async({"get_tools", {P("self")}, dict_t[nb::make_tuple(str_t, Tool)]}, get_tools)
        .def_async({"get_tools_names", {P("self")}, list_t[str_t]}, get_tools_names)
        .def_async({"get_tool", {P("self"), P("tool_name", nb::borrow(str_t))}, Tool}, get_tool)
        .def_async({"get_tool_json", {P("self"), P("tool", ToolInfo | Tool)}, nb::borrow(dict_t)},
                   get_tool_json)
        .def_async({"restore_tool", {P("self"), P("tool_json")}}, restore_tool)
        .def_async({"add_tool", {P("self"), P("tool", Tool)}, none}, add_tool)
        .def_async({"create_tool_from_tool",
                    {P("self"), P("old_tool", Tool), P("new_name", opt_str, none),
                     Pd("new_description", none), P("new_transform_args", opt_transforms, none)},
                    Tool},
                   create_tool_from_tool)
        .def_async({"change_tool",
                    {P("self"), P("old_tool_name", nb::borrow(str_t)), P("new_name", opt_str, none),
                     Pd("new_description", none), P("new_transform_args", opt_transforms, none)},
                    none},
                   change_tool);
    m.set("MCPManager", cb.build());
}

} // namespace velmorix::core::tools::mcp_tool::mcp_tool_manager
