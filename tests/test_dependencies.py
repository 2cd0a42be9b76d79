"""What a plain install from an index gets: users install the package without our pins, so
the ranges it declares must hold the pinned set, and keep out releases that change what
users see."""

import os
import subprocess
import sys
import tomllib

import pytest
from packaging.requirements import Requirement
from packaging.utils import canonicalize_name

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def declared():
    with open(os.path.join(ROOT, "pyproject.toml"), "rb") as f:
        project = tomllib.load(f)["project"]
    requirements = [Requirement(r) for r in project["dependencies"]]
    return {canonicalize_name(r.name): r for r in requirements}


def pinned():
    pins = {}
    with open(os.path.join(ROOT, "constraints.txt")) as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                name, version = line.strip().split("==")
                pins[canonicalize_name(name)] = version
    return pins


def test_every_pin_is_inside_the_declared_range():
    pins = pinned()
    for name, requirement in declared().items():
        assert name in pins, f"{name} is declared but not pinned"
        assert requirement.specifier.contains(pins[name]), (requirement, pins[name])


@pytest.mark.parametrize(
    "name, release, what_users_would_see",
    [
        ("authlib", "1.7.0", "a deprecation warning at every import"),
        ("anyio", "4.16.0", "two tracebacks logged at the end of each MCP client session"),
    ],
)
def test_releases_that_change_what_users_see_are_kept_out(name, release, what_users_would_see):
    assert not declared()[name].specifier.contains(release), what_users_would_see


def test_importing_the_package_warns_of_nothing():
    r = subprocess.run(
        [sys.executable, "-W", "error", "-c",
         "import velmorix, velmorix.cli.main, velmorix.cli.fastapi_mcp_composition_serve"],
        capture_output=True, text=True, timeout=120,
    )
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""
