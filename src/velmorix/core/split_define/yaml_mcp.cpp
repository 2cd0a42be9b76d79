// YAMLMCP: a FastMCP server whose name, instructions and client-visible texts come from
// a YAML description file.
#include "runtime/klass.hpp"
#include "yaml_values.hpp"

namespace velmorix::core::split_define::yaml_mcp {

namespace {

using rt::Args;
using rt::P;
using rt::VarArgs;
using rt::VarKwargs;
using split_define::file_named;
using split_define::getter_of;

nb::object get_or(nb::handle mapping, const char *key, nb::handle fallback) {
    return mapping.attr("get")(key, fallback);
}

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

// Reads the description file; the file is closed whether parsing succeeds or not.
nb::object load_description(const Args &a, nb::handle yaml_path) {
    nb::dict open_kw;
    open_kw["encoding"] = "utf-8";
    nb::object f = a.g<"open">()(yaml_path, "r", **open_kw);
    nb::object doc;
    try {
        doc = a.g<"yaml">().attr("safe_load")(f);
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    return rt::truthy(doc) ? doc : nb::dict();
}

// __init__(self, yaml_path: str = "descriptions.yaml", *args, **kwargs)
nb::object yamlmcp_init(Args &a) {
    nb::handle self = a[0], yaml_path = a[1];
    nb::object exists = a.g<"os">().attr("path").attr("exists")(yaml_path);
    if (!rt::truthy(exists)) {
        nb::object msg = nb::str("YAML 配置文件未找到: {}").format(yaml_path);
        PyErr_SetObject(PyExc_FileNotFoundError, msg.ptr());
        throw nb::python_error();
    }
    self.attr("desc") = load_description(a, yaml_path);
    nb::object desc = self.attr("desc");
    self.attr("_yaml_path") = yaml_path;
    nb::object server_cfg =
        getter_of(desc, nb::str("The document"), self)("server", nb::dict());
    nb::object read_server = getter_of(server_cfg, nb::str("'server'"), self);

    nb::object base_init = rt::super_of(a).attr("__init__");
    nb::dict kw;
    kw["name"] = read_server("name", nb::str("YAMLMCP Server"));
    kw["instructions"] = read_server("instructions", nb::str(""));
    // The library takes any value here, and the server then fails as it starts serving.
    for (const char *key : {"name", "instructions"}) {
        nb::object value = kw[key];
        if (!value.is_none() && !PyUnicode_Check(value.ptr()))
            rt::raise(PyExc_ValueError, "The server %s in %S must be text, not %s", key,
                      yaml_path.ptr(), Py_TYPE(value.ptr())->tp_name);
    }
    for (auto [k, v] : rt::items(a.get(3))) {
        if (kw.contains(k))
            rt::raise(PyExc_TypeError, "%U got multiple values for keyword argument '%U'",
                      function_str(base_init).ptr(), k.ptr());
        kw[k] = v;
    }
    rt::steal_or_throw(PyObject_Call(base_init.ptr(), a[2].ptr(), kw.ptr()));

    self.attr("tool") = a.g<"create_tool_decorator">()(self, get_or(desc, "tools", nb::dict()));
    self.attr("resource") =
        a.g<"create_resource_decorator">()(self, get_or(desc, "resources", nb::dict()));
    self.attr("prompt") =
        a.g<"create_prompt_decorator">()(self, get_or(desc, "prompts", nb::dict()));
    self.attr("model") = nb::object(self.attr("model_field_description"));
    return nb::none();
}

// get_field_description(self, model_name, field_name) -> str
nb::object get_field_description(Args &a) {
    nb::handle self = a[0];
    nb::object desc = self.attr("desc");
    nb::object responses = getter_of(desc, nb::str("The document"), self)("responses", nb::dict());
    nb::object model = getter_of(responses, nb::str("'responses'"), self)(a[1], nb::dict());
    nb::object what = nb::str("The entry of model {!r} under 'responses'").format(a[1]);
    return getter_of(model, what, self)(a[2], "");
}

// The constraints a field's own `Field(...)` assignment gives it (bounds, lengths, a
// pattern, strictness) go with it into the new class: a description is no reason to
// accept values the model refuses. Constraints inside the annotation travel with the
// annotation itself.
void keep_constraints(nb::handle field, nb::handle new_field) {
    nb::object FieldInfo = rt::import_module("pydantic.fields").attr("FieldInfo");
    nb::object assigned = rt::getattr_or(field, "_original_assignment", nb::none());
    int is_field = PyObject_IsInstance(assigned.ptr(), FieldInfo.ptr());
    if (is_field < 0)
        rt::throw_current();
    if (!is_field)
        return;
    nb::object metadata = assigned.attr("metadata");
    if (nb::len(metadata) > 0)
        new_field.attr("metadata") = rt::steal_or_throw(PySequence_List(metadata.ptr()));
}

// model_field_description(self, model_class) -> a new model class with the file's field
// descriptions
nb::object model_field_description(Args &a) {
    nb::handle self = a[0], model_class = a[1];
    nb::object model_name = model_class.attr("__name__");
    nb::object own_annotations = model_class.attr("__annotations__");
    nb::object Field = a.g<"Field">();
    nb::dict annotations, fields;
    for (nb::handle item : model_class.attr("model_fields").attr("items")()) {
        nb::object field_name = item[0], field = item[1];
        nb::object field_type = own_annotations[field_name];
        nb::object found = self.attr("get_field_description")(model_name, field_name);
        // The description is written into every schema of the model as it is: a list or a
        // mapping there (which a few bytes of YAML aliases can make enormous) is no text.
        if (rt::truthy(found) && !PyUnicode_Check(found.ptr()))
            rt::raise(PyExc_ValueError,
                      "Model %R: the description of field %R in %U must be text, not %s",
                      model_name.ptr(), field_name.ptr(), file_named(self).ptr(),
                      Py_TYPE(found.ptr())->tp_name);
        nb::object description = rt::truthy(found) ? found : field.attr("description");
        nb::dict kw;
        kw["description"] = description;
        nb::object new_field;
        if (rt::truthy(field.attr("is_required")())) {
            new_field = Field(nb::ellipsis(), **kw);
        } else if (nb::object factory = field.attr("default_factory"); !factory.is_none()) {
            // a factory makes a fresh value per instance; a fixed default would share one
            kw["default_factory"] = factory;
            new_field = Field(**kw);
        } else {
            new_field = Field(field.attr("get_default")(), **kw);
        }
        keep_constraints(field, new_field);
        annotations[field_name] = field_type;
        fields[field_name] = new_field;
    }
    nb::dict ns;
    ns["__annotations__"] = annotations;
    for (auto [k, v] : rt::items(fields))
        ns[k] = v;
    nb::handle type = (PyObject *)&PyType_Type;
    return type(model_name, nb::make_tuple(a.g<"BaseModel">()), ns);
}

} // namespace

void body(rt::Module &m) {
    m.import_("os");
    m.import_("yaml");
    m.from_import("typing", {"Dict", "Any"});
    m.from_import("pydantic", {"BaseModel"});
    m.from_import("fastmcp", {"FastMCP"});
    m.from_import("decorators",
                  {"create_tool_decorator", "create_resource_decorator", "create_prompt_decorator"},
                  1);
    m.from_import("pydantic", {"BaseModel", "Field"});

    nb::object str_t = nb::borrow((PyObject *)&PyUnicode_Type);
    nb::object model_type = nb::handle((PyObject *)&PyType_Type)[m.get("BaseModel")];
    rt::ClassBuilder cb(m.ns(), "YAMLMCP", {m.get("FastMCP")});
    cb.doc("An MCP server described by a YAML file.\n\n"
           "The file gives the server's name and instructions, the descriptions of tools and\n"
           "their parameters, the URIs and descriptions of resources, the descriptions of\n"
           "prompts and of response-model fields. The server's `tool`, `resource` and `prompt`\n"
           "decorators apply them; `model` rebuilds a pydantic model with its field texts.")
        .def({"__init__",
              {P("self"), P("yaml_path", str_t, nb::str("descriptions.yaml")), VarArgs("args"),
               VarKwargs("kwargs")}},
             yamlmcp_init)
        .def({"get_field_description",
              {P("self"), P("model_name", str_t), P("field_name", str_t)},
              str_t},
             get_field_description)
        .def({"model_field_description", {P("self"), P("model_class", model_type)}, model_type},
             model_field_description);
    m.set("YAMLMCP", cb.build());
}

} // namespace velmorix::core::split_define::yaml_mcp
