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
    nb::object qualname = rt::getattr_or(fn, "__qualname__", nb::none());
    if (qualname.is_none())
        return nb::str(fn);
    nb::object module = rt::getattr_or(fn, "__module__", nb::none());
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
    rt::Local<> inspecting;
    {
        nb::object inspect_fastmcp = a.g<"inspect_fastmcp">();
        nb::object mcp = a[0].attr("mcp");
        inspecting = inspect_fastmcp(mcp);
    }
    nb::object info = co_await std::move(inspecting);
    co_return info.attr("tools");
}

Coro restore_toolinfo(Args a) {
    co_return call_with_keywords(a.g<"ToolInfo">(), a[1]);
}

Coro get_tools(Args a) {
    rt::Local<> listing = a[0].attr("mcp").attr("get_tools")();
    co_return co_await std::move(listing);
}

Coro get_tools_names(Args a) {
    rt::Local<> listing = a[0].attr("get_tools")();
    nb::object tools = co_await std::move(listing);
    co_return nb::list(tools.attr("keys")());
}

Coro get_tool(Args a) {
    rt::Local<> getting = a[0].attr("mcp").attr("get_tool")(a[1]);
    co_return co_await std::move(getting);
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
        // The base class has nothing to run: rebuilt, such a tool would be listed and fail
        // every call. Tools of a proxy server dump this way, since their connection to the
        // remote is not part of their record.
        if (!has_key(tool_json, rt::str<"parent_tool">())) {
            nb::object name = nb::none();
            if (has_key(tool_json, rt::str<"name">()))
                name = tool_json[rt::str<"name">()];
            rt::raise(PyExc_ValueError,
                      "Cannot rebuild tool %R: its record has neither 'fn' nor 'parent_tool', "
                      "so the rebuilt tool would have nothing to run (the tools of a proxy "
                      "server keep their connection outside their record)",
                      name.ptr());
        }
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

// ---- Changes that do not pile up -------------------------------------------------------
//
// A tool derived from a derived tool forwards every call through both, so deriving each
// change from the tool the last change registered would nest tools one level deeper per
// change (until calls exceed the interpreter's recursion limit) and keep every earlier
// change alive. A change of a tool that only forwards to its parent is therefore derived
// from that parent, with the earlier change's settings carried over and its argument
// transforms composed with the new ones.

bool is_(nb::handle a, nb::handle b) { return a.ptr() == b.ptr(); }

// A TransformedTool that does nothing but forward to its parent tool, as from_tool makes
// it without a function of its own.
bool only_forwards(const Args &a, nb::handle tool) {
    if (!is_(nb::handle((PyObject *)Py_TYPE(tool.ptr())), a.g<"TransformedTool">()))
        return false;
    nb::object fn = tool.attr("fn");
    nb::object forwarding = tool.attr("forwarding_fn");
    return is_(fn, forwarding);
}

struct Settings {
    nb::object not_set;
    bool set(nb::handle transform, const char *field, nb::object &out) const {
        if (!transform.is_valid() || transform.is_none())
            return false;
        nb::object value = transform.attr(field);
        if (is_(value, not_set))
            return false;
        out = value;
        return true;
    }
};

// A transforms mapping as a new dict (None: an empty one).
nb::object as_dict(nb::handle mapping) {
    nb::object d = rt::steal_or_throw(PyDict_New());
    if (!mapping.is_none() && PyDict_Merge(d.ptr(), mapping.ptr(), 1) < 0)
        rt::throw_current();
    return d;
}

// The name an argument of the parent has in the derived tool.
nb::object visible_name(const Settings &s, nb::handle parent_name, nb::handle transform) {
    nb::object name;
    if (s.set(transform, "name", name) && PyUnicode_Check(name.ptr()))
        return name;
    return nb::borrow(parent_name);
}

// The one transform that does what `first` (the earlier change's, possibly absent) and
// then `second` (the new change's, for the argument's name after `first`) do together.
nb::object combined(const Args &a, const Settings &s, nb::handle first, nb::handle second,
                    nb::handle current_name) {
    nb::dict kw;
    nb::object value;
    if (s.set(second, "name", value))
        kw["name"] = PyUnicode_Check(value.ptr()) ? value : nb::borrow(current_name);
    else if (s.set(first, "name", value))
        kw["name"] = value;
    if (s.set(second, "description", value) || s.set(first, "description", value))
        kw["description"] = value;
    if (s.set(second, "type", value) || s.set(first, "type", value))
        kw["type"] = value;
    if (s.set(second, "examples", value) || s.set(first, "examples", value))
        kw["examples"] = value;
    nb::object hide = second.attr("hide");
    if (rt::truthy(hide)) {
        // A hidden argument gets the new value; without one, the earlier default (which
        // the earlier tool filled in) or, failing that, the parent's own.
        kw["hide"] = true;
        if (s.set(second, "default_factory", value))
            kw["default_factory"] = value;
        else if (s.set(second, "default", value) || s.set(first, "default", value))
            kw["default"] = value;
    } else if (s.set(second, "required", value)) {
        kw["required"] = value;
    } else if (s.set(second, "default", value)) {
        kw["default"] = value;
    } else {
        if (s.set(first, "required", value))
            kw["required"] = value;
        if (s.set(first, "default", value))
            kw["default"] = value;
    }
    return a.g<"ArgTransform">()(**kw);
}

// The earlier change's transforms (keyed by the parent's argument names) composed with
// the new ones (keyed by the names the earlier change gave them).
nb::object composed_transforms(const Args &a, const Settings &s, nb::handle parent,
                               nb::handle earlier, nb::handle later) {
    nb::dict result;
    nb::object earlier_d = as_dict(earlier), later_d = as_dict(later);
    nb::object parameters = parent.attr("parameters");
    nb::object properties = parameters.attr("get")("properties", nb::dict());
    for (nb::handle parent_name : nb::list(properties)) {
        nb::object first = rt::dict_lookup(earlier_d, parent_name);
        nb::object first_hide = first.is_valid() ? nb::object(first.attr("hide")) : nb::none();
        bool hidden = rt::truthy(first_hide);
        nb::object name = visible_name(s, parent_name, first);
        nb::object second = hidden ? nb::object() : rt::dict_lookup(later_d, name);
        if (second.is_valid()) {
            result[parent_name] = combined(a, s, first, second, name);
        } else if (first.is_valid()) {
            result[parent_name] = first;
        }
    }
    return result;
}

// The new tool for a change of `old_tool`, which only forwards to its parent: derived from
// that parent with what `old_tool` set, overridden by what this change sets.
nb::object derive_from_origin(const Args &a, nb::handle old_tool) {
    Settings s{rt::import_module("fastmcp.utilities.types").attr("NotSet")};
    nb::object parent = old_tool.attr("parent_tool");
    nb::dict kw;
    kw["name"] = a[2].is_none() ? old_tool.attr("name") : a.get(2);
    kw["description"] = a[3].is_none() ? old_tool.attr("description") : a.get(3);
    kw["transform_args"] =
        composed_transforms(a, s, parent, old_tool.attr("transform_args"), a[4]);
    for (const char *field :
         {"title", "tags", "annotations", "output_schema", "serializer", "meta", "enabled"}) {
        nb::object value = old_tool.attr(field);
        kw[field] = value;
    }
    return a.g<"Tool">().attr("from_tool")(parent, **kw);
}

Coro change_tool(Args a) {
    rt::Local<> getting = a[0].attr("get_tool")(a[1]);
    nb::object old_tool = co_await std::move(getting);
    // Derived as before first: a change the old tool refuses fails exactly as it did.
    nb::object new_tool = derive(a, old_tool);
    if (only_forwards(a, old_tool))
        new_tool = derive_from_origin(a, old_tool);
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
