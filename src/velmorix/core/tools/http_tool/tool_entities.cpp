// The records that describe one parameter of an HTTP API tool: a two-language text, one
// choice of a selection parameter, and the parameter itself with its two enumerations.
#include "runtime/klass.hpp"

namespace velmorix::core::tools::http_tool::tool_entities {

namespace {

using rt::Args;
using rt::P;

// Casts a static CPython type object to a handle, so that it can serve as an annotation or be
// subscripted, as in list_t[ToolParameterOption].
nb::handle type_of(PyTypeObject *t) { return (PyObject *)t; }

// Builds pydantic Field(default, description=...). Passing the ellipsis as the default, as body
// does, makes the field required.
nb::object field(nb::object Field, nb::handle default_, const char *description) {
    nb::dict kw;
    kw["description"] = nb::str(description);
    return Field(default_, **kw);
}

// __init__(self, /, **data): the model's own validation first, so that a missing en_US
// fails before any fallback is attempted.
nb::object multilingual_init(Args &a) {
    // a[1] is the **data mapping. The base model's __init__ validates every field before zh_Hans
    // is read below.
    rt::super_of(a).attr("__init__")(**nb::borrow<nb::dict>(a[1]));
    nb::handle self = a[0];
    // Both None and "" count as missing, so MultilingualText(en_US="Name") ends with zh_Hans
    // "Name".
    if (!rt::truthy(self.attr(rt::str<"zh_Hans">())))
        self.attr(rt::str<"zh_Hans">()) = nb::object(self.attr(rt::str<"en_US">()));
    return nb::none();
}

// Returns a new dict with both keys, zh_Hans first, read from the current attributes.
nb::object multilingual_to_dict(Args &a) {
    nb::dict d;
    d[rt::str<"zh_Hans">()] = nb::object(a[0].attr(rt::str<"zh_Hans">()));
    d[rt::str<"en_US">()] = nb::object(a[0].attr(rt::str<"en_US">()));
    return d;
}

// Registered below as a before-mode validator on value, so it sees the raw input. A str passes
// unchanged and anything else goes through str(): for example, 3 becomes "3", so a numeric option
// id still validates as str.
nb::object transform_id_to_str(Args &a) {
    nb::handle value = a[1];
    if (PyUnicode_Check(value.ptr()))
        return nb::borrow(value);
    return rt::steal_or_throw(PyObject_Str(value.ptr()));
}

// MultilingualText is looked up as a module global on each call, which is why body sets it before
// ToolParameter is built.
nb::object multilingual(const Args &a, nb::handle en_us, nb::handle zh_hans) {
    nb::dict kw;
    kw[rt::str<"en_US">()] = en_us;
    kw[rt::str<"zh_Hans">()] = zh_hans;
    return a.g<"MultilingualText">()(**kw);
}

// a[0]..a[5] are cls, name, llm_description, param_type, required and options, in the order of the
// signature declared in body. Empty or None options give None, not an empty list. Each option
// string becomes both value and label in both languages: "red" gives value "red" with label en_US
// "red" and zh_Hans "red".
nb::object get_simple_instance(Args &a) {
    nb::handle cls = a[0], options = a[5];
    nb::object option_list = nb::none();
    if (rt::truthy(options)) {
        nb::list made;
        nb::object ToolParameterOption = a.g<"ToolParameterOption">();
        for (nb::handle option : options) {
            nb::dict kw;
            kw[rt::str<"value">()] = option;
            kw[rt::str<"label">()] = multilingual(a, option, option);
            made.append(ToolParameterOption(**kw));
        }
        option_list = made;
    }
    nb::object empty = nb::str("");
    // Both languages end up as "": the empty en_US would be copied into zh_Hans anyway, since ""
    // is falsy.
    nb::object label = multilingual(a, empty, empty);
    nb::object human_description = multilingual(a, empty, empty);
    nb::dict kw;
    kw[rt::str<"name">()] = a[1];
    kw[rt::str<"label">()] = label;
    kw[rt::str<"human_description">()] = human_description;
    kw[rt::str<"type">()] = a[3];
    // form is always LLM. The enum is reached through cls, where body sets ToolParameterForm as a
    // class attribute.
    kw[rt::str<"form">()] = nb::object(cls.attr("ToolParameterForm").attr("LLM"));
    kw[rt::str<"llm_description">()] = a[2];
    kw[rt::str<"required">()] = a[4];
    kw[rt::str<"options">()] = option_list;
    return cls(**kw);
}

const char *get_simple_instance_doc = R"(Create a simple tool parameter.

:param name: The name of the parameter
:param llm_description: The description presented to the LLM
:param param_type: The type of the parameter
:param required: If the parameter is required
:param options: The options of the parameter (for SELECT type)
:return: A new ToolParameter instance
)";

// An enumeration nested in ToolParameter: built on its own, then named as its member.
nb::object nested_enum(rt::Module &m, const char *name, const char *qualname, const char *doc,
                       std::vector<nb::object> bases,
                       std::initializer_list<std::pair<const char *, const char *>> members) {
    // Each member's value is a str. After building, __qualname__ is set to the dotted name so the
    // class reads as nested inside ToolParameter.
    rt::ClassBuilder cb(m.ns(), name, std::move(bases));
    cb.doc(doc);
    for (auto &[member, value] : members)
        cb.attr(member, nb::str(value));
    nb::object cls = cb.build();
    cls.attr("__qualname__") = nb::str(qualname);
    return cls;
}

} // namespace

// Order matters here. MultilingualText and ToolParameterOption must exist before ToolParameter,
// because its annotations hold those class objects and get_simple_instance looks both up as module
// globals.
void body(rt::Module &m) {
    m.import_("datetime");
    m.from_import("enum", {"Enum"});
    m.from_import("typing", {"Any", "Optional", "Union"});
    m.from_import("pydantic", {"BaseModel", "Field", "field_validator"});

    nb::object BaseModel = m.get("BaseModel"), Field = m.get("Field");
    nb::object Optional = m.get("Optional"), Union = m.get("Union");
    nb::handle str_t = type_of(&PyUnicode_Type), bool_t = type_of(&PyBool_Type),
               int_t = type_of(&PyLong_Type), float_t = type_of(&PyFloat_Type),
               list_t = type_of(&PyList_Type);
    // The ellipsis is the default passed to Field for fields that must be given.
    nb::object none = nb::none(), required = nb::ellipsis();

    rt::ClassBuilder text(m.ns(), "MultilingualText", {BaseModel});
    text.doc("Supports multiple languages with fallback to English.")
        .field("zh_Hans", Optional[str_t], none)
        .field("en_US", str_t)
        .def({"__init__", {rt::Param{"self", {}, {}, rt::Kind::PosOnly}, rt::VarKwargs("data")}},
             multilingual_init)
        .def({"to_dict", {P("self")}}, multilingual_to_dict);
    nb::object MultilingualText = text.build();
    m.set("MultilingualText", MultilingualText);

    // Builds a plain function with the signature (cls, value), the return annotation str, a
    // docstring and the qualname ToolParameterOption.transform_id_to_str.
    nb::object validator = rt::make_function(m.ns(),
                                             {"transform_id_to_str",
                                              {P("cls"), P("value")},
                                              nb::borrow(str_t),
                                              "Convert value to string if needed",
                                              "ToolParameterOption.transform_id_to_str"},
                                             transform_id_to_str);
    nb::dict before;
    before["mode"] = nb::str("before");
    // The validator is wrapped in classmethod before field_validator("value", mode="before") is
    // applied, giving the stack field_validator(classmethod(f)).
    nb::object classmethod = nb::borrow(type_of(&PyClassMethod_Type));
    rt::ClassBuilder option(m.ns(), "ToolParameterOption", {BaseModel});
    option.doc("Option for SELECT type parameters")
        .field("value", str_t, field(Field, required, "The value of the option"))
        .field("label", MultilingualText, field(Field, required, "The label of the option"))
        .attr("transform_id_to_str",
              m.get("field_validator")("value", **before)(classmethod(validator)));
    nb::object ToolParameterOption = option.build();
    m.set("ToolParameterOption", ToolParameterOption);

    nb::object Enum = m.get("Enum");
    // With str and Enum as bases, members compare equal to their values:
    // ToolParameterType.SECRET_INPUT == "secret-input". ToolParameterForm has Enum alone as its
    // base, so its members do not equal plain strings.
    nb::object ToolParameterType =
        nested_enum(m, "ToolParameterType", "ToolParameter.ToolParameterType",
                    "Supported parameter types", {nb::borrow(str_t), Enum},
                    {{"STRING", "string"},
                     {"NUMBER", "number"},
                     {"BOOLEAN", "boolean"},
                     {"SELECT", "select"},
                     {"SECRET_INPUT", "secret-input"},
                     {"FILE", "file"},
                     {"INT", "int"},
                     {"BOOL", "bool"},
                     {"FLOAT", "float"}});
    nb::object ToolParameterForm =
        nested_enum(m, "ToolParameterForm", "ToolParameter.ToolParameterForm",
                    "When the parameter value should be provided", {Enum},
                    {{"SCHEMA", "schema"}, {"FORM", "form"}, {"LLM", "llm"}});

    nb::object opt_text = Optional[MultilingualText];
    // min and max take either a float or an int.
    nb::object number = Union[nb::make_tuple(float_t, int_t)];
    // A schema default may be any JSON value, or a date or a datetime, which is what YAML
    // reads unquoted ISO text as; it is kept as the document holds it. A narrower union
    // would turn False into 0.0, and refuse a list, a mapping or a date and with it the
    // whole document. A datetime is a date too: it comes first, so that it stays whole.
    nb::handle dict_t = type_of(&PyDict_Type);
    nb::object datetime = m.get("datetime");
    nb::object default_type =
        Union[nb::make_tuple(float_t, int_t, str_t, bool_t, list_t, dict_t,
                             nb::object(datetime.attr("datetime")),
                             nb::object(datetime.attr("date")))];
    rt::ClassBuilder param(m.ns(), "ToolParameter", {BaseModel});
    param.doc("Defines a parameter for a tool")
        .attr("ToolParameterType", ToolParameterType)
        .attr("ToolParameterForm", ToolParameterForm)
        .field("name", str_t, field(Field, required, "The name of the parameter"))
        .field("label", MultilingualText, field(Field, required, "The label presented to the user"))
        .field("human_description", opt_text,
               field(Field, none, "The description presented to the user"))
        .field("placeholder", opt_text, field(Field, none, "The placeholder presented to the user"))
        .field("type", ToolParameterType, field(Field, required, "The type of the parameter"))
        .field("form", ToolParameterForm,
               field(Field, required, "The form of the parameter, schema/form/llm"))
        .field("llm_description", Optional[str_t], none)
        .field("required", bool_t, nb::bool_(false))
        .field("default", Optional[default_type], none)
        .field("min", Optional[number], none)
        .field("max", Optional[number], none)
        .field("options", Optional[list_t[ToolParameterOption]], none);
    // options defaults to None. The return annotation is the string "ToolParameter", since the
    // class does not exist yet when this function is built.
    nb::object simple = rt::make_function(
        m.ns(),
        {"get_simple_instance",
         {P("cls"), P("name", nb::borrow(str_t)), P("llm_description", nb::borrow(str_t)),
          P("param_type", ToolParameterType), P("required", nb::borrow(bool_t)),
          P("options", Optional[list_t[str_t]], none)},
         nb::str("ToolParameter"),
         get_simple_instance_doc,
         "ToolParameter.get_simple_instance"},
        get_simple_instance);
    // Wrapped in classmethod, so a[0] in get_simple_instance is the class it was called on.
    param.attr("get_simple_instance", classmethod(simple));
    m.set("ToolParameter", param.build());
}

} // namespace velmorix::core::tools::http_tool::tool_entities
