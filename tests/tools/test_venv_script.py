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


# The commands that venv.sh and the scripts that call it run.
SYSTEM_TOOLS = ["bash", "dirname", "find", "sort", "xargs", "sha256sum", "cut", "cat", "rm", "grep", "tail", "sh"]

# A pyenv that knows the versions in $PYENV_VERSIONS, installed under $PYENV_ROOT.
FAKE_PYENV = """#!/bin/sh
case $1 in
    versions) printf '%s\\n' $PYENV_VERSIONS ;;
    prefix) echo "$PYENV_ROOT/$2" ;;
esac
"""


@pytest.fixture
def machine(tmp_path):
    """A checkout whose tools run on a PATH of their own: system tools, and the CPythons
    each case puts there (on PATH, or through a pyenv); each version's venv is made
    already, with a `velmorix` that says which venv it belongs to."""
    root = tmp_path / "checkout"
    (root / "tools").mkdir(parents=True)
    for script in ("venv.sh", "splitserve.sh"):
        shutil.copy(os.path.join(TOOLS, script), root / "tools" / script)
    for name in ("CMakeLists.txt", "pyproject.toml", "constraints.txt", "README.md"):
        (root / name).write_text(f"{name}\n")
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for tool in SYSTEM_TOOLS:
        os.symlink(shutil.which(tool), bin_dir / tool)

    def executable(path, text):
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
        path.chmod(path.stat().st_mode | stat.S_IXUSR)

    for version in ("3.12", "3.13"):
        venv = root / f".venv-{version}" / "bin"
        executable(venv / "python", FAKE_PYTHON.format(python=sys.executable))
        executable(venv / "velmorix", f'#!/bin/sh\necho "velmorix of {version}: $*"\n')

    def run(script, *args, path=(), pyenv=(), env=None):
        """Runs tools/<script> with python3.x on PATH for each version in `path`, and a
        pyenv that has the full versions in `pyenv`; (status, stdout, stderr)."""
        for version in path:
            executable(bin_dir / f"python{version}", "#!/bin/sh\nexit 1\n")
        if pyenv:
            executable(bin_dir / "pyenv", FAKE_PYENV)
            for full in pyenv:
                short = ".".join(full.split(".")[:2])
                executable(tmp_path / "pyenv" / full / "bin" / f"python{short}", "#!/bin/sh\nexit 1\n")
        full_env = {"PATH": str(bin_dir), "PIP_LOG": str(tmp_path / "pip.log"),
                    "PYENV_ROOT": str(tmp_path / "pyenv"), "PYENV_VERSIONS": " ".join(pyenv)}
        full_env.update(env or {})
        r = subprocess.run([shutil.which("bash"), str(root / "tools" / script), *args],
                           env=full_env, capture_output=True, text=True, timeout=60)
        return r.returncode, r.stdout, r.stderr

    return run


@pytest.mark.parametrize(
    "path, pyenv, env, chosen",
    [
        (["3.12", "3.13"], [], {}, "3.12"),
        (["3.13"], [], {}, "3.13"),  # a machine whose only CPython is 3.13
        ([], ["3.11.7", "3.13.0"], {}, "3.13"),
        ([], ["3.12.1", "3.13.0"], {}, "3.12"),
        (["3.12", "3.13"], [], {"VELMORIX_PYTHON": "3.13"}, "3.13"),
    ],
)
def test_the_main_job_runs_on_whichever_supported_python_is_there(machine, path, pyenv, env, chosen):
    status, out, err = machine("splitserve.sh", "--port", "9090", path=path, pyenv=pyenv, env=env)
    assert status == 0, err
    assert out.splitlines() == [f"velmorix of {chosen}: splitserve --port 9090"]
    assert f"with CPython {chosen}" in err  # the first start says that it builds


@pytest.mark.parametrize(
    "path, env, message",
    [
        (["3.13"], {"VELMORIX_PYTHON": "3.12"}, "python3.12 not found (pyenv or PATH)"),
        (["3.12"], {"VELMORIX_PYTHON": "3.11"}, "CPython 3.11 is not supported: use one of 3.12 3.13"),
        ([], {}, "no CPython 3.12 3.13 found (pyenv or PATH)"),
    ],
)
def test_no_python_to_use_is_said_plainly(machine, path, env, message):
    status, out, err = machine("splitserve.sh", path=path, env=env)
    assert status == 1
    assert out == ""
    assert message in err
