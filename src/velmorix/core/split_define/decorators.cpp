// Registration decorators that take their texts from a YAML description file.
#include "runtime/function.hpp"
#include "yaml_values.hpp"

namespace velmorix::core::split_define::decorators {

namespace {

using rt::Args;
using rt::P;
using rt::Pd;
using rt::VarArgs;
using rt::VarKwargs;
using split_define::file_named;
using split_define::getter_of;

nb::object concat(nb::handle a, nb::handle b) {
    return rt::steal_or_throw(PyNumber_Add(a.ptr(), b.ptr()));
}

nb::object text3(const char *head, nb::handle name, const char *tail) {
    return concat(concat(nb::str(head), name), nb::str(tail));
}

nb::object empty_dict() { return nb::dict(); }

// ---- tools ---------------------------------------------------------------

// wrapper(*args, **kwargs): calls the decorated function; captures (func,)
nb::object tool_wrapper(Args &a) {
    return rt::steal_or_throw(PyObject_Call(a.capture(0).ptr(), a[0].ptr(), a[1].ptr()));
}

// The default the function declares for a parameter it may take by position; None for
// every other parameter. `has_default` tells whether the function declares one at all,
// so that a parameter without one stays required for clients.
nb::object declared_default(nb::handle func, nb::handle param_name, bool &has_default) {
    has_default = false;
    nb::object defaults = func.attr("__defaults__");
    if (rt::truthy(defaults)) {
        try {
            nb::object code = func.attr("__code__");
            Py_ssize_t n = PyLong_AsSsize_t(code.attr("co_argcount").ptr());
            if (n == -1 && PyErr_Occurred())
                rt::throw_current();
            Py_ssize_t d = (Py_ssize_t)nb::len(defaults);
            nb::object names = code.attr("co_varnames");
            Py_ssize_t i = nb::cast<Py_ssize_t>(names.attr("index")(param_name));
            if (i >= n - d) {
                nb::object v = defaults[i - (n - d)];
                has_default = true;
                return v;
            }
        } catch (nb::python_error &) {
            // a parameter that is not positional, or an unusual function object: no default
        }
    }
    nb::object kwdefaults = rt::getattr_or(func, "__kwdefaults__", nb::none());
    if (!kwdefaults.is_none() && PyDict_Check(kwdefaults.ptr()) &&
        rt::contains(kwdefaults, param_name))
        has_default = true;
    return nb::none();
}

// A parameter's description becomes the text of one value. A list or a mapping there
// (which a few bytes of YAML aliases can make enormous) is no description: its text form
// would be built in full, and again in every listing of the tool.
void refuse_container(nb::handle mcp, nb::handle tool_name, nb::handle param_name,
                      nb::handle value) {
    PyObject *v = value.ptr();
    if (PyList_Check(v) || PyDict_Check(v) || PyTuple_Check(v) || PyAnySet_Check(v)) {
        nb::object file = file_named(mcp);
        rt::raise(PyExc_ValueError,
                  "Tool %R: the description of parameter %R in %U must be text, not %s",
                  tool_name.ptr(), param_name.ptr(), file.ptr(), Py_TYPE(v)->tp_name);
    }
}

// tool(func); captures (mcp, tool_configs, original_tool)
nb::object tool(Args &a) {
    nb::handle func = a[0], mcp = a.capture(0), tool_configs = a.capture(1),
               original_tool = a.capture(2);
    nb::object name = func.attr("__name__");
    nb::object config = getter_of(tool_configs, nb::str("'tools'"), mcp)(name);
    if (config.is_none()) {
        a.g<"logging">().attr("warning")(
            text3("Tool '", name, "' 未在 descriptions.yaml 的 tools 中找到配置"));
        return original_tool(mcp, func);
    }
    nb::object entry = nb::str("The entry of tool {!r}").format(name);
    nb::object description = getter_of(config, entry, mcp)("description", "");
    if (rt::truthy(description))
        func.attr("__doc__") = description;

    // With the extras, a parameter declared `Annotated[int, Field(ge=0)]` keeps its own
    // constraints; the description's Field comes last and adds to them.
    nb::object hints = a.g<"get_type_hints">()(func, nb::arg("include_extras") = true);
    nb::dict annotated_params;
    nb::object param_configs = config.attr("get")("parameters", empty_dict());
    nb::object parameters_of = nb::str("'parameters' of tool {!r}").format(name);
    nb::object Annotated = a.g<"Annotated">();
    nb::object Field = a.g<"Field">();
    nb::handle ret = rt::str<"return">();
    for (nb::handle item : hints.attr("items")()) {
        nb::object param_name = item[0], typ = item[1];
        if (rt::equal(param_name, ret))
            continue;
        nb::object param_cfg = getter_of(param_configs, parameters_of, mcp)(param_name, "");
        nb::object desc;
        if (PyDict_Check(param_cfg.ptr())) {
            desc = param_cfg.attr("get")("description", "");
            refuse_container(mcp, name, param_name, desc);
        } else {
            refuse_container(mcp, name, param_name, param_cfg);
            desc = nb::str(param_cfg);
        }
        bool has_default;
        nb::object default_ = declared_default(func, param_name, has_default);
        nb::dict kw;
        kw["description"] = desc;
        if (has_default)
            kw["default"] = default_;
        annotated_params[param_name] = nb::object(Annotated[nb::make_tuple(typ, Field(**kw))]);
    }

    std::string qual = "create_tool_decorator.<locals>.tool.<locals>.wrapper";
    nb::object wrapper =
        rt::make_function(a.globals(),
                          {"wrapper", {VarArgs("args"), VarKwargs("kwargs")}, {}, nullptr,
                           qual.c_str()},
                          tool_wrapper, nb::make_tuple(func));
    wrapper = a.g<"wraps">()(func)(wrapper);
    wrapper.attr("__annotations__") = annotated_params;
    if (rt::contains(hints, ret))
        annotated_params[ret] = nb::object(hints[ret]);
    wrapper.attr("__doc__") = nb::object(func.attr("__doc__"));
    original_tool(mcp, wrapper);
    return wrapper;
}

// create_tool_decorator(mcp, tool_configs)
nb::object create_tool_decorator(Args &a) {
    nb::handle mcp = a[0];
    nb::object original_tool = mcp.attr("__class__").attr("tool");
    nb::object F = a.g<"F">();
    return rt::make_function(a.globals(),
                             {"tool", {P("func", F)}, F, nullptr,
                              "create_tool_decorator.<locals>.tool"},
                             tool, nb::make_tuple(mcp, a[1], original_tool));
}

// ---- resources -----------------------------------------------------------

// decorator(func); captures (mcp, resource_configs, original_resource, uri)
nb::object resource_decorator(Args &a) {
    nb::handle func = a[0], mcp = a.capture(0), resource_configs = a.capture(1),
               original_resource = a.capture(2), uri = a.capture(3);
    nb::object key = func.attr("__name__");
    nb::object config = getter_of(resource_configs, nb::str("'resources'"), mcp)(key, empty_dict());
    nb::object entry = nb::str("The entry of resource {!r}").format(key);
    nb::object read_entry = getter_of(config, entry, mcp);
    nb::object actual_uri = rt::truthy(uri) ? nb::borrow(uri) : read_entry("uri");
    // The library's refusal of a URI that is no text writes the value out; a list there
    // (which a few bytes of YAML aliases can make enormous) would cost that much.
    if (!rt::truthy(uri) && rt::truthy(actual_uri) && !PyUnicode_Check(actual_uri.ptr())) {
        nb::object file = file_named(mcp);
        rt::raise(PyExc_ValueError, "Resource %R: the uri in %U must be text, not %s",
                  key.ptr(), file.ptr(), Py_TYPE(actual_uri.ptr())->tp_name);
    }
    if (!rt::truthy(actual_uri)) {
        nb::object msg = text3("Resource '", key, "' 必须在 YAML 中配置 uri 或在装饰器中传入 uri");
        PyErr_SetObject(PyExc_ValueError, msg.ptr());
        throw nb::python_error();
    }
    nb::object description = read_entry("description");
    if (rt::truthy(description))
        func.attr("__doc__") = description;
    return original_resource(mcp, actual_uri)(func);
}

// resource(uri=None); captures (mcp, resource_configs, original_resource)
nb::object resource(Args &a) {
    nb::object F = a.g<"F">();
    return rt::make_function(
        a.globals(),
        {"decorator", {P("func", F)}, F, nullptr,
         "create_resource_decorator.<locals>.resource.<locals>.decorator"},
        resource_decorator, nb::make_tuple(a.capture(0), a.capture(1), a.capture(2), a[0]));
}

nb::object create_resource_decorator(Args &a) {
    nb::handle mcp = a[0];
    nb::object original_resource = mcp.attr("__class__").attr("resource");
    nb::object str_or_none = nb::handle((PyObject *)&PyUnicode_Type) | nb::none();
    return rt::make_function(a.globals(),
                             {"resource", {P("uri", str_or_none, nb::none())}, {}, nullptr,
                              "create_resource_decorator.<locals>.resource"},
                             resource, nb::make_tuple(mcp, a[1], original_resource));
}

// ---- prompts -------------------------------------------------------------

// Captures of `prompt`: (mcp, prompt_configs, OriginalPromptClass, original_prompt_method,
// [prompt]) -- the last a one-item list, since the decorator refers to itself.
enum PromptCapture { MCP, CONFIGS, CLASS, METHOD, SELF };

// actual_decorator(func); captures: prompt's captures + (kwargs,)
nb::object actual_decorator(Args &a) {
    nb::handle func = a[0], mcp = a.capture(MCP), prompt_configs = a.capture(CONFIGS);
    nb::object name = func.attr("__name__");
    nb::object config = getter_of(prompt_configs, nb::str("'prompts'"), mcp)(name);
    if (config.is_none()) {
        nb::object msg = text3("Prompt '", name, "' 未在 descriptions.yaml 的 prompts 中找到配置");
        PyErr_SetObject(PyExc_KeyError, msg.ptr());
        throw nb::python_error();
    }
    nb::object entry = nb::str("The entry of prompt {!r}").format(name);
    nb::object desc = getter_of(config, entry, mcp)("description");
    if (rt::truthy(desc))
        func.attr("__doc__") = desc;
    nb::object bound = a.capture(METHOD).attr("__get__")(mcp, a.capture(CLASS));
    mcp.attr("prompt") = bound;
    nb::object yaml_prompt = nb::borrow<nb::list>(a.capture(SELF))[0];
    nb::object registered;
    try {
        registered = mcp.attr("prompt")(**a.capture(5))(func);
    } catch (...) {
        // A failed registration must not leave the library's method installed: later
        // prompts would silently skip the description file.
        mcp.attr("prompt") = yaml_prompt;
        throw;
    }
    mcp.attr("prompt") = yaml_prompt;
    return registered;
}

// prompt(*args, **kwargs); captures (mcp, prompt_configs, cls, method, [prompt])
nb::object prompt(Args &a) {
    nb::object F = a.g<"F">();
    nb::list caps;
    for (size_t i = 0; i <= SELF; ++i)
        caps.append(a.capture(i));
    caps.append(a[1]);
    nb::object decorator = rt::make_function(
        a.globals(),
        {"actual_decorator", {P("func", F)}, F, nullptr,
         "create_prompt_decorator.<locals>.prompt.<locals>.actual_decorator"},
        actual_decorator, nb::tuple(caps));
    nb::tuple args = nb::borrow<nb::tuple>(a[0]);
    if (nb::len(args) > 0)
        return decorator(args[0]);
    return decorator;
}

nb::object create_prompt_decorator(Args &a) {
    nb::handle mcp = a[0];
    nb::object cls = mcp.attr("__class__");
    nb::object method = cls.attr("prompt");
    nb::object Any = a.g<"Any">();
    nb::list self_ref;
    nb::object fn = rt::make_function(
        a.globals(),
        {"prompt", {VarArgs("args", Any), VarKwargs("kwargs", Any)}, Any, nullptr,
         "create_prompt_decorator.<locals>.prompt"},
        prompt, nb::make_tuple(mcp, a[1], cls, method, self_ref));
    self_ref.append(fn);
    return fn;
}

} // namespace

void body(rt::Module &m) {
    m.from_import("functools", {"wraps"});
    m.from_import("typing", {"Any", "Callable", "Dict", "TypeVar", "get_type_hints", "Annotated"});
    m.from_import("pydantic", {"Field"});
    m.import_("logging");

    nb::object Any = m.get("Any");
    nb::object callable_any = m.get("Callable")[nb::make_tuple(nb::ellipsis(), Any)];
    nb::dict tv_kw;
    tv_kw["bound"] = callable_any;
    nb::object F = m.get("TypeVar")("F", **tv_kw);
    // TypeVar takes its module from the calling Python frame, which here is the importer's
    F.attr("__module__") = m.get("__name__");
    m.set("F", F);

    nb::object str_t = nb::borrow((PyObject *)&PyUnicode_Type);
    nb::object configs_t = m.get("Dict")[nb::make_tuple(str_t, m.get("Dict"))];
    // Callable[[F], F]
    nb::object decorator_t = m.get("Callable")[nb::make_tuple(nb::list(nb::make_tuple(F)), F)];

    m.set("create_tool_decorator",
          rt::make_function(m.ns(),
                            {"create_tool_decorator",
                             {P("mcp"), P("tool_configs", configs_t)},
                             decorator_t,
                             "Make the tool decorator of a server: descriptions of tools and "
                             "their parameters come from the `tools` section."},
                            create_tool_decorator));
    m.set("create_resource_decorator",
          rt::make_function(m.ns(),
                            {"create_resource_decorator",
                             {P("mcp"), P("resource_configs", configs_t)},
                             {},
                             "Make the resource decorator factory of a server: URIs and "
                             "descriptions come from the `resources` section."},
                            create_resource_decorator));
    m.set("create_prompt_decorator",
          rt::make_function(m.ns(),
                            {"create_prompt_decorator",
                             {P("mcp"), P("prompt_configs", configs_t)},
                             decorator_t,
                             "Make the prompt decorator of a server: every prompt must be "
                             "described in the `prompts` section."},
                            create_prompt_decorator));
}

} // namespace velmorix::core::split_define::decorators
