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


@pytest.fixture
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
