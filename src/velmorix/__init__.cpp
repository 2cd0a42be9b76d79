// The package root: its public names.
#include "runtime/module_table.hpp"

namespace velmorix::root {

// Fills the package namespace: it reads the module's current __spec__ (a missing one is allowed, a
// failed lookup is raised), builds the package's spec for "velmorix" from it, sets __file__,
// __spec__, __loader__, __package__ and __path__ from that spec with no docstring, then brings in
// MCPManager, YAMLMCP, FastMCP and Client.
void body(rt::Module &m) {
    PyObject *current = PyDict_GetItemWithError(m.ns().ptr(), rt::str<"__spec__">().ptr());
    if (!current && PyErr_Occurred())
        rt::throw_current();
    nb::object spec = rt::module_spec("velmorix", current);
    m.set("__file__", spec.attr("origin"));
    m.set("__doc__", nb::none());
    m.set("__spec__", spec);
    m.set("__loader__", spec.attr("loader"));
    m.set("__package__", nb::str("velmorix"));
    m.set("__path__", spec.attr("submodule_search_locations"));
    m.from_import("core.tools.mcp_tool.mcp_tool_manager", {"MCPManager"}, 1);
    m.from_import("core.split_define.yaml_mcp", {"YAMLMCP"}, 1);
    m.from_import("fastmcp", {"FastMCP"});
    m.from_import("fastmcp", {"Client"});
}

} // namespace velmorix::root
