// ApiBasedToolSchemaParser: API description documents (OpenAPI 3 as a mapping or as YAML
// text, Swagger-like mappings, plugin manifests) to one ApiToolBundle per operation.
//
// The walk over an OpenAPI document is the package's hot path: documents of a few
// megabytes hold thousands of parameters. It runs over the interpreter's objects through
// the C API, with Python's semantics kept for every value that is not a plain dict or list
// (the same lookups, truth tests, error classes and messages as the equivalent Python code).
// Records of the tool model are made without a validation round trip when every value
// already has its declared type; anything else goes through the model classes themselves.
#include "runtime/klass.hpp"

#include <string>
#include <unordered_set>
#include <vector>

namespace velmorix::core::tools::http_tool::parser {

namespace {

using rt::Args;
using rt::P;

// ---------------------------------------------------------------------------------------
// Python semantics over document values

[[noreturn]] void raise_key_error(nb::handle key) {
    PyObject *exc = PyObject_CallOneArg(PyExc_KeyError, key.ptr());
    if (exc) {
        PyErr_SetObject(PyExc_KeyError, exc);
        Py_DECREF(exc);
    }
    rt::throw_current();
}

// obj[key]
nb::object item(nb::handle obj, nb::handle key) {
    if (PyDict_CheckExact(obj.ptr())) {
        PyObject *v = PyDict_GetItemWithError(obj.ptr(), key.ptr());
        if (v)
            return nb::borrow(v);
        if (PyErr_Occurred())
            rt::throw_current();
        raise_key_error(key);
    }
    return rt::steal_or_throw(PyObject_GetItem(obj.ptr(), key.ptr()));
}

// key in obj
bool has(nb::handle obj, nb::handle key) {
    int r = PyDict_CheckExact(obj.ptr()) ? PyDict_Contains(obj.ptr(), key.ptr())
                                         : PySequence_Contains(obj.ptr(), key.ptr());
    if (r < 0)
        rt::throw_current();
    return r != 0;
}

// obj.get(key) when `fallback` is not given, else obj.get(key, fallback)
nb::object get(nb::handle obj, nb::handle key, nb::handle fallback = nb::handle()) {
    if (PyDict_CheckExact(obj.ptr())) {
        PyObject *v = PyDict_GetItemWithError(obj.ptr(), key.ptr());
        if (v)
            return nb::borrow(v);
        if (PyErr_Occurred())
            rt::throw_current();
        return fallback.is_valid() ? nb::borrow(fallback) : nb::none();
    }
    nb::object method = rt::steal_or_throw(PyObject_GetAttr(obj.ptr(), rt::str<"get">().ptr()));
    if (fallback.is_valid())
        return method(key, fallback);
    return method(key);
}

void set_item(nb::handle obj, nb::handle key, nb::handle value) {
    int r = PyDict_CheckExact(obj.ptr()) ? PyDict_SetItem(obj.ptr(), key.ptr(), value.ptr())
                                         : PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr());
    if (r < 0)
        rt::throw_current();
}

Py_ssize_t length(nb::handle obj) {
    Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0)
        rt::throw_current();
    return n;
}

// `a, b = pair`
std::pair<nb::object, nb::object> unpack2(nb::handle pair) {
    nb::object t = PyTuple_CheckExact(pair.ptr())
                       ? nb::borrow(pair)
                       : rt::steal_or_throw(PySequence_Tuple(pair.ptr()));
    Py_ssize_t n = PyTuple_GET_SIZE(t.ptr());
    if (n < 2)
        rt::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", n);
    if (n > 2)
        rt::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    return {nb::borrow(PyTuple_GET_ITEM(t.ptr(), 0)), nb::borrow(PyTuple_GET_ITEM(t.ptr(), 1))};
}

// for key, value in mapping.items(): f(key, value)
template <class F> void for_items(nb::handle mapping, F &&f) {
    if (PyDict_CheckExact(mapping.ptr())) {
        Py_ssize_t size = PyDict_GET_SIZE(mapping.ptr()), pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(mapping.ptr(), &pos, &k, &v)) {
            nb::object key = nb::borrow(k), value = nb::borrow(v);
            f(key, value);
            if (PyDict_GET_SIZE(mapping.ptr()) != size)
                rt::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
        }
        return;
    }
    nb::object items =
        rt::steal_or_throw(PyObject_CallMethodNoArgs(mapping.ptr(), rt::str<"items">().ptr()));
    nb::object it = rt::steal_or_throw(PyObject_GetIter(items.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object pair = nb::steal(raw);
        auto [key, value] = unpack2(pair);
        f(key, value);
    }
    if (PyErr_Occurred())
        rt::throw_current();
}

// for x in iterable: f(x)
template <class F> void for_each(nb::handle iterable, F &&f) {
    if (PyList_CheckExact(iterable.ptr())) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(iterable.ptr()); ++i) {
            nb::object x = nb::borrow(PyList_GET_ITEM(iterable.ptr(), i));
            f(x);
        }
        return;
    }
    nb::object it = rt::steal_or_throw(PyObject_GetIter(iterable.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object x = nb::steal(raw);
        f(x);
    }
    if (PyErr_Occurred())
        rt::throw_current();
}

// f"{value}"
nb::object format(nb::handle value) {
    if (PyUnicode_CheckExact(value.ptr()))
        return nb::borrow(value);
    return rt::steal_or_throw(PyObject_Format(value.ptr(), nullptr));
}

nb::object concat(nb::handle a, nb::handle b) {
    if (PyUnicode_CheckExact(a.ptr()) && PyUnicode_CheckExact(b.ptr()))
        return rt::steal_or_throw(PyUnicode_Concat(a.ptr(), b.ptr()));
    return rt::steal_or_throw(PyNumber_Add(a.ptr(), b.ptr()));
}

nb::object empty_str() { return nb::borrow(rt::str<"">()); }

// The caller's out-parameter mapping, or a new one when it is false.
nb::object out_mapping(nb::handle given) {
    if (rt::truthy(given))
        return nb::borrow(given);
    return nb::dict();
}

// Raises `type(message)` while `context` is being handled, as `raise` in an except block.
[[noreturn]] void raise_in_handler(PyObject *type, nb::handle message, nb::handle context) {
    nb::object exc = rt::steal_or_throw(PyObject_CallOneArg(type, message.ptr()));
    PyException_SetContext(exc.ptr(), Py_NewRef(context.ptr()));
    PyErr_SetRaisedException(exc.release().ptr());
    throw nb::python_error();
}

// ---------------------------------------------------------------------------------------
// Records of the tool model

bool immutable_default(nb::handle v) {
    return v.is_none() || PyUnicode_CheckExact(v.ptr()) || PyBool_Check(v.ptr()) ||
           PyLong_CheckExact(v.ptr()) || PyFloat_CheckExact(v.ptr());
}

// How to make instances of one pydantic model class from field values that already have
// their declared types: what the model's validator would build from them, without the
// round trip. Only for classes whose instances hold nothing but their fields.
class Recipe {
  public:
    // False when the class has validators, hooks, extras, private attributes or defaults
    // that such a construction would skip, or fields other than `names`.
    bool prepare(nb::handle cls, std::initializer_list<const char *> names, bool own_init,
                 std::initializer_list<const char *> given) {
        nb::object fields = rt::getattr_or(cls, "__pydantic_fields__", nb::none());
        if (!PyType_Check(cls.ptr()) || !PyDict_Check(fields.ptr()) ||
            (size_t)PyDict_GET_SIZE(fields.ptr()) != names.size())
            return false;
        if (!rt::truthy(rt::getattr_or(cls, "__pydantic_complete__", nb::bool_(false))) ||
            !rt::getattr_or(cls, "__pydantic_post_init__", nb::bool_(true)).is_none() ||
            rt::truthy(rt::getattr_or(cls, "__private_attributes__", nb::bool_(true))))
            return false;
        if (!own_init && rt::truthy(rt::getattr_or(cls, "__pydantic_custom_init__", nb::bool_(true))))
            return false;
        nb::object extra = get(nb::getattr(cls, "model_config"), nb::str("extra"));
        if (!extra.is_none() && !rt::equal(extra, nb::str("ignore")))
            return false;
        nb::object decorators = nb::getattr(cls, "__pydantic_decorators__");
        for (const char *kind :
             {"validators", "field_validators", "root_validators", "model_validators"})
            if (rt::truthy(nb::getattr(decorators, kind)))
                return false;
        nb::dict tmpl;
        size_t i = 0;
        for (auto [key, info] : rt::items(nb::borrow(fields))) {
            if (!rt::equal(key, nb::str(names.begin()[i++])))
                return false;
            if (!nb::getattr(info, "default_factory").is_none())
                return false;
            nb::object dflt = nb::none();
            if (!rt::truthy(info.attr("is_required")())) {
                dflt = info.attr("default");
                if (!immutable_default(dflt))
                    return false;
            }
            tmpl[key] = dflt;
        }
        const char *slots[4] = {"__dict__", "__pydantic_fields_set__", "__pydantic_extra__",
                                "__pydantic_private__"};
        for (int k = 0; k < 4; ++k) {
            PyObject *d = _PyType_Lookup((PyTypeObject *)cls.ptr(), nb::str(slots[k]).ptr());
            if (!d || !Py_TYPE(d)->tp_descr_set)
                return false;
            slots_[k] = nb::borrow(d);
        }
        nb::list set;
        for (const char *n : given)
            set.append(nb::steal(PyUnicode_InternFromString(n)));
        fields_set_ = rt::steal_or_throw(PyFrozenSet_New(set.ptr()));
        cls_ = nb::borrow(cls);
        template_ = tmpl;
        return true;
    }

    nb::handle cls() const { return cls_; }

    nb::object make(std::initializer_list<std::pair<nb::handle, nb::handle>> values) const {
        nb::object dict = rt::steal_or_throw(PyDict_Copy(template_.ptr()));
        for (auto &[k, v] : values)
            if (PyDict_SetItem(dict.ptr(), k.ptr(), v.ptr()) < 0)
                rt::throw_current();
        // Allocation alone, as object.__new__ does it, but without preparing the inline
        // attribute values that the __dict__ assignment below would at once turn into a
        // throwaway dict.
        auto *type = (PyTypeObject *)cls_.ptr();
        nb::object self = rt::steal_or_throw(type->tp_alloc(type, 0));
        nb::object set = rt::steal_or_throw(PySet_New(fields_set_.ptr()));
        PyObject *values_of[4] = {dict.ptr(), set.ptr(), Py_None, Py_None};
        for (int k = 0; k < 4; ++k)
            if (Py_TYPE(slots_[k].ptr())->tp_descr_set(slots_[k].ptr(), self.ptr(), values_of[k]) <
                0)
                rt::throw_current();
        return self;
    }

  private:
    nb::object cls_, template_, fields_set_;
    nb::object slots_[4]; // descriptors of __dict__ and of BaseModel's three slots
};

// The model classes as this module imported them, with their recipes.
struct Plan {
    Recipe text, param, bundle;
};

// A capsule holding the plan, or None when some class cannot be made from final values.
nb::object make_plan(nb::handle text_cls, nb::handle param_cls, nb::handle bundle_cls) {
    auto plan = std::make_unique<Plan>();
    bool ok =
        plan->text.prepare(text_cls, {"zh_Hans", "en_US"}, true, {"zh_Hans", "en_US"}) &&
        plan->param.prepare(param_cls,
                            {"name", "label", "human_description", "placeholder", "type", "form",
                             "llm_description", "required", "default", "min", "max", "options"},
                            false,
                            {"name", "label", "human_description", "type", "required", "form",
                             "llm_description", "default"}) &&
        plan->bundle.prepare(bundle_cls,
                             {"server_url", "method", "summary", "operation_id", "parameters",
                              "returns", "author", "icon", "openapi"},
                             false,
                             {"server_url", "method", "summary", "operation_id", "parameters",
                              "returns", "author", "icon", "openapi"});
    if (!ok)
        return nb::none();
    nb::object capsule =
        rt::steal_or_throw(PyCapsule_New(plan.get(), "velmorix.parser.plan", [](PyObject *c) {
            delete (Plan *)PyCapsule_GetPointer(c, "velmorix.parser.plan");
        }));
    plan.release();
    return capsule;
}

const Plan *plan_of(nb::handle capsule) {
    if (!PyCapsule_CheckExact(capsule.ptr()))
        return nullptr;
    return (const Plan *)PyCapsule_GetPointer(capsule.ptr(), "velmorix.parser.plan");
}

bool plain_scalar(nb::handle v) {
    PyObject *p = v.ptr();
    return p == Py_None || PyUnicode_CheckExact(p) || PyLong_CheckExact(p) ||
           PyFloat_CheckExact(p) || PyBool_Check(p);
}

bool str_or_none(nb::handle v) { return v.is_none() || PyUnicode_CheckExact(v.ptr()); }

// Members of ToolParameter.ToolParameterType the parser uses, by index.
enum Member { STRING, NUMBER, BOOLEAN, INT, BOOL, FLOAT, N_MEMBERS };

// The two type maps: a type word to a Member index.
nb::handle type_map(bool property_flags) {
    static rt::Kept maps[2];
    rt::Kept &kept = maps[property_flags ? 1 : 0];
    if (PyObject *m = kept.get())
        return m;
    nb::dict d;
    if (property_flags) {
        d["number"] = (int)NUMBER;
        d["string"] = (int)STRING;
        d["int"] = (int)INT;
        d["bool"] = (int)BOOL;
        d["float"] = (int)FLOAT;
    } else {
        d["integer"] = (int)NUMBER;
        d["number"] = (int)NUMBER;
        d["boolean"] = (int)BOOLEAN;
        d["string"] = (int)STRING;
    }
    return kept.keep(d.release().ptr());
}

// One parse call's view of the model classes, looked up in the module's globals at call
// time so that a replaced class is honoured.
class Models {
  public:
    Models(const Args &a, nb::handle plan)
        : a_(a), text_(a.g<"MultilingualText">()), param_(a.g<"ToolParameter">()) {
        const Plan *p = plan_of(plan);
        if (p && text_.is(p->text.cls()) && param_.is(p->param.cls()))
            plan_ = p;
    }

    nb::handle member(Member m) {
        if (!members_[STRING].is_valid()) {
            nb::object types = param_.attr("ToolParameterType");
            const char *names[N_MEMBERS] = {"STRING", "NUMBER", "BOOLEAN", "INT", "BOOL", "FLOAT"};
            for (int i = 0; i < N_MEMBERS; ++i)
                members_[i] = types.attr(names[i]);
        }
        return members_[m];
    }

    nb::handle llm() {
        if (!llm_.is_valid())
            llm_ = param_.attr("ToolParameterForm").attr("LLM");
        return llm_;
    }

    // The member of a type map for a type word, or an empty handle when the word is not
    // a key. An OpenAPI 3.1 list of types reads as its first type that is not "null".
    nb::handle lookup(nb::handle word, bool property_flags) {
        nb::object w = nb::borrow(word);
        if (PyList_Check(w.ptr())) {
            nb::object chosen = nb::none();
            for_each(w, [&](nb::handle t) {
                if (chosen.is_none() && !rt::equal(t, rt::str<"null">()))
                    chosen = nb::borrow(t);
            });
            w = chosen;
        }
        PyObject *idx = PyDict_GetItemWithError(type_map(property_flags).ptr(), w.ptr());
        if (!idx) {
            if (PyErr_Occurred())
                rt::throw_current();
            return nb::handle();
        }
        return member((Member)PyLong_AsLong(idx));
    }

    // MultilingualText(en_US=text, zh_Hans=text)
    nb::object text(nb::handle s) {
        if (plan_ && PyUnicode_CheckExact(s.ptr()))
            return plan_->text.make({{rt::str<"zh_Hans">(), s}, {rt::str<"en_US">(), s}});
        nb::dict kw;
        kw[rt::str<"en_US">()] = s;
        kw[rt::str<"zh_Hans">()] = s;
        return text_(**kw);
    }

    // ToolParameter(...) with the construction type, then the type that `source` names
    // in the first type map, when it names one.
    nb::object param(nb::handle name, nb::handle label, nb::handle human, nb::handle type,
                     nb::handle required, nb::handle llm_description, nb::handle dflt,
                     nb::handle source);

    // ApiToolBundle(...)
    nb::object bundle(nb::handle server_url, nb::handle method, nb::handle summary,
                      nb::handle operation_id, nb::handle parameters, nb::handle returns,
                      nb::handle openapi);

    // _get_tool_parameter_type
    nb::handle parameter_type(nb::handle parameter) {
        nb::object word = nb::none();
        if (!rt::truthy(parameter)) {
        } else if (has(parameter, rt::str<"type">())) {
            word = item(parameter, rt::str<"type">());
        } else if (has(parameter, rt::str<"schema">())) {
            nb::object schema = item(parameter, rt::str<"schema">());
            if (has(schema, rt::str<"type">()))
                word = item(schema, rt::str<"type">());
        }
        return lookup(word, false);
    }

    // _get_property_type_flag
    nb::handle property_flag(nb::handle word) {
        nb::handle m = lookup(word, true);
        return m.is_valid() ? m : member(STRING);
    }

  private:
    bool is_text(nb::handle v) const { return Py_TYPE(v.ptr()) == (PyTypeObject *)text_.ptr(); }

    const Args &a_;
    nb::object text_, param_, bundle_;
    const Plan *plan_ = nullptr; // set while the globals are the classes it was made for
    nb::object members_[N_MEMBERS];
    nb::object llm_;
};

using Fields = std::initializer_list<std::pair<nb::handle, nb::handle>>;

// The same fields as keyword arguments, for the path that calls the model class.
nb::dict keywords(Fields fields) {
    nb::dict kw;
    for (auto &[k, v] : fields)
        kw[k] = v;
    return kw;
}

nb::object Models::param(nb::handle name, nb::handle label, nb::handle human, nb::handle type,
                         nb::handle required, nb::handle llm_description, nb::handle dflt,
                         nb::handle source) {
    bool direct = plan_ && PyUnicode_CheckExact(name.ptr()) && is_text(label) &&
                  is_text(human) && PyBool_Check(required.ptr()) &&
                  str_or_none(llm_description) && plain_scalar(dflt);
    // The model call validates `type`; the type a schema forces is set after it, unvalidated.
    nb::handle forced = direct ? parameter_type(source) : nb::handle();
    Fields fields = {{rt::str<"name">(), name},
                     {rt::str<"label">(), label},
                     {rt::str<"human_description">(), human},
                     {rt::str<"type">(), forced.is_valid() ? forced : type},
                     {rt::str<"form">(), llm()},
                     {rt::str<"llm_description">(), llm_description},
                     {rt::str<"required">(), required},
                     {rt::str<"default">(), dflt}};
    if (direct)
        return plan_->param.make(fields);
    nb::object record = param_(**keywords(fields));
    nb::handle override_ = parameter_type(source);
    if (override_.is_valid())
        record.attr(rt::str<"type">()) = override_;
    return record;
}

bool plain_operation(nb::handle op) {
    if (!PyDict_CheckExact(op.ptr()))
        return false;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(op.ptr(), &pos, &k, &v))
        if (!PyUnicode_CheckExact(k))
            return false;
    return true;
}

nb::object Models::bundle(nb::handle server_url, nb::handle method, nb::handle summary,
                          nb::handle operation_id, nb::handle parameters, nb::handle returns,
                          nb::handle openapi) {
    if (!bundle_.is_valid())
        bundle_ = a_.g<"ApiToolBundle">();
    bool direct = plan_ && bundle_.is(plan_->bundle.cls()) &&
                  PyUnicode_CheckExact(server_url.ptr()) && PyUnicode_CheckExact(method.ptr()) &&
                  str_or_none(summary) && PyUnicode_CheckExact(operation_id.ptr()) &&
                  plain_operation(openapi);
    // Built directly, the model keeps its own shallow copy of the operation mapping, as
    // validation would make it.
    nb::object operation =
        direct ? rt::steal_or_throw(PyDict_Copy(openapi.ptr())) : nb::borrow(openapi);
    nb::object empty = empty_str();
    Fields fields = {{rt::str<"server_url">(), server_url},
                     {rt::str<"method">(), method},
                     {rt::str<"summary">(), summary},
                     {rt::str<"operation_id">(), operation_id},
                     {rt::str<"parameters">(), parameters},
                     {rt::str<"returns">(), returns},
                     {rt::str<"author">(), empty},
                     {rt::str<"icon">(), Py_None},
                     {rt::str<"openapi">(), operation}};
    if (direct)
        return plan_->bundle.make(fields);
    return bundle_(**keywords(fields));
}

// ---------------------------------------------------------------------------------------
// References

const char *const METHODS[] = {"get", "post", "put", "delete", "patch", "head", "options", "trace"};

nb::handle method_word(int i) {
    static rt::Kept words[8];
    PyObject *w = words[i].get();
    return w ? w : words[i].keep(PyUnicode_InternFromString(METHODS[i]));
}

// The objects that enclose the place a resolved reference is written to. Writing one of
// them there would put a cycle into the caller's document.
struct Enclosing {
    nb::handle items[12];
    int n = 0;
    // Whether the way to every place the parse writes into is held by parents alone
    // (see held_by_parents_alone).
    bool sole = false;
    Enclosing &add(nb::handle h) {
        if (h.is_valid() && n < 12)
            items[n++] = h;
        return *this;
    }
    bool holds(nb::handle h) const {
        for (int i = 0; i < n; ++i)
            if (items[i].is(h))
                return true;
        return false;
    }
};

// A piece of a reference as an index into a list: "0", or digits without a leading zero.
// -1 for any other piece, which names no element.
Py_ssize_t array_index(nb::handle piece) {
    if (!PyUnicode_CheckExact(piece.ptr()) || !PyUnicode_IS_ASCII(piece.ptr()))
        return -1;
    Py_ssize_t n = PyUnicode_GET_LENGTH(piece.ptr());
    const char *s = (const char *)PyUnicode_DATA(piece.ptr());
    if (n == 0 || n > 18 || (n > 1 && s[0] == '0'))
        return -1;
    Py_ssize_t index = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return -1;
        index = index * 10 + (s[i] - '0');
    }
    return index;
}

// The entry of `current` that one piece of a reference names, or an empty object when
// there is none. A list is entered by index, as a JSON pointer reads an array.
nb::object entry(nb::handle current, nb::handle piece) {
    PyObject *c = current.ptr();
    if (PyDict_CheckExact(c)) {
        PyObject *v = PyDict_GetItemWithError(c, piece.ptr());
        if (!v && PyErr_Occurred())
            rt::throw_current();
        return v ? nb::borrow(v) : nb::object();
    }
    nb::object key = nb::borrow(piece);
    if (PyList_Check(c) || PyTuple_Check(c)) {
        Py_ssize_t index = array_index(piece);
        if (index < 0)
            return nb::object();
        key = rt::steal_or_throw(PyLong_FromSsize_t(index));
    }
    if (PyObject *v = PyObject_GetItem(c, key.ptr()))
        return nb::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_LookupError) && !PyErr_ExceptionMatches(PyExc_TypeError))
        rt::throw_current();
    PyErr_Clear();
    return nb::object();
}

// `text` with "~1" read as "/" and "~0" as "~", in one pass, so that "~01" is "~1".
nb::object unescape_tildes(nb::handle text) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    Py_ssize_t at = PyUnicode_FindChar(text.ptr(), '~', 0, n, 1);
    if (at == -2)
        rt::throw_current();
    if (at < 0)
        return nb::borrow(text);
    Py_ssize_t size = 0;
    const char *s = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!s) { // lone surrogates: no escape can be read in it
        PyErr_Clear();
        return nb::borrow(text);
    }
    std::string out;
    out.reserve((size_t)size);
    for (Py_ssize_t i = 0; i < size; ++i) {
        if (s[i] == '~' && i + 1 < size && (s[i + 1] == '0' || s[i + 1] == '1'))
            out.push_back(s[++i] == '0' ? '~' : '/');
        else
            out.push_back(s[i]);
    }
    return nb::str(out.data(), out.size());
}

int hex_digit(char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
}

// A reference's fragment percent-decoded, as a URI fragment is; `text` itself when
// nothing is encoded or the decoded bytes are no UTF-8 text.
nb::object percent_decoded(nb::handle text) {
    Py_ssize_t size = 0;
    const char *s = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!s) {
        PyErr_Clear();
        return nb::borrow(text);
    }
    std::string out;
    bool changed = false;
    for (Py_ssize_t i = 0; i < size; ++i) {
        int high = -1, low = -1;
        if (s[i] == '%' && i + 2 < size) {
            high = hex_digit(s[i + 1]);
            low = hex_digit(s[i + 2]);
        }
        if (high >= 0 && low >= 0) {
            out.push_back((char)(high * 16 + low));
            i += 2;
            changed = true;
        } else {
            out.push_back(s[i]);
        }
    }
    if (!changed)
        return nb::borrow(text);
    PyObject *decoded = PyUnicode_DecodeUTF8(out.data(), (Py_ssize_t)out.size(), "strict");
    if (!decoded) {
        PyErr_Clear();
        return nb::borrow(text);
    }
    return nb::steal(decoded);
}

// Follows the pieces of `pointer` (the part of a reference after its first "/", split at
// every "/") from `root`; `unescape` reads each piece's "~1" and "~0". `first` gets the
// entry the first piece names. On a missing entry the result is empty and `missing` holds
// the piece.
nb::object follow(nb::handle root, nb::handle pointer, bool unescape, nb::object &missing,
                  nb::object *first) {
    nb::object current = nb::borrow(root);
    Py_ssize_t n = PyUnicode_GET_LENGTH(pointer.ptr()), start = 0;
    for (;;) {
        Py_ssize_t end = PyUnicode_FindChar(pointer.ptr(), '/', start, n, 1);
        if (end == -2)
            rt::throw_current();
        if (end < 0)
            end = n;
        nb::object piece = rt::steal_or_throw(PyUnicode_Substring(pointer.ptr(), start, end));
        if (unescape)
            piece = unescape_tildes(piece);
        nb::object next = entry(current, piece);
        if (!next.is_valid()) {
            missing = std::move(piece);
            return next;
        }
        if (first && start == 0)
            *first = next;
        current = std::move(next);
        if (end == n)
            return current;
        start = end + 1;
    }
}

// _resolve_reference: what stands before the first "/" is dropped, and the rest is read
// as a JSON pointer in a URI fragment (percent-decoded, then "~1" and "~0" unescaped).
// A key that holds such an escape itself is still found when the reference repeats it
// unescaped. `first` gets the entry the first piece names.
nb::object resolve_reference(nb::handle ref, nb::handle root, nb::object *first = nullptr) {
    if (!PyUnicode_Check(ref.ptr())) {
        nb::object current = nb::borrow(root);
        nb::object pieces = nb::borrow(ref).attr("split")("/");
        nb::object rest = rt::steal_or_throw(PyObject_GetItem(
            pieces.ptr(), nb::steal(PySlice_New(nb::int_(1).ptr(), Py_None, Py_None)).ptr()));
        for_each(rest, [&](nb::handle piece) { current = item(current, piece); });
        return current;
    }
    Py_ssize_t n = PyUnicode_GET_LENGTH(ref.ptr());
    Py_ssize_t slash = PyUnicode_FindChar(ref.ptr(), '/', 0, n, 1);
    if (slash == -2)
        rt::throw_current();
    if (slash < 0)
        return nb::borrow(root);
    nb::object pointer = rt::steal_or_throw(PyUnicode_Substring(ref.ptr(), slash + 1, n));
    Py_ssize_t tilde = PyUnicode_FindChar(pointer.ptr(), '~', 0, n - slash - 1, 1);
    Py_ssize_t percent = PyUnicode_FindChar(pointer.ptr(), '%', 0, n - slash - 1, 1);
    if (tilde == -2 || percent == -2)
        rt::throw_current();
    nb::object missing;
    nb::object found = follow(root, tilde < 0 && percent < 0 ? pointer : percent_decoded(pointer),
                              tilde >= 0 || percent >= 0, missing, first);
    if (!found.is_valid() && (tilde >= 0 || percent >= 0)) {
        nb::object unused;
        found = follow(root, pointer, false, unused, first);
    }
    if (!found.is_valid())
        rt::raise(PyExc_ValueError, "Reference %S points at nothing: entry %R not found.",
                  ref.ptr(), missing.ptr());
    return found;
}

// Whether `place` is `value` or lies anywhere inside it, through dicts, lists and tuples:
// writing `value` into `place` would then close a loop in the document. A container held
// by more than one reference (a YAML alias, the caller's own sharing, a loop already there)
// is entered once; one held by a single reference is reached only through that holder,
// and needs no record. The walk runs no Python code, so borrowed references stay valid.
bool lies_inside(nb::handle place, nb::handle value) {
    std::vector<PyObject *> todo{value.ptr()};
    std::unordered_set<PyObject *> entered;
    while (!todo.empty()) {
        PyObject *o = todo.back();
        todo.pop_back();
        if (o == place.ptr())
            return true;
        if (!PyDict_Check(o) && !PyList_Check(o) && !PyTuple_Check(o))
            continue;
        if (Py_REFCNT(o) > 1 && !entered.insert(o).second)
            continue;
        if (PyDict_Check(o)) {
            Py_ssize_t pos = 0;
            PyObject *k, *v;
            while (PyDict_Next(o, &pos, &k, &v))
                todo.push_back(v);
        } else if (PyList_Check(o)) {
            for (Py_ssize_t i = PyList_GET_SIZE(o); i-- > 0;)
                todo.push_back(PyList_GET_ITEM(o, i));
        } else {
            for (Py_ssize_t i = PyTuple_GET_SIZE(o); i-- > 0;)
                todo.push_back(PyTuple_GET_ITEM(o, i));
        }
    }
    return false;
}

// A dict that nothing but the one parent it was found in holds.
bool held_once(PyObject *o) { return o && PyDict_CheckExact(o) && Py_REFCNT(o) == 1; }

// The "content" of a request body or "200" response, and its media objects.
bool content_held_once(PyObject *holder) {
    PyObject *content = PyDict_GetItemWithError(holder, rt::str<"content">().ptr());
    if (!content)
        return !PyErr_Occurred();
    if (!held_once(content))
        return false;
    Py_ssize_t pos = 0;
    PyObject *k, *media;
    while (PyDict_Next(content, &pos, &k, &media))
        if (!held_once(media))
            return false;
    return true;
}

bool operation_held_once(PyObject *op) {
    if (!held_once(op))
        return false;
    PyObject *body = PyDict_GetItemWithError(op, rt::str<"requestBody">().ptr());
    if (body ? !held_once(body) || !content_held_once(body) : PyErr_Occurred() != nullptr)
        return false;
    PyObject *all = PyDict_GetItemWithError(op, rt::str<"responses">().ptr());
    if (!all)
        return !PyErr_Occurred();
    if (!held_once(all))
        return false;
    PyObject *ok = PyDict_GetItemWithError(all, rt::str<"200">().ptr());
    return ok ? held_once(ok) && content_held_once(ok) : !PyErr_Occurred();
}

// Whether every object on the way from the document to a place the parse writes into
// (paths, path items, operations, request bodies, responses, "200" responses, contents,
// media objects) is a dict held by its parent alone. Nothing else can then lead into that
// way: a reference can lead back to the place it is written into only through "paths",
// or through a loop the document held already. Documents loaded from text without
// aliases are like that. Looked at before the parse holds references of its own.
bool held_by_parents_alone(nb::handle root) {
    if (!PyDict_CheckExact(root.ptr()))
        return false;
    PyObject *paths = PyDict_GetItemWithError(root.ptr(), rt::str<"paths">().ptr());
    bool sole = held_once(paths);
    Py_ssize_t pos = 0;
    PyObject *path, *path_item;
    while (sole && PyDict_Next(paths, &pos, &path, &path_item)) {
        sole = held_once(path_item);
        for (int i = 0; sole && i < 8; ++i) {
            PyObject *op = PyDict_GetItemWithError(path_item, method_word(i).ptr());
            sole = op ? operation_held_once(op) : !PyErr_Occurred();
        }
    }
    PyErr_Clear();
    return sole;
}

// Whether a reference whose first piece named `first` may have gone through "paths".
bool through_paths(nb::handle root, nb::handle first) {
    if (!first.is_valid() || !PyDict_CheckExact(root.ptr()))
        return true;
    PyObject *paths = PyDict_GetItemWithError(root.ptr(), rt::str<"paths">().ptr());
    if (!paths && PyErr_Occurred())
        rt::throw_current();
    return !paths || first.is(paths);
}

// A reference object: a dict holding "$ref". Only such an object found at the end of a
// reference is followed further.
bool is_reference_object(nb::handle value) {
    return PyDict_Check(value.ptr()) && has(value, rt::str<"$ref">());
}

[[noreturn]] void raise_reference_loop(nb::handle ref) {
    rt::raise(PyExc_ValueError, "Reference %S leads into a loop of references.", ref.ptr());
}

// The target of `ref`, followed through the references it finds until an object that is
// none. A target met twice on the way closes a loop, which names `ref`. `first` gets the
// entry the last reference's first piece names.
nb::object follow_references(nb::handle ref, nb::handle root, nb::object *first = nullptr) {
    nb::object target = resolve_reference(ref, root, first);
    if (!is_reference_object(target))
        return target;
    std::vector<nb::object> seen; // strong references: no object on the way may go meanwhile
    while (is_reference_object(target)) {
        for (const nb::object &s : seen)
            if (s.is(target))
                raise_reference_loop(ref);
        seen.push_back(target);
        nb::object next = item(target, rt::str<"$ref">());
        if (first)
            *first = nb::object();
        target = resolve_reference(next, root, first);
    }
    return target;
}

// The target of `ref`, at the end of its chain of references, which is to be written into
// `place`. Every reference is read from the document's root, so whether the target may lie
// on the way to `place` depends on the last one alone.
nb::object resolve_in_place(nb::handle ref, nb::handle root, const Enclosing &enclosing,
                            nb::handle place) {
    nb::object first;
    nb::object target = follow_references(ref, root, &first);
    bool may_lead_back = !enclosing.sole || target.is(root) || through_paths(root, first);
    if (enclosing.holds(target) || (may_lead_back && lies_inside(place, target)))
        rt::raise(PyExc_ValueError,
                  "Reference %S points at itself or at an object that encloses it.", ref.ptr());
    return target;
}

// The objects of the document on the way to an operation (document, paths, path item).
Enclosing document_path(nb::handle root, nb::handle path) {
    Enclosing e;
    e.add(root);
    if (!PyDict_CheckExact(root.ptr()))
        return e;
    PyObject *paths = PyDict_GetItemWithError(root.ptr(), rt::str<"paths">().ptr());
    if (!paths || !PyDict_CheckExact(paths))
        return e;
    e.add(paths);
    if (!path.is_valid())
        return e;
    PyObject *path_item = PyDict_GetItemWithError(paths, path.ptr());
    PyErr_Clear();
    return e.add(path_item);
}

// ---------------------------------------------------------------------------------------
// Request bodies composed with allOf

// The "allOf" list of a schema, or an empty object when it has none.
nb::object all_of_members(nb::handle schema) {
    if (!PyDict_Check(schema.ptr()) || !has(schema, rt::str<"allOf">()))
        return nb::object();
    nb::object members = item(schema, rt::str<"allOf">());
    return PyList_Check(members.ptr()) ? members : nb::object();
}

// A schema whose allOf members are still being walked.
struct MergeFrame {
    nb::object schema, members;
    Py_ssize_t next = 0;
};

bool is_folded_key(nb::handle key) {
    if (!PyUnicode_Check(key.ptr()))
        return false;
    for (nb::handle folded : {rt::str<"allOf">(), rt::str<"properties">(), rt::str<"required">()})
        if (rt::equal(key, folded))
            return true;
    return false;
}

// A request-body schema with an "allOf" list as one schema of properties, which is what a
// tool offers and the request runner sends: the properties and required names of the
// members, depth first and in order, then the schema's own; a name keeps the place and the
// definition of its first appearance. The schema's other keys stay; "allOf" goes, as it is
// folded in. Members given as references are followed to the end of their chains. A member
// met again while it is being walked closes a loop; one met again after its walk adds
// nothing and is passed over, so members shared by many (a common base) are walked once.
// The walk keeps its own stack: a chain of members is as deep as the document makes it.
// With `carry`, the schema is one property's: the members' other keys ("type", "default",
// "enum", ...) are kept too, the first member's where several give one, the schema's own
// above all, and "properties" and "required" only when there are any.
nb::object merged_all_of(nb::handle root, nb::handle schema, bool carry = false) {
    nb::dict properties, carried;
    nb::list required;
    auto take = [&](nb::handle s) {
        if (carry)
            for_items(s, [&](nb::handle key, nb::handle value) {
                int r = PyDict_Contains(carried.ptr(), key.ptr());
                if (r < 0)
                    rt::throw_current();
                if (!r && !is_folded_key(key))
                    carried[key] = value;
            });
        for_items(get(s, rt::str<"properties">(), nb::dict()), [&](nb::handle name, nb::handle d) {
            int r = PyDict_Contains(properties.ptr(), name.ptr());
            if (r < 0)
                rt::throw_current();
            if (!r)
                properties[name] = d;
        });
        for_each(get(s, rt::str<"required">(), nb::list()), [&](nb::handle name) {
            int r = PySequence_Contains(required.ptr(), name.ptr());
            if (r < 0)
                rt::throw_current();
            if (!r)
                required.append(name);
        });
    };
    std::vector<MergeFrame> stack;
    std::unordered_set<PyObject *> walked;
    nb::list keep; // holds what `walked` names, so that no address is reused meanwhile
    stack.push_back({nb::borrow(schema), all_of_members(schema)});
    while (!stack.empty()) {
        MergeFrame &top = stack.back();
        if (top.members.is_valid() && top.next < PyList_GET_SIZE(top.members.ptr())) {
            nb::object member = nb::borrow(PyList_GET_ITEM(top.members.ptr(), top.next++));
            nb::object ref;
            if (is_reference_object(member)) {
                ref = item(member, rt::str<"$ref">());
                member = follow_references(ref, root);
            }
            if (!PyDict_Check(member.ptr()) || walked.count(member.ptr()))
                continue;
            for (const MergeFrame &f : stack) {
                if (!f.schema.is(member))
                    continue;
                if (ref.is_valid())
                    raise_reference_loop(ref);
                rt::raise(PyExc_ValueError, "A schema is one of its own allOf members.");
            }
            nb::object members = all_of_members(member);
            stack.push_back({std::move(member), std::move(members)});
            continue;
        }
        nb::object done = std::move(top.schema);
        stack.pop_back();
        take(done);
        walked.insert(done.ptr());
        keep.append(done);
    }
    nb::dict merged;
    for_items(schema, [&](nb::handle key, nb::handle value) {
        if (!is_folded_key(key))
            merged[key] = value;
    });
    for (auto [key, value] : carried)
        if (!merged.contains(key))
            merged[key] = value;
    if (!carry || PyDict_GET_SIZE(properties.ptr()))
        merged[rt::str<"properties">()] = properties;
    if (!carry || PyList_GET_SIZE(required.ptr()))
        merged[rt::str<"required">()] = required;
    return merged;
}

// One property of a request body, given by reference or composed with allOf, as the
// schema it stands for, so that the tool offers its type and default and the request
// runner converts the value by them. Anything else, and a reference to no mapping, is
// returned as it is. `enclosing` and `media` are where the result is written.
nb::object resolved_property(nb::handle root, nb::handle definition, const Enclosing &enclosing,
                             nb::handle media) {
    nb::object d = nb::borrow(definition);
    if (is_reference_object(d)) {
        nb::object target = resolve_in_place(item(d, rt::str<"$ref">()), root, enclosing, media);
        if (!PyDict_Check(target.ptr()))
            return d;
        d = std::move(target);
    }
    if (!all_of_members(d).is_valid())
        return d;
    nb::object merged = merged_all_of(root, d, true);
    if (lies_inside(media, merged))
        rt::raise(PyExc_ValueError,
                  "An allOf member of a request body property encloses the request body.");
    return merged;
}

// A request-body schema whose properties are given by reference or composed with allOf,
// as a new schema that holds them resolved; an empty object when none is. The schema and
// the components it came from stay as they are.
nb::object with_resolved_properties(nb::handle root, nb::handle schema, const Enclosing &enclosing,
                                    nb::handle media) {
    if (!PyDict_Check(schema.ptr()))
        return nb::object();
    PyObject *found = PyDict_GetItemWithError(schema.ptr(), rt::str<"properties">().ptr());
    if (!found) {
        if (PyErr_Occurred())
            rt::throw_current();
        return nb::object();
    }
    if (!PyDict_Check(found))
        return nb::object();
    nb::object items = rt::steal_or_throw(PyDict_Items(found));
    nb::dict properties;
    bool changed = false;
    for (nb::handle pair : items) {
        nb::handle name = PyTuple_GET_ITEM(pair.ptr(), 0);
        nb::handle definition = PyTuple_GET_ITEM(pair.ptr(), 1);
        nb::object resolved = nb::borrow(definition);
        if (PyDict_Check(definition.ptr()) &&
            (is_reference_object(definition) || all_of_members(definition).is_valid())) {
            resolved = resolved_property(root, definition, enclosing, media);
            changed |= !resolved.is(definition);
        }
        properties[name] = resolved;
    }
    if (!changed)
        return nb::object();
    nb::dict out = nb::borrow<nb::dict>(rt::steal_or_throw(PyDict_Copy(schema.ptr())));
    out[rt::str<"properties">()] = properties;
    return out;
}

// ---------------------------------------------------------------------------------------
// Operations

// Request-body or "200"-response properties of every media type of `content`.
void parse_content(Models &models, nb::handle root, nb::handle content, bool body,
                   Enclosing enclosing, nb::list &out) {
    enclosing.add(content);
    for_items(content, [&](nb::handle, nb::handle media) {
        if (!has(media, rt::str<"schema">()))
            return;
        nb::object schema = item(media, rt::str<"schema">());
        if (has(schema, rt::str<"$ref">())) {
            Enclosing around = enclosing;
            around.add(media).add(schema);
            nb::object resolved =
                resolve_in_place(item(schema, rt::str<"$ref">()), root, around, media);
            set_item(media, rt::str<"schema">(), resolved);
            schema = item(media, rt::str<"schema">());
        }
        if (body && all_of_members(schema).is_valid()) {
            nb::object merged = merged_all_of(root, schema);
            if (lies_inside(media, merged))
                rt::raise(PyExc_ValueError,
                          "An allOf member of a request body's schema encloses the request body.");
            set_item(media, rt::str<"schema">(), merged);
            schema = std::move(merged);
        }
        if (body) {
            Enclosing around = enclosing;
            around.add(media);
            nb::object resolved = with_resolved_properties(root, schema, around, media);
            if (resolved.is_valid()) {
                set_item(media, rt::str<"schema">(), resolved);
                schema = std::move(resolved);
            }
        }
        nb::object required = get(schema, rt::str<"required">(), nb::list());
        nb::object properties = get(schema, rt::str<"properties">(), nb::dict());
        for_items(properties, [&](nb::handle name, nb::handle definition) {
            nb::handle type =
                body ? models.property_flag(get(definition, rt::str<"type">(), nb::none()))
                     : models.member(STRING);
            nb::object type_ref = nb::borrow(type);
            nb::object label = models.text(name);
            nb::object description = get(definition, rt::str<"description">(), empty_str());
            nb::object human = models.text(description);
            int r = PySequence_Contains(required.ptr(), name.ptr());
            if (r < 0)
                rt::throw_current();
            nb::object llm_description =
                PyDict_CheckExact(definition.ptr())
                    ? description
                    : get(definition, rt::str<"description">(), empty_str());
            nb::object dflt = get(definition, rt::str<"default">(), nb::none());
            out.append(models.param(name, label, human, type_ref, nb::bool_(r != 0),
                                    llm_description, dflt, definition));
        });
    });
}

// _parse_request_body
nb::list request_body(Models &models, nb::handle root, nb::handle operation, Enclosing enclosing) {
    nb::list out;
    nb::object body = item(operation, rt::str<"requestBody">());
    if (!has(body, rt::str<"content">()))
        return out;
    enclosing.add(operation).add(body);
    parse_content(models, root, item(body, rt::str<"content">()), true, enclosing, out);
    return out;
}

// _parse_responses
nb::list responses(Models &models, nb::handle root, nb::handle operation, Enclosing enclosing) {
    nb::list out;
    if (!has(operation, rt::str<"responses">()))
        return out;
    nb::object all = item(operation, rt::str<"responses">());
    if (!has(all, rt::str<"200">()))
        return out;
    nb::object ok = item(all, rt::str<"200">());
    if (!has(ok, rt::str<"content">()))
        return out;
    enclosing.add(operation).add(all).add(ok);
    parse_content(models, root, item(ok, rt::str<"content">()), false, enclosing, out);
    return out;
}

bool is_ascii_word_char(Py_UCS4 c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

// _generate_operation_id
nb::object generate_operation_id(const Args &a, nb::handle path, nb::handle method) {
    nb::object kept;
    if (PyUnicode_CheckExact(path.ptr())) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(path.ptr()), i = 0;
        int kind = PyUnicode_KIND(path.ptr());
        const void *data = PyUnicode_DATA(path.ptr());
        if (n > 0 && PyUnicode_READ(kind, data, 0) == '/')
            i = 1;
        std::string out;
        for (; i < n; ++i) {
            Py_UCS4 c = PyUnicode_READ(kind, data, i);
            if (is_ascii_word_char(c))
                out.push_back((char)c);
        }
        kept = nb::str(out.data(), out.size());
    } else {
        kept = nb::borrow(path);
        if (rt::truthy(kept.attr("startswith")("/")))
            kept = rt::steal_or_throw(PyObject_GetItem(
                kept.ptr(), nb::steal(PySlice_New(nb::int_(1).ptr(), Py_None, Py_None)).ptr()));
        kept = a.g<"re">().attr("sub")("[^a-zA-Z0-9_-]", "", kept);
    }
    if (!rt::truthy(kept))
        kept = nb::str(a.g<"uuid">().attr("uuid4")());
    return rt::steal_or_throw(
        PyUnicode_FromFormat("%U_%U", format(kept).ptr(), format(method).ptr()));
}

// One operation found by the walk.
struct Interface {
    nb::object path, path_item, method, operation;
};

// A parameter given as a local reference, resolved; anything else unchanged. The result
// goes into the parameters of `operation`.
nb::object resolved_parameter(nb::handle parameter, nb::handle root, Enclosing enclosing,
                              nb::handle operation) {
    if (!PyDict_Check(parameter.ptr()) || !has(parameter, rt::str<"$ref">()))
        return nb::borrow(parameter);
    enclosing.add(parameter);
    return resolve_in_place(item(parameter, rt::str<"$ref">()), root, enclosing, operation);
}

// A parameter whose schema is given by reference, as a new parameter holding the schema it
// stands for, so that its type and default are read (here and by the request runner); the
// parameter itself, which a component may hold, is not changed. Anything else, and a
// reference to no mapping, is returned as it is.
nb::object with_resolved_schema(nb::handle parameter, nb::handle root, const Enclosing &enclosing,
                                nb::handle operation) {
    if (!PyDict_Check(parameter.ptr()))
        return nb::borrow(parameter);
    PyObject *found = PyDict_GetItemWithError(parameter.ptr(), rt::str<"schema">().ptr());
    if (!found) {
        if (PyErr_Occurred())
            rt::throw_current();
        return nb::borrow(parameter);
    }
    nb::object schema = nb::borrow(found);
    if (!is_reference_object(schema))
        return nb::borrow(parameter);
    nb::object target =
        resolve_in_place(item(schema, rt::str<"$ref">()), root, enclosing, operation);
    if (!PyDict_Check(target.ptr()))
        return nb::borrow(parameter);
    nb::dict out = nb::borrow<nb::dict>(rt::steal_or_throw(PyDict_Copy(parameter.ptr())));
    out[rt::str<"schema">()] = target;
    return out;
}

bool same_parameter(nb::handle a, nb::handle b) {
    if (!PyDict_Check(a.ptr()) || !PyDict_Check(b.ptr()))
        return false;
    if (a.is(b))
        return true;
    if (!has(a, rt::str<"name">()) || !has(b, rt::str<"name">()))
        return false;
    return rt::equal(item(a, rt::str<"name">()), item(b, rt::str<"name">())) &&
           rt::equal(get(a, rt::str<"in">()), get(b, rt::str<"in">()));
}

// Parameters declared on the path item apply to each of its operations, unless the
// operation declares one of the same name and location; local references among them are
// resolved. The result is written into the operation's own "parameters", which the
// request runner reads as well.
void settle_parameters(nb::handle root, nb::handle paths, const Interface &iface, bool sole) {
    nb::handle op = iface.operation;
    if (!PyDict_Check(op.ptr()))
        return;
    nb::object shared, own;
    if (PyDict_Check(iface.path_item.ptr()) && has(iface.path_item, rt::str<"parameters">())) {
        shared = item(iface.path_item, rt::str<"parameters">());
        if (!PyList_Check(shared.ptr()))
            shared = nb::object();
    }
    if (has(op, rt::str<"parameters">())) {
        own = item(op, rt::str<"parameters">());
        if (!PyList_Check(own.ptr()))
            return;
    }
    if (!shared.is_valid() && !own.is_valid())
        return;
    Enclosing base;
    base.sole = sole;
    base.add(root).add(paths).add(iface.path_item);
    bool changed = false;
    nb::list own_resolved;
    if (own.is_valid()) {
        Enclosing around = base;
        around.add(op).add(own);
        for_each(own, [&](nb::handle p) {
            nb::object r = resolved_parameter(p, root, around, op);
            r = with_resolved_schema(r, root, around, op);
            changed |= !r.is(p);
            own_resolved.append(r);
        });
    }
    nb::list merged;
    if (shared.is_valid()) {
        Enclosing around = base;
        around.add(shared);
        for_each(shared, [&](nb::handle p) {
            nb::object r = resolved_parameter(p, root, around, op);
            for (nb::handle q : rt::iterate(own_resolved))
                if (same_parameter(r, q))
                    return;
            if (r.is(p) && !sole && lies_inside(op, p))
                rt::raise(PyExc_ValueError,
                          "A parameter of path %S encloses the operation it applies to.",
                          iface.path.ptr());
            Enclosing into_op = around;
            into_op.add(op);
            merged.append(with_resolved_schema(r, root, into_op, op));
            changed = true;
        });
    }
    if (!changed)
        return;
    for (nb::handle q : rt::iterate(own_resolved))
        merged.append(q);
    set_item(op, rt::str<"parameters">(), merged);
}

nb::object operation_parameter(Models &models, nb::handle parameter) {
    nb::object name = item(parameter, rt::str<"name">());
    nb::object label = models.text(name);
    nb::object description, llm_description;
    if (PyDict_CheckExact(parameter.ptr())) {
        PyObject *d = PyDict_GetItemWithError(parameter.ptr(), rt::str<"description">().ptr());
        if (!d && PyErr_Occurred())
            rt::throw_current();
        description = d ? nb::borrow(d) : empty_str();
        llm_description = d ? nb::borrow(d) : nb::none();
    } else {
        description = get(parameter, rt::str<"description">(), empty_str());
    }
    nb::object human = models.text(description);
    nb::object required = get(parameter, rt::str<"required">(), nb::bool_(false));
    if (!llm_description.is_valid())
        llm_description = get(parameter, rt::str<"description">());
    nb::object dflt = nb::none();
    if (has(parameter, rt::str<"schema">())) {
        nb::object schema = item(parameter, rt::str<"schema">());
        if (has(schema, rt::str<"default">()))
            dflt = item(schema, rt::str<"default">());
    }
    return models.param(name, label, human, models.member(STRING), required, llm_description, dflt,
                        parameter);
}

void warn_duplicates(nb::handle parameters, nb::handle warning) {
    nb::dict counts;
    for (nb::handle p : rt::iterate(nb::borrow(parameters))) {
        nb::object name = rt::steal_or_throw(PyObject_GetAttr(p.ptr(), rt::str<"name">().ptr()));
        PyObject *n = PyDict_GetItemWithError(counts.ptr(), name.ptr());
        if (!n && PyErr_Occurred())
            rt::throw_current();
        long c = n ? PyLong_AsLong(n) : 0;
        if (PyDict_SetItem(counts.ptr(), name.ptr(), nb::int_(c + 1).ptr()) < 0)
            rt::throw_current();
    }
    for (auto [name, count] : rt::items(counts))
        if (PyLong_AsLong(count.ptr()) > 1)
            set_item(
                warning, rt::str<"duplicated_parameter">(),
                nb::steal(PyUnicode_FromFormat("Parameter %U is duplicated.", format(name).ptr())));
}

nb::object parse_openapi(const Args &a, nb::handle plan, nb::handle openapi,
                         nb::handle extra_info_given, nb::handle warning_given) {
    nb::object warning = out_mapping(warning_given);
    nb::object extra_info = out_mapping(extra_info_given);
    nb::object info = item(openapi, rt::str<"info">());
    set_item(extra_info, rt::str<"description">(),
             get(info, rt::str<"description">(), empty_str()));
    nb::object servers = item(openapi, rt::str<"servers">());
    if (length(servers) == 0)
        rt::raise(PyExc_ValueError, "No server found in the OpenAPI specification.");
    nb::object first = PyList_CheckExact(servers.ptr())
                           ? nb::borrow(PyList_GET_ITEM(servers.ptr(), 0))
                           : item(servers, nb::int_(0));
    nb::object server_url = item(first, rt::str<"url">());
    bool sole = held_by_parents_alone(openapi);
    nb::object paths = item(openapi, rt::str<"paths">());

    std::vector<Interface> interfaces;
    for_items(paths, [&](nb::handle path, nb::handle path_item) {
        for (int i = 0; i < 8; ++i)
            if (has(path_item, method_word(i)))
                interfaces.push_back({nb::borrow(path), nb::borrow(path_item),
                                      nb::borrow(method_word(i)), item(path_item, method_word(i))});
    });

    Models models(a, plan);
    nb::list bundles;
    for (const Interface &iface : interfaces) {
        nb::handle op = iface.operation;
        settle_parameters(openapi, paths, iface, sole);
        nb::list parameters;
        if (has(op, rt::str<"parameters">()))
            for_each(item(op, rt::str<"parameters">()),
                     [&](nb::handle p) { parameters.append(operation_parameter(models, p)); });
        Enclosing enclosing;
        enclosing.sole = sole;
        enclosing.add(openapi).add(paths).add(iface.path_item);
        if (has(op, rt::str<"requestBody">())) {
            nb::list body = request_body(models, openapi, op, enclosing);
            for (nb::handle p : rt::iterate(body))
                parameters.append(p);
        }
        nb::list returns = responses(models, openapi, op, enclosing);
        warn_duplicates(parameters, warning);
        if (!has(op, rt::str<"operationId">()))
            set_item(op, rt::str<"operationId">(),
                     generate_operation_id(a, iface.path, iface.method));
        nb::object operation_id = item(op, rt::str<"operationId">());
        nb::object summary = get(op, rt::str<"description">());
        if (!rt::truthy(summary))
            summary = get(op, rt::str<"summary">(), nb::none());
        bundles.append(models.bundle(concat(server_url, iface.path), iface.method, summary,
                                     operation_id, parameters, returns, op));
    }
    return bundles;
}

// ---------------------------------------------------------------------------------------
// The class's operations

nb::object parser_class(const Args &a) { return a.g<"ApiBasedToolSchemaParser">(); }

nb::object call_with_out(nb::handle fn, nb::handle arg, nb::handle extra_info, nb::handle warning) {
    nb::dict kw;
    kw[rt::str<"extra_info">()] = extra_info;
    kw[rt::str<"warning">()] = warning;
    return nb::borrow(fn)(arg, **kw);
}

nb::object parse_openapi_to_tool_bundle(Args &a) {
    return parse_openapi(a, a.capture(0), a[0], a[1], a[2]);
}

nb::object parse_request_body_fn(Args &a) {
    Models models(a, a.capture(0));
    nb::handle root = a[1];
    nb::object op = item(a[0], rt::str<"operation">());
    nb::object path = PyDict_CheckExact(a[0].ptr()) ? get(a[0], rt::str<"path">()) : nb::object();
    return request_body(models, root, op, document_path(root, path));
}

nb::object parse_responses_fn(Args &a) {
    Models models(a, a.capture(0));
    nb::handle root = a[1];
    nb::object op = item(a[0], rt::str<"operation">());
    nb::object path = PyDict_CheckExact(a[0].ptr()) ? get(a[0], rt::str<"path">()) : nb::object();
    return responses(models, root, op, document_path(root, path));
}

nb::object resolve_reference_fn(Args &a) { return resolve_reference(a[0], a[1]); }

nb::object property_type_flag_fn(Args &a) {
    Models models(a, a.capture(0));
    return nb::borrow(models.property_flag(a[0]));
}

nb::object generate_operation_id_fn(Args &a) { return generate_operation_id(a, a[0], a[1]); }

nb::object tool_parameter_type_fn(Args &a) {
    Models models(a, a.capture(0));
    nb::handle m = models.parameter_type(a[0]);
    return m.is_valid() ? nb::borrow(m) : nb::none();
}

nb::object parse_openapi_yaml(Args &a) {
    nb::object warning = out_mapping(a[2]);
    nb::object extra_info = out_mapping(a[1]);
    nb::object openapi = a.g<"safe_load">()(a[0]);
    if (openapi.is_none())
        rt::raise(PyExc_ValueError, "Invalid OpenAPI YAML.");
    return call_with_out(parser_class(a).attr("parse_openapi_to_tool_bundle"), openapi, extra_info,
                         warning);
}

nb::object parse_swagger(Args &a) {
    nb::object warning = out_mapping(a[2]);
    nb::object extra_info = out_mapping(a[1]);
    nb::handle swagger = a[0];
    nb::object swagger_get = swagger.attr("get");
    nb::dict default_info;
    default_info["title"] = "Swagger";
    default_info["description"] = "Swagger";
    default_info["version"] = "1.0.0";
    nb::object info = swagger_get("info", default_info);
    nb::object servers = swagger_get("servers", nb::list());
    if (length(servers) == 0)
        rt::raise(PyExc_ValueError, "No server found in the Swagger specification.");
    nb::object info_get = info.attr("get");
    nb::dict converted_info;
    converted_info["title"] = info_get("title", "Swagger");
    converted_info["description"] = info_get("description", "Swagger");
    converted_info["version"] = info_get("version", "1.0.0");
    nb::dict openapi, converted_paths, components, schemas;
    openapi["openapi"] = "3.0.0";
    openapi["info"] = converted_info;
    openapi["servers"] = item(swagger, nb::str("servers"));
    openapi["paths"] = converted_paths;
    components["schemas"] = schemas;
    openapi["components"] = components;

    if (!has(swagger, rt::str<"paths">()) || length(item(swagger, rt::str<"paths">())) == 0)
        rt::raise(PyExc_ValueError, "No paths found in the Swagger specification.");
    for_items(item(swagger, rt::str<"paths">()), [&](nb::handle path, nb::handle path_item) {
        nb::dict methods;
        set_item(converted_paths, path, methods);
        for_items(path_item, [&](nb::handle method, nb::handle operation) {
            if (!has(operation, rt::str<"operationId">()))
                rt::raise(PyExc_ValueError, "No operationId found in operation %U %U.",
                          format(method).ptr(), format(path).ptr());
            if (!rt::truthy(get(operation, rt::str<"summary">())) &&
                !rt::truthy(get(operation, rt::str<"description">())))
                set_item(warning, rt::str<"missing_summary">(),
                         nb::steal(PyUnicode_FromFormat(
                             "No summary or description found in operation %U %U.",
                             format(method).ptr(), format(path).ptr())));
            nb::dict record;
            record["operationId"] = item(operation, rt::str<"operationId">());
            record["summary"] = get(operation, rt::str<"summary">(), empty_str());
            record["description"] = get(operation, rt::str<"description">(), empty_str());
            record["parameters"] = get(operation, rt::str<"parameters">(), nb::list());
            record["responses"] = get(operation, rt::str<"responses">(), nb::dict());
            set_item(methods, method, record);
            if (has(operation, rt::str<"requestBody">()))
                record["requestBody"] = item(operation, rt::str<"requestBody">());
        });
    });
    for_items(swagger_get("definitions", nb::dict()),
              [&](nb::handle name, nb::handle schema) { set_item(schemas, name, schema); });
    return openapi;
}

nb::object parse_openai_plugin(Args &a) {
    nb::object warning = out_mapping(a[2]);
    nb::object extra_info = out_mapping(a[1]);
    nb::object url, type;
    try {
        nb::object manifest = a.g<"json_loads">()(a[0]);
        nb::object api = item(manifest, rt::str<"api">());
        url = item(api, rt::str<"url">());
        type = item(api, rt::str<"type">());
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_KeyError) && !e.matches(a.g<"JSONDecodeError">()))
            throw;
        raise_in_handler(PyExc_ValueError, nb::str("Invalid OpenAI plugin JSON."), e.value());
    }
    int ne = PyObject_RichCompareBool(type.ptr(), nb::str("openapi").ptr(), Py_NE);
    if (ne < 0)
        rt::throw_current();
    if (ne)
        rt::raise(PyExc_ValueError, "Only OpenAPI format is supported.");
    nb::dict headers, kw;
    headers["User-Agent"] = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) ";
    kw["headers"] = headers;
    kw["timeout"] = 5;
    nb::object response = a.g<"get">()(url, **kw);
    int bad =
        PyObject_RichCompareBool(response.attr("status_code").ptr(), nb::int_(200).ptr(), Py_NE);
    if (bad < 0)
        rt::throw_current();
    if (bad)
        rt::raise(PyExc_ValueError, "Cannot get OpenAPI YAML from URL.");
    return call_with_out(parser_class(a).attr("parse_openapi_yaml_to_tool_bundle"),
                         response.attr("text"), extra_info, warning);
}

nb::object error_text(nb::handle error) {
    return error.is_valid() ? rt::steal_or_throw(PyObject_Str(error.ptr())) : nb::str("None");
}

nb::object auto_parse(Args &a) {
    nb::object warning = out_mapping(a[2]);
    nb::object extra_info = out_mapping(a[1]);
    nb::object content = nb::borrow(a[0]).attr("strip")();
    nb::object loaded = nb::none(), json_error, yaml_error;
    try {
        loaded = a.g<"json_loads">()(content);
    } catch (nb::python_error &e) {
        if (!e.matches(a.g<"JSONDecodeError">()))
            throw;
        json_error = nb::borrow(e.value());
    }
    if (loaded.is_none()) {
        try {
            loaded = a.g<"safe_load">()(content);
        } catch (nb::python_error &e) {
            if (!e.matches(a.g<"YAMLError">()))
                throw;
            yaml_error = nb::borrow(e.value());
        }
    }
    if (loaded.is_none())
        rt::raise(PyExc_ValueError,
                  "Invalid API schema, schema is neither JSON nor YAML. JSON error: %U, YAML "
                  "error: %U",
                  error_text(json_error).ptr(), error_text(yaml_error).ptr());

    nb::object errors[3];
    try {
        nb::object bundles = call_with_out(parser_class(a).attr("parse_openapi_to_tool_bundle"),
                                           loaded, extra_info, warning);
        return nb::make_tuple(bundles, "openapi");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        errors[0] = nb::borrow(e.value());
    }
    try {
        nb::object cls = parser_class(a);
        nb::object converted =
            call_with_out(cls.attr("parse_swagger_to_openapi"), loaded, extra_info, warning);
        nb::object bundles = call_with_out(parser_class(a).attr("parse_openapi_to_tool_bundle"),
                                           converted, extra_info, warning);
        return nb::make_tuple(bundles, "swagger");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        errors[1] = nb::borrow(e.value());
    }
    try {
        nb::object cls = parser_class(a);
        nb::object text = a.g<"json_dumps">()(loaded);
        nb::object bundles = call_with_out(cls.attr("parse_openai_plugin_json_to_tool_bundle"),
                                           text, extra_info, warning);
        return nb::make_tuple(bundles, "openai_plugin");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        errors[2] = nb::borrow(e.value());
    }
    rt::raise(PyExc_ValueError,
              "Invalid API schema. OpenAPI error: %U, Swagger error: %U, OpenAI plugin error: %U",
              error_text(errors[0]).ptr(), error_text(errors[1]).ptr(),
              error_text(errors[2]).ptr());
}

// ---------------------------------------------------------------------------------------
// Module functions

nb::object parser_tool(Args &a) {
    nb::handle json_data = a[0];
    nb::object server_url =
        item(item(item(json_data, nb::str("servers")), nb::int_(0)), nb::str("url"));
    nb::object paths = item(json_data, nb::str("paths"));
    nb::object keys = rt::steal_or_throw(PySequence_List(paths.attr("keys")().ptr()));
    nb::object path = item(keys, nb::int_(0));
    nb::object full_url = concat(server_url, path);
    nb::object description = item(item(item(paths, path), nb::str("post")), nb::str("description"));
    (void)full_url;
    (void)description;
    return nb::none();
}

nb::object parser_tool_from_path(Args &a) {
    nb::object reader = nb::borrow(a[1]);
    if (reader.is_none()) {
        nb::object fromlist = nb::make_tuple("AgentFileDB");
        nb::object module = rt::steal_or_throw(PyImport_ImportModuleLevel(
            "velmorix.utils.file_db", a.globals().ptr(), nullptr, fromlist.ptr(), 0));
        nb::object AgentFileDB =
            rt::steal_or_throw(PyObject_GetAttrString(module.ptr(), "AgentFileDB"));
        nb::dict kw;
        kw["db_path"] = "tmp/test.db";
        reader = AgentFileDB(**kw);
    }
    nb::object tool_json = reader.attr("read_json")(a[0]);
    nb::object text = a.g<"json">().attr("dumps")(tool_json);
    return parser_class(a).attr("auto_parse_to_tool_bundle")(text);
}

const char *parse_openapi_doc = R"(Parse OpenAPI specification to tool bundles.

Args:
    openapi: OpenAPI specification dictionary
    extra_info: Additional information to include
    warning: Warning messages dictionary

Returns:
    List of ApiToolBundle objects
)";

const char *parse_yaml_doc = R"(Parse OpenAPI YAML to tool bundle.

Args:
    yaml: OpenAPI YAML string
    extra_info: Additional information to include
    warning: Warning messages dictionary

Returns:
    List of ApiToolBundle objects
)";

const char *parse_swagger_doc = R"(Parse Swagger specification to OpenAPI.

Args:
    swagger: Swagger-like document as a dictionary
    extra_info: Additional information to include
    warning: Warning messages dictionary

Returns:
    The equivalent OpenAPI document as a dictionary
)";

const char *parse_plugin_doc = R"(Parse OpenAI plugin JSON to tool bundle.

Args:
    json_str: OpenAI plugin JSON string
    extra_info: Additional information to include
    warning: Warning messages dictionary

Returns:
    List of ApiToolBundle objects
)";

const char *auto_parse_doc = R"(Automatically parse content to tool bundle.

Args:
    content: API schema content (JSON or YAML)
    extra_info: Additional information to include
    warning: Warning messages dictionary

Returns:
    Tuple of the list of ApiToolBundle objects and the schema type
)";

const char *parser_tool_from_path_doc = R"(Parse tool from file path.

Args:
    tool_path: Path of the tool file in the document store
    file_reader: Reader offering read_json; the document store when None

Returns:
    Tuple of the list of ApiToolBundle objects and the schema type
)";

} // namespace

void body(rt::Module &m) {
    m.import_("re");
    m.import_("uuid");
    m.from_import("typing", {"Any", "Dict", "List", "Tuple", "Optional"});
    m.from_import("json", {{"dumps", "json_dumps"}, {"loads", "json_loads"}});
    m.from_import("json.decoder", {"JSONDecodeError"});
    m.import_("json");
    m.from_import("requests", {"get"});
    m.from_import("yaml", {"YAMLError", "safe_load"});
    m.from_import("tool_entities", {"MultilingualText", "ToolParameter"}, 1);
    m.from_import("tool_bundle", {"ApiToolBundle"}, 1);

    nb::object none = nb::none();
    nb::handle str_t = (PyObject *)&PyUnicode_Type, dict_t = (PyObject *)&PyDict_Type;
    nb::object Optional = m.get("Optional"), List = m.get("List"), Tuple = m.get("Tuple");
    nb::object ToolParameter = m.get("ToolParameter"), ApiToolBundle = m.get("ApiToolBundle");
    nb::object Type = ToolParameter.attr("ToolParameterType");
    nb::object opt_dict = Optional[dict_t];
    nb::object bundles = List[ApiToolBundle];
    nb::object str_ = nb::borrow(str_t), dict_ = nb::borrow(dict_t);
    nb::tuple plan =
        nb::make_tuple(make_plan(m.get("MultilingualText"), ToolParameter, ApiToolBundle));

    auto fn = [&](rt::FnSpec spec, rt::SyncImpl impl) {
        std::string qual = std::string("ApiBasedToolSchemaParser.") + spec.name;
        spec.qualname = qual.c_str();
        nb::object f = rt::make_function(m.ns(), std::move(spec), impl, plan);
        return nb::borrow((PyObject *)&PyStaticMethod_Type)(f);
    };
    auto with_out = [&](const char *first, nb::object annotation) {
        return std::vector<rt::Param>{P(first, annotation), P("extra_info", opt_dict, none),
                                      P("warning", opt_dict, none)};
    };

    m.set("parser_tool",
          rt::make_function(
              m.ns(), {"parser_tool", {P("json_data", dict_)}, none, "Simple tool parser example"},
              parser_tool));

    rt::ClassBuilder cb(m.ns(), "ApiBasedToolSchemaParser");
    cb.doc("Parser for API-based tool schemas")
        .attr("parse_openapi_to_tool_bundle",
              fn({"parse_openapi_to_tool_bundle", with_out("openapi", dict_), bundles,
                  parse_openapi_doc},
                 parse_openapi_to_tool_bundle))
        .attr("_parse_request_body", fn({"_parse_request_body",
                                         {P("interface", dict_), P("openapi", dict_)},
                                         List[ToolParameter],
                                         "Parse request body parameters"},
                                        parse_request_body_fn))
        .attr("_parse_responses", fn({"_parse_responses",
                                      {P("interface", dict_), P("openapi", dict_)},
                                      List[ToolParameter],
                                      "Parse response parameters"},
                                     parse_responses_fn))
        .attr("_resolve_reference", fn({"_resolve_reference",
                                        {P("ref", str_), P("root", dict_)},
                                        dict_,
                                        "Resolve a JSON reference"},
                                       resolve_reference_fn))
        .attr("_get_property_type_flag", fn({"_get_property_type_flag",
                                             {P("type_str", Optional[str_t])},
                                             Type,
                                             "Get ToolParameterType from string"},
                                            property_type_flag_fn))
        .attr("_generate_operation_id", fn({"_generate_operation_id",
                                            {P("path", str_), P("method", str_)},
                                            str_,
                                            "Generate an operation ID from path and method"},
                                           generate_operation_id_fn))
        .attr("_get_tool_parameter_type", fn({"_get_tool_parameter_type",
                                              {P("parameter", dict_)},
                                              Optional[Type],
                                              "Get tool parameter type from parameter definition"},
                                             tool_parameter_type_fn))
        .attr("parse_openapi_yaml_to_tool_bundle",
              fn({"parse_openapi_yaml_to_tool_bundle", with_out("yaml", str_), bundles,
                  parse_yaml_doc},
                 parse_openapi_yaml))
        .attr("parse_swagger_to_openapi",
              fn({"parse_swagger_to_openapi", with_out("swagger", dict_), dict_, parse_swagger_doc},
                 parse_swagger))
        .attr("parse_openai_plugin_json_to_tool_bundle",
              fn({"parse_openai_plugin_json_to_tool_bundle", with_out("json_str", str_), bundles,
                  parse_plugin_doc},
                 parse_openai_plugin))
        .attr("auto_parse_to_tool_bundle",
              fn({"auto_parse_to_tool_bundle", with_out("content", str_),
                  Tuple[nb::make_tuple(bundles, str_t)], auto_parse_doc},
                 auto_parse));
    m.set("ApiBasedToolSchemaParser", cb.build());

    m.set("parser_tool_from_path",
          rt::make_function(m.ns(),
                            {"parser_tool_from_path",
                             {P("tool_path", str_), rt::Pd("file_reader", none)},
                             Tuple[nb::make_tuple(bundles, str_t)],
                             parser_tool_from_path_doc},
                            parser_tool_from_path));

    if (m.is_main()) {
        nb::object result = m.get("parser_tool_from_path")("data/tools/SampleTool.json");
        auto [tool_bundles, schema_type] = unpack2(result);
        m.set("tool_bundles", tool_bundles);
        m.set("schema_type", schema_type);
        nb::object first = item(tool_bundles, nb::int_(0));
        m.set("server_url", first.attr("server_url"));
        m.set("request_method", first.attr("method"));
        m.set("summary", first.attr("summary"));
        m.set("parameters", first.attr("parameters"));
        m.set("returns", first.attr("returns"));
        m.set("operation_id", first.attr("operation_id"));
    }
}

} // namespace velmorix::core::tools::http_tool::parser
