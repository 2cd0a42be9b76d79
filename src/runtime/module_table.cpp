// The extension module's entry point, its table of modules, and the importer that
// serves them: one object that is the meta-path finder, the loader and (through the
// path hook) the path-entry finder of every module of the package.
#include "module_table.hpp"

#include "boundary.hpp"
#include "coro.hpp"
#include "function.hpp"
#include "klass.hpp"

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

// Process-wide: the package serves the one interpreter that imported it first (see
// velmorix_create).
struct State {
    std::string dir; // D: the directory that holds the extension module file
    PyObject *importer = nullptr;
    PyObject *ns = nullptr; // namespace of the importer's methods
    bool started = false;
    int64_t interpreter = -1; // the id of the interpreter that owns the package
} state;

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

nb::object module_spec_class() { return import_module("importlib.machinery").attr("ModuleSpec"); }

// Makes `spec` the entry's own: this loader, the computed origin and, for a package, its
// directory as search location.
nb::object fill_spec(const ModuleEntry &e, nb::object spec) {
    spec.attr("loader") = nb::handle(state.importer);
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

// find_spec(self, fullname, path=None, target=None)
nb::object importer_find_spec(Args &a) {
    const ModuleEntry *e = find_entry(a[1]);
    return e ? spec_of(*e) : nb::none();
}

nb::object importer_create_module(Args &) { return nb::none(); }

// exec_module(self, module)
nb::object importer_exec_module(Args &a) {
    nb::handle module = a[1];
    nb::object spec = nb::getattr(module, "__spec__", nb::none());
    nb::object name = spec.is_none() ? nb::getattr(module, "__name__") : spec.attr("name");
    const ModuleEntry &e = entry_named(name);
    run_body(e, module.attr("__dict__"));
    return nb::none();
}

// exec_body(self, fullname, namespace): runs a module's body over any namespace; this is
// what `python -m velmorix.x.y` runs, with the namespace of `__main__`.
nb::object importer_exec_body(Args &a) {
    run_body(entry_named(a[1]), a[2]);
    return nb::none();
}

// get_code(self, fullname): a one-line runner, so that runpy can execute the body as
// `__main__` with the origin as the file name (and so as sys.argv[0]).
nb::object importer_get_code(Args &a) {
    std::string origin = origin_of(entry_named(a[1]));
    return steal_or_throw(Py_CompileString("__loader__.exec_body(__spec__.name, globals())\n",
                                           origin.c_str(), Py_file_input));
}

nb::object importer_is_package(Args &a) { return nb::bool_(entry_named(a[1]).package); }

nb::object importer_get_source(Args &a) {
    entry_named(a[1]);
    return nb::none();
}

// Path-entry finders: one per directory of one of the package's packages, so that pkgutil
// (and anything else walking a package's __path__) finds and lists its submodules.
PyObject *path_finder_class = nullptr;

bool is_child_of(const ModuleEntry &e, std::string_view package) {
    std::string_view name(e.name);
    return name.size() > package.size() + 1 && name.starts_with(package) &&
           name[package.size()] == '.' &&
           name.find('.', package.size() + 1) == std::string_view::npos;
}

// The finder's package, read at each use: it is an ordinary attribute.
std::string_view package_of(nb::handle finder, nb::object &holder) {
    holder = finder.attr("package");
    return text_of(holder, "package");
}

// __init__(self, package)
nb::object path_finder_init(Args &a) {
    text_of(a[1], "package");
    a[0].attr("package") = a[1];
    return nb::none();
}

// find_spec(self, fullname, target=None)
nb::object path_finder_find_spec(Args &a) {
    nb::object holder;
    std::string_view package = package_of(a[0], holder);
    const ModuleEntry *e = find_entry(a[1]);
    return e && is_child_of(*e, package) ? spec_of(*e) : nb::none();
}

// iter_modules(self, prefix=""): (name, is_package) for each submodule, in table order
nb::object path_finder_iter_modules(Args &a) {
    nb::object holder;
    std::string_view package = package_of(a[0], holder);
    nb::list found;
    for (const ModuleEntry &e : module_table())
        if (is_child_of(e, package)) {
            nb::str leaf(e.name + package.size() + 1);
            found.append(nb::make_tuple(a[1] + leaf, nb::bool_(e.package)));
        }
    return found.attr("__iter__")();
}

nb::object path_hook(Args &a) {
    nb::handle path = a[0];
    for (const ModuleEntry &e : module_table()) {
        if (!e.package)
            continue;
        if (equal(path, nb::str(dotted_path(e.name).c_str())))
            return nb::handle(path_finder_class)(nb::str(e.name));
    }
    raise(PyExc_ImportError, "not a velmorix package directory");
}

void install_importer() {
    nb::dict ns;
    ns["__name__"] = nb::str("velmorix");
    ns["__builtins__"] = nb::handle(PyEval_GetBuiltins());
    nb::object none = nb::none();
    ClassBuilder cb(ns, "VelmorixImporter");
    cb.doc("Finds, loads and runs the modules compiled into the velmorix extension.")
        .def({"find_spec", {P("self"), P("fullname"), Pd("path", none), Pd("target", none)}},
             importer_find_spec)
        .def({"create_module", {P("self"), P("spec")}}, importer_create_module)
        .def({"exec_module", {P("self"), P("module")}}, importer_exec_module)
        .def({"exec_body", {P("self"), P("fullname"), P("namespace")}}, importer_exec_body)
        .def({"get_code", {P("self"), P("fullname")}}, importer_get_code)
        .def({"is_package", {P("self"), P("fullname")}}, importer_is_package)
        .def({"get_source", {P("self"), P("fullname")}}, importer_get_source);
    nb::object cls = cb.build();
    state.importer = cls().release().ptr();
    state.ns = ns.release().ptr();

    nb::object sys = import_module("sys");
    nb::list meta_path = nb::borrow<nb::list>(sys.attr("meta_path"));
    nb::handle importer(state.importer);
    if (nb::len(meta_path) < 2)
        meta_path.append(importer);
    else
        meta_path.attr("insert")(2, importer);
    ClassBuilder pf(nb::handle(state.ns), "VelmorixPathFinder");
    pf.doc("Finds and lists the submodules of one of velmorix's packages.")
        .def({"__init__", {P("self"), P("package")}}, path_finder_init)
        .def({"find_spec", {P("self"), P("fullname"), Pd("target", none)}}, path_finder_find_spec)
        .def({"iter_modules", {P("self"), Pd("prefix", nb::str(""))}}, path_finder_iter_modules);
    path_finder_class = pf.build().release().ptr();
    nb::object hook = make_function(state.ns, {"path_hook", {P("path")}}, path_hook);
    nb::borrow<nb::list>(sys.attr("path_hooks")).append(hook);
}

// Makes the packages without a body of their own (they run no code, so they are complete
// as soon as they exist) and puts them in sys.modules, each bound on its parent.
void make_plain_packages(nb::handle root) {
    nb::object modules = import_module("sys").attr("modules");
    nb::object from_spec = import_module("importlib.util").attr("module_from_spec");
    for (const ModuleEntry &e : module_table()) {
        if (!e.package || is_root(e))
            continue;
        nb::str name(e.name);
        nb::object module = nb::getattr(modules, "get")(name);
        if (module.is_none()) {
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

// The creation step of `velmorix`. The module becomes visible in sys.modules before its
// execution step runs, and another thread may import a submodule from that moment on, as
// it may for a package written in Python: so the finder is installed here, and the module
// is made with its search path already set. The body-less packages exist already too: a
// thread importing a submodule then never waits for the root while it holds the import
// lock of a module that the root's body imports (the interpreter would report that as a
// deadlock).
PyObject *velmorix_create(PyObject *spec, PyModuleDef *) {
    // The importer, the runtime's types and the interned names are shared by the whole
    // process, so the package serves one interpreter only: the one that imported it first.
    int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (interpreter < 0)
        return nullptr;
    if (state.started && interpreter != state.interpreter) {
        PyObject *message = PyUnicode_FromString(
            "velmorix is already imported by another interpreter of this process and cannot be "
            "imported by a second one");
        PyObject *name = PyUnicode_FromString("velmorix");
        if (message && name)
            PyErr_SetImportError(message, name, nullptr);
        Py_XDECREF(message);
        Py_XDECREF(name);
        return nullptr;
    }
    nanobind::detail::init(NB_DOMAIN_STR);
    try {
        if (!state.started) {
            nb::object origin = nb::getattr(nb::handle(spec), "origin", nb::none());
            if (!PyUnicode_Check(origin.ptr()))
                raise(PyExc_ImportError, "velmorix: cannot locate the extension module file");
            nb::object dir = import_module("os.path").attr("dirname")(origin);
            state.dir = std::string(text_of(dir, "the extension module's directory"));
            init_function_types();
            init_coro_types();
            install_importer();
            state.started = true;
            state.interpreter = interpreter;
        }
        nb::object name = nb::getattr(nb::handle(spec), "name");
        nb::object module = steal_or_throw(PyModule_NewObject(name.ptr()));
        nb::list path;
        path.append(nb::str(dotted_path("velmorix").c_str()));
        module.attr("__path__") = path;
        make_plain_packages(module);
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
        if (is_spec && equal(nb::getattr(current, "name", nb::none()), nb::str(e.name)))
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
