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
