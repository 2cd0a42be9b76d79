"""tools/venv.sh builds and installs the checkout only when what goes into the build changed."""

import os
import shutil
import stat
import subprocess
import sys

import pytest

TOOLS = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "tools")
VERSION = f"{sys.version_info.major}.{sys.version_info.minor}"

# The venv's python stands in for pip: it records each install it is asked for (and fails
# one when told to); everything else runs on the real interpreter.
FAKE_PYTHON = """#!/bin/sh
if [ "$1" = "-m" ] && [ "$2" = "pip" ]; then
    echo "$*" >> "$PIP_LOG"
    [ -z "$PIP_FAILS" ]
    exit
fi
exec {python} "$@"
"""


@pytest.fixture
def checkout(tmp_path):
    root = tmp_path / "checkout"
    (root / "tools").mkdir(parents=True)
    shutil.copy(os.path.join(TOOLS, "venv.sh"), root / "tools" / "venv.sh")
    for name in ("CMakeLists.txt", "pyproject.toml", "constraints.txt", "README.md"):
        (root / name).write_text(f"{name}\n")
    (root / "src").mkdir()
    (root / "src" / "a.cpp").write_text("int a;\n")
    venv = tmp_path / "venv"
    (venv / "bin").mkdir(parents=True)
    for name, text in (("python", FAKE_PYTHON.format(python=sys.executable)), ("velmorix", "")):
        path = venv / "bin" / name
        path.write_text(text)
        path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return root, venv


def write(root, name, text="changed\n"):
    path = root / name
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)


STEPS = [
    # (what the user does, extra environment, installs expected)
    ("first start", None, {}, True),
    ("start again", None, {}, False),
    ("a test and a script of one's own", lambda r: (write(r, "tests/test_x.py"), write(r, "client.py")), {}, False),
    ("edit a source", lambda r: write(r, "src/a.cpp", "int a = 1;\n"), {}, True),
    ("start again", None, {}, False),
    ("new source, not committed", lambda r: write(r, "src/b.cpp"), {}, True),
    ("that source deleted", lambda r: (r / "src" / "b.cpp").unlink(), {}, True),
    ("new pins", lambda r: write(r, "constraints.txt"), {}, True),
    ("asked to", None, {"VELMORIX_REBUILD": "1"}, True),
    ("not asked to", None, {"VELMORIX_REBUILD": "0"}, False),
    ("other pip arguments", None, {"VELMORIX_PIP_ARGS": "--config-settings=x=y"}, True),
    ("back to the usual arguments", None, {}, True),
    ("the install fails", lambda r: write(r, "src/a.cpp", "int a = 2;\n"), {"PIP_FAILS": "1"}, None),
    ("start after the failure", None, {}, True),
]


def test_builds_only_when_the_build_inputs_changed(checkout):
    root, venv = checkout
    log = root.parent / "pip.log"
    done = []
    for what, change, env, expect_install in STEPS:
        if change:
            change(root)
        log.write_text("")
        full_env = {k: v for k, v in os.environ.items() if not k.startswith("VELMORIX_")}
        full_env.update(VELMORIX_VENV=str(venv), PIP_LOG=str(log), **env)
        r = subprocess.run(
            ["bash", str(root / "tools" / "venv.sh"), VERSION],
            env=full_env, capture_output=True, text=True, timeout=60,
        )
        installs = [line for line in log.read_text().splitlines() if " install " in line and "[test]" in line]
        done.append(what)
        if expect_install is None:
            assert r.returncode != 0, done
            continue
        assert r.returncode == 0, (done, r.stderr)
        assert r.stdout.splitlines()[-1] == str(venv / "bin" / "python"), done
        assert len(installs) == int(expect_install), done


def test_a_removed_install_is_made_again(checkout):
    root, venv = checkout
    log = root.parent / "pip.log"
    env = {k: v for k, v in os.environ.items() if not k.startswith("VELMORIX_")}
    env.update(VELMORIX_VENV=str(venv), PIP_LOG=str(log))
    script = ["bash", str(root / "tools" / "venv.sh"), VERSION]
    subprocess.run(script, env=env, check=True, capture_output=True, timeout=60)
    (venv / "bin" / "velmorix").unlink()
    log.write_text("")
    subprocess.run(script, env=env, check=True, capture_output=True, timeout=60)
    assert "[test]" in log.read_text()
