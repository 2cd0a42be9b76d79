import os
import subprocess
import sys

import pytest


def run_python(code, *, cwd=None, env=None, timeout=120):
    """Runs `code` in a fresh interpreter (the one running the tests)."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    return subprocess.run(
        [sys.executable, "-c", code],
        cwd=cwd,
        env=full_env,
        capture_output=True,
        text=True,
        timeout=timeout,
    )


@pytest.fixture(scope="session")
def python():
    return run_python


def shared_dir():
    """The project's shared folder, beside the checkout (as CI lays it out)."""
    here = os.path.dirname(os.path.abspath(__file__))
    beside = os.path.normpath(os.path.join(here, "..", "..", "shared"))
    return beside if os.path.isdir(beside) else "/work/shared"


@pytest.fixture(scope="session")
def openapi_documents_dir():
    return os.path.join(shared_dir(), "fixtures", "openapi")


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "bridged_child: the stdio bridge starts a child that imports the package, with the "
        "MCP library's minimal environment",
    )


def pytest_collection_modifyitems(config, items):
    # Under the sanitizer build every process that loads the extension needs the
    # sanitizer runtime preloaded; the bridge's children get a minimal environment
    # without it, so they cannot start there.
    if not os.environ.get("VELMORIX_SANITIZED"):
        return
    skip = pytest.mark.skip(reason="bridge children start without the sanitizer runtime")
    for item in items:
        if "bridged_child" in item.keywords:
            item.add_marker(skip)
