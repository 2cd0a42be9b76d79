"""The package's modules keep the host's import protocol: many threads may make the first
import at once, only whole table names are served, and a second interpreter is refused
cleanly."""

import importlib.util
import subprocess
import sys

import pytest


@pytest.fixture
def child(python):
    """Runs code in a fresh interpreter that must end normally; gives its output."""

    def run(code):
        r = python(code, env={"PYTHONWARNINGS": "ignore"})
        assert r.returncode == 0, r.stderr[-3000:]
        return r.stdout

    return run

# 17 threads make the first import of the package at once, each of its own module or
# name, while the root's body is still running; every one of them must succeed. Threads
# that import a submodule start once the root module exists: one that begins before it
# holds its submodule's import lock while it waits for the root, whose body may need that
# lock, and the interpreter's import locks then report a deadlock, as they do for a
# package written in Python.
THREADS = """
import importlib, sys, threading, time
sys.setswitchinterval(1e-6)
TIMING = {timing!r}
ROOT_NAMES = [
    ("import", "velmorix"),
    ("from", "velmorix", "YAMLMCP"),
    ("from", "velmorix", "Client"),
    ("from", "velmorix", "MCPManager"),
    ("from", "velmorix", "FastMCP"),
]
SUBMODULES = [
    ("import", "velmorix.cli.main"),
    ("from", "velmorix.cli.main", "ROUTE_MAPPING"),
    ("import", "velmorix.cli.split_define_mcp_serve"),
    ("import", "velmorix.core"),
    ("from", "velmorix.core.split_define.yaml_mcp", "YAMLMCP"),
    ("from", "velmorix.core.tools.mcp_tool.mcp_tool_manager", "MCPManager"),
    ("import", "velmorix.core.split_define.decorators"),
    ("import", "velmorix.core.tools.http_tool.parser"),
    ("from", "velmorix.core.tools.http_tool.tool_entities", "ToolParameter"),
    ("import", "velmorix.core.composition.fastapi_mcp_composition"),
    ("import", "velmorix.core.proxy.mcp_proxy_local2http"),
    ("from", "velmorix.utils.file_db", "AgentFileDB"),
]
TARGETS = ROOT_NAMES * 4 if TIMING == "barrier" else ROOT_NAMES + SUBMODULES
TARGETS = TARGETS[:17]
barrier = threading.Barrier(len(TARGETS))
failures = []

def worker(i, target):
    try:
        if TIMING == "barrier":
            barrier.wait()
        elif i:
            while "velmorix" not in sys.modules:
                pass
            if TIMING == "staggered":
                time.sleep(0.04 * i)
        if target[0] == "import":
            importlib.import_module(target[1])
        else:
            exec(f"from {{target[1]}} import {{target[2]}}", {{}})
    except BaseException as e:
        failures.append(f"{{target}}: {{type(e).__name__}}: {{e}}")

threads = [threading.Thread(target=worker, args=(i, t)) for i, t in enumerate(TARGETS)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print("FAILURES", failures)
print("SPEC INITIALIZING", getattr(sys.modules["velmorix"].__spec__, "_initializing", None))
"""


@pytest.mark.parametrize("trial", range(3))
@pytest.mark.parametrize("timing", ["barrier", "on-insert", "staggered"])
def test_threads_share_the_first_import(child, timing, trial):
    out = child(THREADS.format(timing=timing))
    assert "FAILURES []" in out, out
    assert "SPEC INITIALIZING False" in out


def test_a_thread_waits_for_the_root_body_to_finish(child):
    # The root is in sys.modules before its body has bound the public names; a thread that
    # sees it there must wait on the module's lock rather than read a half-made package.
    out = child(
        "import sys, threading\n"
        "sys.setswitchinterval(1e-6)\n"
        "seen = []\n"
        "def late():\n"
        "    while 'velmorix' not in sys.modules:\n"
        "        pass\n"
        "    m = sys.modules['velmorix']\n"
        "    seen.append((hasattr(m, '__path__'), m.__spec__._initializing))\n"
        "    from velmorix import Client\n"
        "    seen.append(Client.__name__)\n"
        "t = threading.Thread(target=late)\n"
        "t.start()\n"
        "import velmorix\n"
        "t.join()\n"
        "print(seen)\n"
    )
    assert out.strip() == "[(True, True), 'Client']"


@pytest.mark.parametrize(
    "name",
    ["velmorix.cli", "velmorix.cli.main", "velmorix.core.split_define.yaml_mcp", "velmorix.utils"],
)
@pytest.mark.parametrize("junk", ["\x00junk", "\x00"])
def test_only_whole_names_are_served(name, junk):
    assert importlib.util.find_spec(name + junk) is None
    with pytest.raises(ModuleNotFoundError):
        importlib.import_module(name + junk)


def test_a_name_with_a_nul_does_not_run_a_body_again(child):
    out = child(
        "import importlib, sys\n"
        "from velmorix import YAMLMCP\n"
        "try:\n"
        "    importlib.import_module('velmorix.core.split_define.yaml_mcp\\x00junk')\n"
        "except ModuleNotFoundError:\n"
        "    print('not found')\n"
        "print(sys.modules['velmorix.core.split_define.yaml_mcp'].YAMLMCP is YAMLMCP)\n"
    )
    assert out.split() == ["not", "found", "True"]


SUBINTERPRETER = """
import _testcapi, sys
CHILD = '''
try:
    import velmorix
    print("sub: imported", velmorix.FastMCP.__name__)
except ImportError as e:
    print("sub: ImportError:", e)
'''
def main():
    try:
        import velmorix.cli.main as m
        print("main: imported", sorted(m.ROUTE_MAPPING)[0])
    except ImportError as e:
        print("main: ImportError:", e)
if {main_first}:
    main()
sys.stdout.flush()
print("sub status", _testcapi.run_in_subinterp(CHILD))
sys.stdout.flush()
if not {main_first}:
    main()
# the interpreter that owns the package keeps working
if "velmorix" in sys.modules:
    from velmorix.core.tools.http_tool.tool_entities import ToolParameter
    print("main: still works", ToolParameter.__name__)
"""

REFUSED = (
    "ImportError: velmorix is already imported by another interpreter of this process "
    "and cannot be imported by a second one"
)


@pytest.mark.parametrize(
    "main_first, lines",
    [
        (True, ["main: imported mcp2mcp", "sub: " + REFUSED, "sub status 0",
                "main: still works ToolParameter"]),
        (False, ["sub: imported FastMCP", "sub status 0", "main: " + REFUSED]),
    ],
    ids=["main-first", "subinterpreter-first"],
)
def test_a_second_interpreter_is_refused(child, main_first, lines):
    _testcapi = pytest.importorskip("_testcapi")
    if not hasattr(_testcapi, "run_in_subinterp"):
        pytest.skip("this interpreter cannot start a legacy subinterpreter")
    assert child(SUBINTERPRETER.format(main_first=main_first)).splitlines() == lines


def test_an_isolated_interpreter_is_refused(child):
    out = child(
        "try:\n"
        "    import _interpreters as interpreters\n"
        "except ImportError:\n"
        "    import _xxsubinterpreters as interpreters\n"
        "import velmorix\n"
        "interp = interpreters.create()\n"
        "try:\n"
        "    print(interpreters.run_string(interp, 'import velmorix'))\n"
        "except Exception as e:\n"
        "    print(e)\n"
        "finally:\n"
        "    interpreters.destroy(interp)\n"
        "print(velmorix.YAMLMCP.__name__)\n"
    )
    assert "module velmorix does not support loading in subinterpreters" in out
    assert out.splitlines()[-1] == "YAMLMCP"


@pytest.mark.parametrize("package", ["velmorix.cli", "velmorix.core.tools"])
def test_a_package_run_as_main_is_refused_in_the_interpreters_words(package):
    r = subprocess.run(
        [sys.executable, "-W", "ignore", "-m", package], capture_output=True, text=True, timeout=120
    )
    assert r.returncode == 1
    assert r.stderr.strip().endswith(
        f"No module named {package}.__main__; {package!r} is a package and cannot be directly "
        "executed"
    )
