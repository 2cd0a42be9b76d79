// The extension module's entry point, its table of modules, and the importer that
// serves them: one object that is the meta-path finder, the loader and (through the
// path hook) the path-entry finder of every module of the package.
#include "module_table.hpp"

#include "boundary.hpp"

#include <cstddef>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

// Module bodies, one per module file under src/velmorix/.
namespace velmorix {
namespace root { void body(rt::Module &); }
namespace cli::fastapi_mcp_composition_serve { void body(rt::Module &); }
namespace cli::fastapi_mcp_toolmanage_serve { void body(rt::Module &); }
namespace cli::main { void body(rt::Module &); }
namespace cli::mcp_proxy_from_url_serve { void body(rt::Module &); }
namespace cli::proxy_mcp_composition_serve { void body(rt::Module &); }
namespace cli::proxy_openapi2mcp_serve { void body(rt::Module &); }
namespace cli::split_define_mcp_serve { void body(rt::Module &); }
namespace core::base::integration_mcp2fastapi { void body(rt::Module &); }
namespace core::composition::fastapi_mcp_composition { void body(rt::Module &); }
namespace core::composition::mcp_composition { void body(rt::Module &); }
namespace core::openapi::openapi2mcp { void body(rt::Module &); }
namespace core::proxy::mcp_proxy_from_url { void body(rt::Module &); }
namespace core::proxy::mcp_proxy_local2http { void body(rt::Module &); }
namespace core::split_define::decorators { void body(rt::Module &); }
namespace core::split_define::yaml_mcp { void body(rt::Module &); }
namespace core::tools::http_tool::api_tool { void body(rt::Module &); }
namespace core::tools::http_tool::parser { void body(rt::Module &); }
namespace core::tools::http_tool::ssrf_proxy { void body(rt::Module &); }
namespace core::tools::http_tool::tool_bundle { void body(rt::Module &); }
namespace core::tools::http_tool::tool_entities { void body(rt::Module &); }
namespace core::tools::mcp_tool::fastapi_mcp_toolmanage { void body(rt::Module &); }
namespace core::tools::mcp_tool::mcp_tool_manager { void body(rt::Module &); }
namespace utils::file_db { void body(rt::Module &); }
} // namespace velmorix

namespace velmorix::rt {

namespace {

// Every module of the package, in alphabetical order of dotted name.
const ModuleEntry table[] = {
    {"velmorix", true, root::body},
    {"velmorix.cli", true, nullptr},
    {"velmorix.cli.fastapi_mcp_composition_serve", false, cli::fastapi_mcp_composition_serve::body},
    {"velmorix.cli.fastapi_mcp_toolmanage_serve", false, cli::fastapi_mcp_toolmanage_serve::body},
    {"velmorix.cli.main", false, cli::main::body},
    {"velmorix.cli.mcp_proxy_from_url_serve", false, cli::mcp_proxy_from_url_serve::body},
    {"velmorix.cli.proxy_mcp_composition_serve", false, cli::proxy_mcp_composition_serve::body},
    {"velmorix.cli.proxy_openapi2mcp_serve", false, cli::proxy_openapi2mcp_serve::body},
    {"velmorix.cli.split_define_mcp_serve", false, cli::split_define_mcp_serve::body},
    {"velmorix.core", true, nullptr},
    {"velmorix.core.base", true, nullptr},
    {"velmorix.core.base.integration_mcp2fastapi", false,
     core::base::integration_mcp2fastapi::body},
    {"velmorix.core.composition", true, nullptr},
    {"velmorix.core.composition.fastapi_mcp_composition", false,
     core::composition::fastapi_mcp_composition::body},
    {"velmorix.core.composition.mcp_composition", false,
     core::composition::mcp_composition::body},
    {"velmorix.core.openapi", true, nullptr},
    {"velmorix.core.openapi.openapi2mcp", false, core::openapi::openapi2mcp::body},
    {"velmorix.core.proxy", true, nullptr},
    {"velmorix.core.proxy.mcp_proxy_from_url", false, core::proxy::mcp_proxy_from_url::body},
    {"velmorix.core.proxy.mcp_proxy_local2http", false, core::proxy::mcp_proxy_local2http::body},
    {"velmorix.core.split_define", true, nullptr},
    {"velmorix.core.split_define.decorators", false, core::split_define::decorators::body},
    {"velmorix.core.split_define.yaml_mcp", false, core::split_define::yaml_mcp::body},
    {"velmorix.core.tools", true, nullptr},
    {"velmorix.core.tools.http_tool", true, nullptr},
    {"velmorix.core.tools.http_tool.api_tool", false, core::tools::http_tool::api_tool::body},
    {"velmorix.core.tools.http_tool.parser", false, core::tools::http_tool::parser::body},
    {"velmorix.core.tools.http_tool.ssrf_proxy", false, core::tools::http_tool::ssrf_proxy::body},
    {"velmorix.core.tools.http_tool.tool_bundle", false, core::tools::http_tool::tool_bundle::body},
    {"velmorix.core.tools.http_tool.tool_entities", false,
     core::tools::http_tool::tool_entities::body},
    {"velmorix.core.tools.mcp_tool", true, nullptr},
    {"velmorix.core.tools.mcp_tool.fastapi_mcp_toolmanage", false,
     core::tools::mcp_tool::fastapi_mcp_toolmanage::body},
    {"velmorix.core.tools.mcp_tool.mcp_tool_manager", false,
     core::tools::mcp_tool::mcp_tool_manager::body},
    {"velmorix.utils", true, nullptr},
    {"velmorix.utils.file_db", false, utils::file_db::body},
};

} // namespace

std::span<const ModuleEntry> module_table() { return table; }

namespace {

// The package serves one interpreter at a time: the one that imported it, until that
// interpreter ends (see velmorix_create).
struct State {
    std::string dir;   // D: the directory that holds the extension module file
    int64_t owner = -1; // the id of the interpreter that runs the package, if any
} state;

Kept importer_kept;
Kept path_finder_type_kept;

// The text of a str argument; TypeError, worded with `what`, for anything else.
std::string_view text_of(nb::handle h, const char *what) {
    if (!PyUnicode_Check(h.ptr()))
        raise(PyExc_TypeError, "%s must be str, not %.100s", what, Py_TYPE(h.ptr())->tp_name);
    Py_ssize_t n;
    const char *s = PyUnicode_AsUTF8AndSize(h.ptr(), &n);
    if (!s)
        throw_current();
    return {s, (size_t)n};
}

// The entry whose dotted name is the whole of `name`; null for anything else.
const ModuleEntry *find_entry(std::string_view name) {
    for (const ModuleEntry &e : module_table())
        if (name == e.name)
            return &e;
    return nullptr;
}

// For find_spec: a finder declines what it cannot serve, names that are not text included.
const ModuleEntry *find_entry(nb::handle name) {
    if (!PyUnicode_Check(name.ptr()))
        return nullptr;
    Py_ssize_t n;
    const char *s = PyUnicode_AsUTF8AndSize(name.ptr(), &n);
    if (!s) {
        PyErr_Clear();
        return nullptr;
    }
    return find_entry(std::string_view(s, (size_t)n));
}

// For the loader's methods, which importlib calls with names it already resolved.
const ModuleEntry &entry_named(nb::handle name) {
    const ModuleEntry *e = find_entry(text_of(name, "module name"));
    if (!e)
        raise(PyExc_ImportError, "No module named '%U' in velmorix", name.ptr());
    return *e;
}

std::string dotted_path(const char *dotted) {
    std::string p = state.dir + "/" + dotted;
    for (size_t i = state.dir.size() + 1; i < p.size(); ++i)
        if (p[i] == '.')
            p[i] = '/';
    return p;
}

std::string origin_of(const ModuleEntry &e) {
    return dotted_path(e.name) + (e.package ? "/__init__.py" : ".py");
}

bool is_root(const ModuleEntry &e) { return std::strcmp(e.name, "velmorix") == 0; }

// The import system itself, without importing anything: the finders run while importlib
// holds its global import lock, and an import made there waits on a module lock that a
// thread waiting for the global lock may hold, a deadlock the interpreter does not detect.
nb::object bootstrap() {
    PyObject *m = PyImport_GetModule(str<"_frozen_importlib">().ptr());
    if (!m) {
        if (PyErr_Occurred())
            throw_current();
        raise(PyExc_ImportError, "velmorix: the import system is not initialised");
    }
    return nb::steal(m);
}

nb::object module_spec_class() { return bootstrap().attr("ModuleSpec"); }

// What the package keeps while an interpreter runs it. The finalizers of an interpreter
// that has ended may still call in after it released them.
nb::handle running(const Kept &kept) {
    PyObject *o = kept.get();
    if (!o)
        raise(PyExc_ImportError, "velmorix is not running in this interpreter");
    return o;
}

nb::handle importer() { return running(importer_kept); }

// Makes `spec` the entry's own: this loader, the computed origin and, for a package, its
// directory as search location.
nb::object fill_spec(const ModuleEntry &e, nb::object spec) {
    spec.attr("loader") = importer();
    spec.attr("origin") = nb::str(origin_of(e).c_str());
    if (e.package) {
        nb::list locations;
        locations.append(nb::str(dotted_path(e.name).c_str()));
        spec.attr("submodule_search_locations") = locations;
    } else {
        spec.attr("submodule_search_locations") = nb::none();
    }
    // Packages other than the root behave like namespace packages: no __file__.
    spec.attr("has_location") = nb::bool_(!e.package || is_root(e));
    return spec;
}

nb::object spec_of(const ModuleEntry &e) {
    return fill_spec(e, module_spec_class()(nb::str(e.name), nb::none()));
}

void run_body(const ModuleEntry &e, nb::handle ns) {
    // What exec() demands of the namespace it runs code in.
    if (!PyDict_Check(ns.ptr()))
        raise(PyExc_TypeError, "exec() globals must be a dict, not %.100s",
              Py_TYPE(ns.ptr())->tp_name);
    nb::dict d = nb::borrow<nb::dict>(ns);
    if (!d.contains("__builtins__"))
        d["__builtins__"] = nb::handle(PyEval_GetBuiltins());
    if (e.body) {
        Module m(d);
        e.body(m);
    }
}

// The importer and the path-entry finders are types written against the C API: making
// them imports nothing, so they are in place before any other thread can see a module of
// the package (see velmorix_create).

// Runs a method's body, turning C++ exceptions into Python ones.
template <class F> PyObject *guarded(F &&body) {
    try {
        return body().release().ptr();
    } catch (...) {
        PyErr_SetRaisedException(current_exception_as_python());
        return nullptr;
    }
}

using Method = PyObject *(*)(PyObject *self, PyObject *args, PyObject *kwargs);
#define VELMORIX_METHOD(name, fn, sig)                                                         \
    {name, (PyCFunction)(void (*)(void))(Method)fn, METH_VARARGS | METH_KEYWORDS, sig "\n--\n\n"}

// One argument, by position or by keyword.
PyObject *one_argument(PyObject *args, PyObject *kwargs, const char *format, const char *name) {
    const char *keywords[] = {name, nullptr};
    PyObject *value = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, (char **)keywords, &value))
        return nullptr;
    return value;
}

PyObject *importer_find_spec(PyObject *, PyObject *args, PyObject *kwargs) {
    const char *keywords[] = {"fullname", "path", "target", nullptr};
    PyObject *name, *path = nullptr, *target = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO:find_spec", (char **)keywords, &name,
                                     &path, &target))
        return nullptr;
    return guarded([&] {
        const ModuleEntry *e = find_entry(nb::handle(name));
        return e ? spec_of(*e) : nb::none();
    });
}

PyObject *importer_create_module(PyObject *, PyObject *args, PyObject *kwargs) {
    if (!one_argument(args, kwargs, "O:create_module", "spec"))
        return nullptr;
    Py_RETURN_NONE;
}

PyObject *importer_exec_module(PyObject *, PyObject *args, PyObject *kwargs) {
    PyObject *module = one_argument(args, kwargs, "O:exec_module", "module");
    if (!module)
        return nullptr;
    return guarded([&] {
        nb::handle m(module);
        nb::object spec = getattr_or(m, "__spec__", nb::none());
        nb::object name = spec.is_none() ? nb::getattr(m, "__name__") : spec.attr("name");
        run_body(entry_named(name), m.attr("__dict__"));
        return nb::none();
    });
}

// exec_body(fullname, namespace): runs a module's body over any namespace; this is what
// `python -m velmorix.x.y` runs, with the namespace of `__main__`.
PyObject *importer_exec_body(PyObject *, PyObject *args, PyObject *kwargs) {
    const char *keywords[] = {"fullname", "namespace", nullptr};
    PyObject *name, *ns;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:exec_body", (char **)keywords, &name, &ns))
        return nullptr;
    return guarded([&] {
        run_body(entry_named(nb::handle(name)), nb::handle(ns));
        return nb::none();
    });
}

// get_code(fullname): a one-line runner, so that runpy can execute the body as `__main__`
// with the origin as the file name (and so as sys.argv[0]).
PyObject *importer_get_code(PyObject *, PyObject *args, PyObject *kwargs) {
    PyObject *name = one_argument(args, kwargs, "O:get_code", "fullname");
    if (!name)
        return nullptr;
    return guarded([&] {
        std::string origin = origin_of(entry_named(nb::handle(name)));
        return steal_or_throw(Py_CompileString("__loader__.exec_body(__spec__.name, globals())\n",
                                               origin.c_str(), Py_file_input));
    });
}

PyObject *importer_is_package(PyObject *, PyObject *args, PyObject *kwargs) {
    PyObject *name = one_argument(args, kwargs, "O:is_package", "fullname");
    if (!name)
        return nullptr;
    return guarded([&] { return nb::object(nb::bool_(entry_named(nb::handle(name)).package)); });
}

PyObject *importer_get_source(PyObject *, PyObject *args, PyObject *kwargs) {
    PyObject *name = one_argument(args, kwargs, "O:get_source", "fullname");
    if (!name)
        return nullptr;
    return guarded([&] {
        entry_named(nb::handle(name));
        return nb::none();
    });
}

PyMethodDef importer_methods[] = {
    VELMORIX_METHOD("find_spec", importer_find_spec,
                    "find_spec($self, fullname, path=None, target=None)"),
    VELMORIX_METHOD("create_module", importer_create_module, "create_module($self, spec)"),
    VELMORIX_METHOD("exec_module", importer_exec_module, "exec_module($self, module)"),
    VELMORIX_METHOD("exec_body", importer_exec_body, "exec_body($self, fullname, namespace)"),
    VELMORIX_METHOD("get_code", importer_get_code, "get_code($self, fullname)"),
    VELMORIX_METHOD("is_package", importer_is_package, "is_package($self, fullname)"),
    VELMORIX_METHOD("get_source", importer_get_source, "get_source($self, fullname)"),
    {nullptr, nullptr, 0, nullptr}};

nb::object make_importer() {
    static PyType_Slot slots[] = {
        {Py_tp_doc, (void *)"Finds, loads and runs the modules compiled into the velmorix "
                            "extension."},
        {Py_tp_methods, importer_methods},
        {0, nullptr}};
    static PyType_Spec spec = {"velmorix.VelmorixImporter", sizeof(PyObject), 0,
                               Py_TPFLAGS_DEFAULT, slots};
    nb::object type = steal_or_throw(PyType_FromSpec(&spec));
    return steal_or_throw(PyObject_CallNoArgs(type.ptr()));
}

// Path-entry finders: one per directory of one of the package's packages, so that pkgutil
// (and anything else walking a package's __path__) finds and lists its submodules.
struct PathFinder {
    PyObject_HEAD
    PyObject *package; // an ordinary attribute: read at each use
};

bool is_child_of(const ModuleEntry &e, std::string_view package) {
    std::string_view name(e.name);
    return name.size() > package.size() + 1 && name.starts_with(package) &&
           name[package.size()] == '.' &&
           name.find('.', package.size() + 1) == std::string_view::npos;
}

std::string_view package_of(PyObject *finder, nb::object &holder) {
    holder = nb::handle(finder).attr("package");
    return text_of(holder, "package");
}

int path_finder_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    PyObject *package = one_argument(args, kwargs, "O:VelmorixPathFinder", "package");
    if (!package)
        return -1;
    if (!PyUnicode_Check(package)) {
        PyErr_Format(PyExc_TypeError, "package must be str, not %.100s",
                     Py_TYPE(package)->tp_name);
        return -1;
    }
    Py_XSETREF(((PathFinder *)self)->package, Py_NewRef(package));
    return 0;
}

PyObject *path_finder_find_spec(PyObject *self, PyObject *args, PyObject *kwargs) {
    const char *keywords[] = {"fullname", "target", nullptr};
    PyObject *name, *target = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:find_spec", (char **)keywords, &name,
                                     &target))
        return nullptr;
    return guarded([&] {
        nb::object holder;
        std::string_view package = package_of(self, holder);
        const ModuleEntry *e = find_entry(nb::handle(name));
        return e && is_child_of(*e, package) ? spec_of(*e) : nb::none();
    });
}

// iter_modules(prefix=""): (name, is_package) for each submodule, in table order
PyObject *path_finder_iter_modules(PyObject *self, PyObject *args, PyObject *kwargs) {
    const char *keywords[] = {"prefix", nullptr};
    PyObject *prefix = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:iter_modules", (char **)keywords,
                                     &prefix))
        return nullptr;
    return guarded([&] {
        nb::object holder;
        std::string_view package = package_of(self, holder);
        nb::object start = prefix ? nb::borrow(prefix) : nb::object(nb::str(""));
        nb::list found;
        for (const ModuleEntry &e : module_table())
            if (is_child_of(e, package)) {
                nb::str leaf(e.name + package.size() + 1);
                found.append(nb::make_tuple(start + leaf, nb::bool_(e.package)));
            }
        return found.attr("__iter__")();
    });
}

int path_finder_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(((PathFinder *)self)->package);
    return 0;
}

int path_finder_clear(PyObject *self) {
    Py_CLEAR(((PathFinder *)self)->package);
    return 0;
}

void path_finder_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    path_finder_clear(self);
    PyTypeObject *type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef path_finder_methods[] = {
    VELMORIX_METHOD("find_spec", path_finder_find_spec, "find_spec($self, fullname, target=None)"),
    VELMORIX_METHOD("iter_modules", path_finder_iter_modules, "iter_modules($self, prefix='')"),
    {nullptr, nullptr, 0, nullptr}};

PyMemberDef path_finder_members[] = {
    {"package", Py_T_OBJECT_EX, offsetof(PathFinder, package), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyObject *path_hook(PyObject *, PyObject *path) {
    return guarded([&] {
        for (const ModuleEntry &e : module_table()) {
            if (!e.package)
                continue;
            if (equal(nb::handle(path), nb::str(dotted_path(e.name).c_str())))
                return running(path_finder_type_kept)(nb::str(e.name));
        }
        raise(PyExc_ImportError, "not a velmorix package directory");
    });
}

PyMethodDef path_hook_def = {"path_hook", path_hook, METH_O, "path_hook(path)\n--\n\n"};

void install_importer() {
    static PyType_Slot slots[] = {
        {Py_tp_doc, (void *)"Finds and lists the submodules of one of velmorix's packages."},
        {Py_tp_init, (void *)path_finder_init},
        {Py_tp_traverse, (void *)path_finder_traverse},
        {Py_tp_clear, (void *)path_finder_clear},
        {Py_tp_dealloc, (void *)path_finder_dealloc},
        {Py_tp_methods, path_finder_methods},
        {Py_tp_members, path_finder_members},
        {0, nullptr}};
    static PyType_Spec spec = {"velmorix.VelmorixPathFinder", sizeof(PathFinder), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
    path_finder_type_kept.keep(PyType_FromSpec(&spec));
    nb::str module_name("velmorix");
    nb::object hook = steal_or_throw(PyCFunction_NewEx(&path_hook_def, nullptr, module_name.ptr()));
    importer_kept.keep(make_importer().release().ptr());

    nb::handle meta_path = PySys_GetObject("meta_path");
    nb::handle path_hooks = PySys_GetObject("path_hooks");
    if (!meta_path || !path_hooks)
        raise(PyExc_RuntimeError, "velmorix: sys.meta_path or sys.path_hooks is missing");
    if (nb::len(meta_path) < 2)
        meta_path.attr("append")(importer());
    else
        meta_path.attr("insert")(2, importer());
    path_hooks.attr("append")(hook);
}

// Makes the packages without a body of their own (they run no code, so they are complete
// as soon as they exist) and puts them in sys.modules, each bound on its parent: a thread
// importing a submodule then takes no package's import lock that the root's body waits on.
void make_plain_packages(nb::handle root, nb::handle modules) {
    nb::object from_spec = bootstrap().attr("module_from_spec");
    for (const ModuleEntry &e : module_table()) {
        if (!e.package || is_root(e))
            continue;
        nb::str name(e.name);
        nb::object module = nb::borrow(PyDict_GetItemWithError(modules.ptr(), name.ptr()));
        if (!module.is_valid()) {
            if (PyErr_Occurred())
                throw_current();
            module = from_spec(spec_of(e));
            run_body(e, module.attr("__dict__"));
            modules[name] = module;
        }
        std::string_view dotted(e.name);
        size_t dot = dotted.rfind('.');
        std::string parent(dotted.substr(0, dot));
        nb::object parent_module = parent == "velmorix" ? nb::borrow(root) : modules[parent.c_str()];
        nb::setattr(parent_module, nb::str(e.name + dot + 1), module);
    }
}

// Releases what the package kept once the interpreter that ran it ends. It is called as
// that interpreter clears its state, while it is still the current one, so the objects
// are released where they were made; the next interpreter to import the package starts
// it again.
void owner_ended(PyObject *) {
    PyObject *pending = PyErr_GetRaisedException();
    release_kept();
    state.owner = -1;
    PyErr_SetRaisedException(pending);
}

// Makes the calling interpreter the package's owner, to be released when it ends.
void take_ownership(int64_t interpreter, nb::handle spec) {
    forget_kept();
    nb::object origin = getattr_or(spec, "origin", nb::none());
    std::string_view file = PyUnicode_Check(origin.ptr()) ? text_of(origin, "origin") : "";
    size_t slash = file.rfind('/');
    if (slash == std::string_view::npos)
        raise(PyExc_ImportError, "velmorix: cannot locate the extension module file");
    state.dir = std::string(file.substr(0, slash));
    PyObject *interpreter_dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!interpreter_dict)
        raise(PyExc_ImportError, "velmorix: this interpreter keeps no state for extensions");
    nb::object guard = steal_or_throw(PyCapsule_New(&state, "velmorix.owner", owner_ended));
    if (PyDict_SetItemString(interpreter_dict, "velmorix.owner", guard.ptr()) < 0)
        throw_current();
    state.owner = interpreter;
}

// The creation step of `velmorix`. A package written in Python is in sys.modules, with its
// search path, as soon as the import system has made it; from then on another thread can
// import any of its submodules without waiting for its body, and one that wants the
// package itself waits on its lock. A thread that starts importing a submodule earlier
// waits for the package while it holds the lock of that submodule, which the package's
// body may import too (the interpreter reports that as a deadlock), so the time before
// the package is visible must be as short as it is in Python: nothing here imports a
// module or reads a file. The module goes into sys.modules here, marked as initializing
// exactly as the import system marks it a moment later, with the finder that serves its
// submodules installed and its body-less packages already made.
PyObject *velmorix_create(PyObject *spec, PyModuleDef *) {
    // The runtime's types, the importer and the interned names are shared by the whole
    // process, so the package serves one interpreter at a time.
    int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (interpreter < 0)
        return nullptr;
    if (state.owner >= 0 && interpreter != state.owner) {
        PyObject *message = PyUnicode_FromString(
            "velmorix is already imported by another interpreter of this process and cannot be "
            "imported by a second one until that interpreter has ended");
        PyObject *name = PyUnicode_FromString("velmorix");
        if (message && name)
            PyErr_SetImportError(message, name, nullptr);
        Py_XDECREF(message);
        Py_XDECREF(name);
        return nullptr;
    }
    nanobind::detail::init(NB_DOMAIN_STR);
    try {
        if (state.owner < 0)
            take_ownership(interpreter, spec);
        if (!importer_kept.get())
            install_importer();
        nb::handle s(spec);
        nb::object name = s.attr("name");
        nb::object module = steal_or_throw(PyModule_NewObject(name.ptr()));
        // What the import system sets from `__spec__` once this step returns; the body puts
        // the package's own values in their place.
        module.attr("__spec__") = s;
        module.attr("__loader__") = nb::object(s.attr("loader"));
        module.attr("__package__") = name;
        module.attr("__file__") = nb::object(s.attr("origin"));
        nb::list path;
        path.append(nb::str(dotted_path("velmorix").c_str()));
        module.attr("__path__") = path;
        s.attr("_initializing") = nb::bool_(true);
        nb::handle modules = PySys_GetObject("modules");
        if (!modules || !PyDict_Check(modules.ptr()))
            raise(PyExc_RuntimeError, "velmorix: sys.modules is missing");
        make_plain_packages(module, modules);
        modules[name] = module;
        return module.release().ptr();
    } catch (...) {
        PyErr_SetRaisedException(current_exception_as_python());
        return nullptr;
    }
}

// The execution step of `velmorix`: the root's body.
int velmorix_exec(PyObject *m) {
    try {
        run_body(entry_named(nb::str("velmorix")), PyModule_GetDict(m));
        return 0;
    } catch (...) {
        PyErr_SetRaisedException(current_exception_as_python());
        return -1;
    }
}

PyModuleDef_Slot velmorix_slots[] = {
    {Py_mod_create, (void *)velmorix_create},
    {Py_mod_exec, (void *)velmorix_exec},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#if PY_VERSION_HEX >= 0x030D0000
    {Py_mod_gil, Py_MOD_GIL_USED},
#endif
    {0, nullptr}};

PyModuleDef velmorix_def = {PyModuleDef_HEAD_INIT, "velmorix", nullptr, 0, nullptr,
                            velmorix_slots, nullptr, nullptr, nullptr};

} // namespace

nb::object module_spec(const char *dotted, nb::handle current) {
    const ModuleEntry &e = entry_named(nb::str(dotted));
    if (current.is_valid()) {
        int is_spec = PyObject_IsInstance(current.ptr(), module_spec_class().ptr());
        if (is_spec < 0)
            throw_current();
        if (is_spec && equal(getattr_or(current, "name", nb::none()), nb::str(e.name)))
            return fill_spec(e, nb::borrow(current));
    }
    return spec_of(e);
}

nb::object module_origin(const char *dotted) {
    return nb::str(origin_of(entry_named(nb::str(dotted))).c_str());
}

} // namespace velmorix::rt

extern "C" PyMODINIT_FUNC PyInit_velmorix(void) {
    return PyModuleDef_Init(&velmorix::rt::velmorix_def);
}
