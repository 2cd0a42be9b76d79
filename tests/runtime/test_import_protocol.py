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
# that import a submodule start once the root module is in sys.modules, which it is from
# its creation step on, before its body runs. A thread that starts earlier takes its
# submodule's import lock and then waits for the root's lock; if the root's body imports
# that submodule, the interpreter's import locks report a deadlock, exactly as they do
# for a package written in Python (that window is the interpreter's, not the package's).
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


# A second thread starts its import at the first import the root's import makes after
# the extension module is loaded: the root's creation step if that imports anything, its
# body otherwise. From then on the root must already be in sys.modules, or the second
# thread waits for the root's lock while it holds its own module's lock, which the root's
# body may need.
INSIDE_THE_ROOT_IMPORT = """
import faulthandler, importlib, sys, threading
faulthandler.dump_traceback_later(60, exit=True)
sys.setswitchinterval(1e-6)
FIRST, SECOND = {first!r}, {second!r}
first_thread = threading.get_ident()
root_import_started = False
inside_the_root_import = threading.Event()

def hook(event, args):
    global root_import_started
    if event != "import" or threading.get_ident() != first_thread:
        return
    if args[0] == "velmorix":
        root_import_started = True
    elif root_import_started:
        inside_the_root_import.set()

failures = []

def run(target):
    try:
        module = importlib.import_module(target[0])
        if len(target) > 1:
            getattr(module, target[1])
    except BaseException as e:
        failures.append(f"{{target}}: {{type(e).__name__}}: {{e}}")

def second():
    inside_the_root_import.wait()
    run(SECOND)

sys.addaudithook(hook)
thread = threading.Thread(target=second)
thread.start()
run(FIRST)
inside_the_root_import.set()
thread.join()
print("FAILURES", failures)
"""


@pytest.mark.parametrize(
    "first, second",
    [
        (("velmorix", "Client"), ("velmorix.core.split_define.yaml_mcp",)),
        (("velmorix.cli.main",), ("velmorix.core.tools.mcp_tool.mcp_tool_manager", "MCPManager")),
        (("velmorix",), ("velmorix.cli.split_define_mcp_serve",)),
        (("velmorix", "YAMLMCP"), ("velmorix.utils.file_db", "AgentFileDB")),
    ],
    ids=["submodule-and-root-name", "two-submodules", "submodule-importing-the-root", "root-first"],
)
def test_a_thread_importing_while_the_root_is_imported(child, first, second):
    out = child(INSIDE_THE_ROOT_IMPORT.format(first=first, second=second))
    assert out.strip() == "FAILURES []"


def test_the_finders_import_nothing(child):
    # importlib calls finders while it holds its global import lock: an import made there
    # waits for a module lock that a thread waiting for the global lock may hold, and the
    # two threads then hang for good, unseen by the interpreter's deadlock check.
    out = child(
        "import pkgutil, sys, velmorix\n"
        "finder = pkgutil.get_importer(velmorix.__path__[0])\n"
        "sys.modules.pop('importlib.machinery')\n"
        "imports = []\n"
        "sys.addaudithook(lambda event, args: event == 'import' and imports.append(args[0]))\n"
        "loader = velmorix.__spec__.loader\n"
        "print(loader.find_spec('velmorix.cli').name)\n"
        "print(finder.find_spec('velmorix.cli').name)\n"
        "print(imports)\n"
    )
    assert out.split() == ["velmorix.cli", "velmorix.cli", "[]"]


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
main()
sys.stdout.flush()
print("sub status", _testcapi.run_in_subinterp(CHILD))
sys.stdout.flush()
# the interpreter that owns the package keeps working
from velmorix.core.tools.http_tool.tool_entities import ToolParameter
print("main: still works", ToolParameter.__name__)
"""

REFUSED = (
    "ImportError: velmorix is already imported by another interpreter of this process "
    "and cannot be imported by a second one until that interpreter has ended"
)


def test_a_second_interpreter_is_refused(child):
    _testcapi = pytest.importorskip("_testcapi")
    if not hasattr(_testcapi, "run_in_subinterp"):
        pytest.skip("this interpreter cannot start a legacy subinterpreter")
    assert child(SUBINTERPRETER).splitlines() == [
        "main: imported mcp2mcp",
        "sub: " + REFUSED,
        "sub status 0",
        "main: still works ToolParameter",
    ]


# A legacy subinterpreter imports the package first. pydantic-core (a PyO3 module) serves
# only the interpreter that loaded it first, so the main interpreter loads it before, as
# any application that uses pydantic would; the subinterpreter's import then fails there,
# after it has become the package's owner.
SUBINTERPRETER_FIRST = """
import pydantic
try:
    import _interpreters as interpreters
    interp = interpreters.create("legacy")
except ImportError:
    import _xxsubinterpreters as interpreters
    interp = interpreters.create(isolated=False)
interpreters.run_string(interp, "try:\\n    import velmorix\\nexcept ImportError:\\n    pass\\n")
def main(when):
    try:
        from velmorix.core.tools.http_tool.tool_entities import ToolParameter
        print(when, "imported", ToolParameter.__name__)
    except ImportError as e:
        print(when, "ImportError:", e)
main("while it lives:")
interpreters.destroy(interp)
main("once it ended:")
main("again:")
"""


def test_the_package_is_free_again_once_its_interpreter_ended(child):
    assert child(SUBINTERPRETER_FIRST).splitlines() == [
        "while it lives: " + REFUSED,
        "once it ended: imported ToolParameter",
        "again: imported ToolParameter",
    ]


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
