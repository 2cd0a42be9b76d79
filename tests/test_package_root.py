import importlib.metadata
import importlib.util
import os
import subprocess
import sys

import fastmcp
import pytest

import velmorix

PACKAGE_DIR = os.path.dirname(os.path.dirname(velmorix.__file__))


def test_public_names_are_the_library_objects():
    assert velmorix.FastMCP is fastmcp.FastMCP
    assert velmorix.Client is fastmcp.Client
    assert velmorix.__doc__ is None
    assert not hasattr(velmorix, "__all__")
    assert not hasattr(velmorix, "__version__")


def test_root_is_a_package_with_computed_origin():
    assert velmorix.__file__ == os.path.join(PACKAGE_DIR, "velmorix", "__init__.py")
    assert velmorix.__spec__.origin == velmorix.__file__
    assert list(velmorix.__path__) == [os.path.join(PACKAGE_DIR, "velmorix")]
    assert not os.path.exists(velmorix.__file__)


@pytest.mark.parametrize(
    "name, is_package",
    [
        ("velmorix", True),
        ("velmorix.cli", True),
        ("velmorix.core.tools", True),
        ("velmorix.core.tools.http_tool", True),
        ("velmorix.utils", True),
    ],
)
def test_find_spec_gives_origin_and_kind(name, is_package):
    spec = importlib.util.find_spec(name)
    rel = name.replace(".", "/") + ("/__init__.py" if is_package else ".py")
    assert spec.origin == os.path.join(PACKAGE_DIR, rel)
    assert (spec.submodule_search_locations is not None) == is_package
    if is_package:
        assert spec.submodule_search_locations == [os.path.join(PACKAGE_DIR, name.replace(".", "/"))]


def test_plain_packages_have_no_file():
    import velmorix.core.tools as tools

    assert not hasattr(tools, "__file__")
    assert tools.__spec__.origin.endswith("velmorix/core/tools/__init__.py")


@pytest.mark.parametrize("name", ["velmorix.cli.extra", "velmorix.core.nothing"])
def test_names_outside_the_table_are_not_found(name):
    assert importlib.util.find_spec(name) is None
    with pytest.raises(ModuleNotFoundError):
        importlib.import_module(name)


def test_finder_sits_before_the_path_finder():
    importer = velmorix.__spec__.loader
    assert sys.meta_path.index(importer) == 2
    assert sys.meta_path.count(importer) == 1


def test_missing_dependency_leaves_no_module_and_can_be_retried(python):
    r = python(
        "import sys\n"
        "sys.modules['fastmcp'] = None\n"
        "try:\n"
        "    import velmorix\n"
        "except ImportError as e:\n"
        "    print('failed', isinstance(e, ImportError))\n"
        "print('velmorix' in sys.modules)\n"
        "del sys.modules['fastmcp']\n"
        "import velmorix\n"
        "print(velmorix.FastMCP.__name__, velmorix.__spec__.loader is sys.meta_path[2])\n"
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.split("\n")[:3] == ["failed True", "False", "FastMCP True"]


def test_importing_a_subpackage_runs_the_root_first(python):
    r = python(
        "import sys\n"
        "import velmorix.utils\n"
        "print('velmorix' in sys.modules, 'fastmcp' in sys.modules)\n"
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "True True"


def test_import_writes_nothing_to_stderr():
    # Every command imports the package (twice: launcher and command), so a warning raised
    # while its libraries import reaches every user's terminal and log, ahead of any output.
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONWARNINGS", "PYTHONDEVMODE")}
    r = subprocess.run(
        [sys.executable, "-c", "import velmorix"], env=env, capture_output=True, text=True, timeout=120
    )
    assert (r.returncode, r.stderr) == (0, "")


def test_installed_distribution_has_no_python_source():
    files = importlib.metadata.files("velmorix")
    assert files is not None
    sources = [str(f) for f in files if str(f).endswith(".py")]
    assert sources == []
    extensions = [str(f) for f in files if str(f).endswith(".so")]
    assert len(extensions) == 1 and extensions[0].startswith("velmorix.cpython-")


MODULE_TABLE = [
    ("velmorix", True),
    ("velmorix.cli", True),
    ("velmorix.cli.fastapi_mcp_composition_serve", False),
    ("velmorix.cli.fastapi_mcp_toolmanage_serve", False),
    ("velmorix.cli.main", False),
    ("velmorix.cli.mcp_proxy_from_url_serve", False),
    ("velmorix.cli.proxy_mcp_composition_serve", False),
    ("velmorix.cli.proxy_openapi2mcp_serve", False),
    ("velmorix.cli.split_define_mcp_serve", False),
    ("velmorix.core", True),
    ("velmorix.core.base", True),
    ("velmorix.core.base.integration_mcp2fastapi", False),
    ("velmorix.core.composition", True),
    ("velmorix.core.composition.fastapi_mcp_composition", False),
    ("velmorix.core.composition.mcp_composition", False),
    ("velmorix.core.openapi", True),
    ("velmorix.core.openapi.openapi2mcp", False),
    ("velmorix.core.proxy", True),
    ("velmorix.core.proxy.mcp_proxy_from_url", False),
    ("velmorix.core.proxy.mcp_proxy_local2http", False),
    ("velmorix.core.split_define", True),
    ("velmorix.core.split_define.decorators", False),
    ("velmorix.core.split_define.yaml_mcp", False),
    ("velmorix.core.tools", True),
    ("velmorix.core.tools.http_tool", True),
    ("velmorix.core.tools.http_tool.api_tool", False),
    ("velmorix.core.tools.http_tool.parser", False),
    ("velmorix.core.tools.http_tool.ssrf_proxy", False),
    ("velmorix.core.tools.http_tool.tool_bundle", False),
    ("velmorix.core.tools.http_tool.tool_entities", False),
    ("velmorix.core.tools.mcp_tool", True),
    ("velmorix.core.tools.mcp_tool.fastapi_mcp_toolmanage", False),
    ("velmorix.core.tools.mcp_tool.mcp_tool_manager", False),
    ("velmorix.utils", True),
    ("velmorix.utils.file_db", False),
]


def test_module_table_is_complete_and_ordered():
    import pkgutil

    listed = [("velmorix", True)] + [
        (m.name, m.ispkg) for m in pkgutil.walk_packages(velmorix.__path__, "velmorix.")
    ]
    assert listed == MODULE_TABLE
    assert len(MODULE_TABLE) == 35 and sum(p for _, p in MODULE_TABLE) == 12
    loader = velmorix.__spec__.loader
    for name, is_package in MODULE_TABLE:
        spec = importlib.util.find_spec(name)
        assert spec.loader is loader
        assert (spec.submodule_search_locations is not None) == is_package


@pytest.mark.parametrize("name", [n for n, p in MODULE_TABLE if not p])
def test_every_plain_module_has_its_origin_as_file(name):
    module = importlib.import_module(name)
    assert module.__file__ == os.path.join(PACKAGE_DIR, name.replace(".", "/") + ".py")
    assert module.__spec__.origin == module.__file__
