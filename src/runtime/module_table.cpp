// The extension module's entry point, its table of modules, and the importer that
// serves them: one object that is the meta-path finder, the loader and (through the
// path hook) the path-entry finder of every module of the package.
#include "module_table.hpp"

#include "boundary.hpp"
#include "coro.hpp"
#include "function.hpp"
#include "klass.hpp"

#include <cstring>
#include <string>

#include <span>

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

struct State {
    std::string dir; // D: the directory that holds the extension module file
    PyObject *importer = nullptr;
    PyObject *ns = nullptr; // namespace of the importer's methods
    bool started = false;
} state;

const ModuleEntry *find_entry(nb::handle name) {
    if (!PyUnicode_Check(name.ptr()))
        return nullptr;
    const char *s = PyUnicode_AsUTF8(name.ptr());
    if (!s) {
        PyErr_Clear();
        return nullptr;
    }
    for (const ModuleEntry &e : module_table())
        if (std::strcmp(e.name, s) == 0)
            return &e;
    return nullptr;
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

nb::object spec_of(const ModuleEntry &e) {
    nb::object machinery = import_module("importlib.machinery");
    nb::dict kw;
    kw["origin"] = nb::str(origin_of(e).c_str());
    kw["is_package"] = nb::bool_(e.package);
    nb::object spec =
        machinery.attr("ModuleSpec")(nb::str(e.name), nb::handle(state.importer), **kw);
    if (e.package) {
        nb::list locations;
        locations.append(nb::str(dotted_path(e.name).c_str()));
        spec.attr("submodule_search_locations") = locations;
    }
    // Packages other than the root behave like namespace packages: no __file__.
    spec.attr("has_location") = nb::bool_(!e.package || is_root(e));
    return spec;
}

void run_body(const ModuleEntry &e, nb::handle ns) {
    nb::dict d = nb::borrow<nb::dict>(ns);
    if (!d.contains("__builtins__"))
        d["__builtins__"] = nb::handle(PyEval_GetBuiltins());
    if (e.body) {
        Module m(d);
        e.body(m);
    }
}

const ModuleEntry &entry_or_import_error(nb::handle name) {
    const ModuleEntry *e = find_entry(name);
    if (!e)
        raise(PyExc_ImportError, "No module named '%U' in velmorix", name.ptr());
    return *e;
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
    run_body(entry_or_import_error(name), module.attr("__dict__"));
    return nb::none();
}

// exec_body(self, fullname, namespace): runs a module's body over any namespace; this is
// what `python -m velmorix.x.y` runs, with the namespace of `__main__`.
nb::object importer_exec_body(Args &a) {
    run_body(entry_or_import_error(a[1]), a[2]);
    return nb::none();
}

// get_code(self, fullname): a one-line runner, so that runpy can execute the body as
// `__main__` with the origin as the file name (and so as sys.argv[0]).
nb::object importer_get_code(Args &a) {
    const ModuleEntry &e = entry_or_import_error(a[1]);
    std::string origin = origin_of(e);
    return steal_or_throw(Py_CompileString("__loader__.exec_body(__spec__.name, globals())\n",
                                           origin.c_str(), Py_file_input));
}

nb::object importer_is_package(Args &a) {
    return nb::bool_(entry_or_import_error(a[1]).package);
}

nb::object importer_get_source(Args &a) {
    entry_or_import_error(a[1]);
    return nb::none();
}

// Path-entry finders: one per directory of one of the package's packages, so that pkgutil
// (and anything else walking a package's __path__) finds and lists its submodules.
PyObject *path_finder_class = nullptr;

bool is_child_of(const ModuleEntry &e, const char *package) {
    size_t n = std::strlen(package);
    return std::strncmp(e.name, package, n) == 0 && e.name[n] == '.' &&
           std::strchr(e.name + n + 1, '.') == nullptr;
}

// __init__(self, package)
nb::object path_finder_init(Args &a) {
    a[0].attr("package") = a[1];
    return nb::none();
}

// find_spec(self, fullname, target=None)
nb::object path_finder_find_spec(Args &a) {
    const ModuleEntry *e = find_entry(a[1]);
    std::string package = nb::cast<std::string>(a[0].attr("package"));
    return e && is_child_of(*e, package.c_str()) ? spec_of(*e) : nb::none();
}

// iter_modules(self, prefix=""): (name, is_package) for each submodule, in table order
nb::object path_finder_iter_modules(Args &a) {
    std::string package = nb::cast<std::string>(a[0].attr("package"));
    nb::list found;
    for (const ModuleEntry &e : module_table())
        if (is_child_of(e, package.c_str())) {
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

// The execution step of `velmorix`: start-up once per process, then the root's body.
int velmorix_exec(PyObject *m) {
    nanobind::detail::init(NB_DOMAIN_STR);
    try {
        if (!state.started) {
            nb::object spec = nb::getattr(nb::handle(m), "__spec__", nb::none());
            nb::object origin = spec.is_none() ? nb::none() : nb::getattr(spec, "origin", nb::none());
            if (origin.is_none())
                raise(PyExc_ImportError, "velmorix: cannot locate the extension module file");
            nb::object dir = import_module("os.path").attr("dirname")(origin);
            state.dir = nb::cast<std::string>(dir);
            init_function_types();
            init_coro_types();
            install_importer();
            state.started = true;
        }
        run_body(entry_or_import_error(nb::str("velmorix")), PyModule_GetDict(m));
        return 0;
    } catch (...) {
        PyErr_SetRaisedException(current_exception_as_python());
        return -1;
    }
}

PyModuleDef_Slot velmorix_slots[] = {
    {Py_mod_exec, (void *)velmorix_exec},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#if PY_VERSION_HEX >= 0x030D0000
    {Py_mod_gil, Py_MOD_GIL_USED},
#endif
    {0, nullptr}};

PyModuleDef velmorix_def = {PyModuleDef_HEAD_INIT, "velmorix", nullptr, 0, nullptr,
                            velmorix_slots, nullptr, nullptr, nullptr};

} // namespace

nb::object module_spec(const char *dotted) {
    const ModuleEntry &e = entry_or_import_error(nb::str(dotted));
    return spec_of(e);
}

nb::object module_origin(const char *dotted) {
    return nb::str(origin_of(entry_or_import_error(nb::str(dotted))).c_str());
}

} // namespace velmorix::rt

extern "C" PyMODINIT_FUNC PyInit_velmorix(void) {
    return PyModuleDef_Init(&velmorix::rt::velmorix_def);
}
