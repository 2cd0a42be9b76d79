"""The README's code and the examples behave as the README says."""

import os
import re
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def test_the_readme_first_example_prints_its_result_and_nothing_else(python):
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        first = re.search(r"```python\n(.*?)```", f.read(), re.S).group(1)
    done = python(first)
    assert (done.returncode, done.stdout, done.stderr) == (0, "['Sum of a and b']\n", "")


@pytest.mark.parametrize(
    "port, error",
    [
        ("70000", "argument --port: invalid port: 70000 (must be 1-65535)"),
        ("0", "argument --port: invalid port: 0 (must be 1-65535)"),
        ("-1", "argument --port: invalid port: -1 (must be 1-65535)"),
        ("eighty", "argument --port: invalid int value: 'eighty'"),
    ],
)
def test_the_weather_example_refuses_a_port_it_cannot_serve_on(port, error):
    done = subprocess.run(
        [sys.executable, os.path.join(ROOT, "examples", "weather", "server.py"), "--port", port],
        capture_output=True, text=True, timeout=60,
    )
    assert done.returncode == 2
    assert done.stderr.splitlines()[-1].endswith(error), done.stderr
    assert "Traceback" not in done.stderr
