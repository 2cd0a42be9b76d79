import asyncio
import inspect
import os

import pytest
from fastmcp import Client

from velmorix.cli import split_define_mcp_serve as run_command

from .conftest import STOPPED_BY_SIGTERM, default_port, free_port, wait_for_port

TOOLS = '''
@mcp.tool
def get_weather(city: str, days: int = 3) -> str:
    return f"{city}:{days}:{__name__}"
'''


def test_options_and_module_surface():
    args = run_command.get_config(["tools.py"])
    assert (args.script, args.host, args.port, args.path) == ("tools.py", "0.0.0.0", 8003, "/mcp")
    assert run_command.get_config(["s.py", "--port", "9000"]).port == 9000
    for name, doc in [("get_config", "解析命令行参数"), ("load_tools_from_script", "从外部脚本加载工具定义到MCP实例"), ("main", "主函数")]:
        assert getattr(run_command, name).__doc__ == doc
    assert not hasattr(run_command, "args") and not hasattr(run_command, "mcp")
    with pytest.raises(SystemExit) as e:
        run_command.get_config([])
    assert e.value.code == 2


@pytest.mark.parametrize(
    "script, env, yaml_path",
    [
        ("tools.py", None, "tools.yaml"),
        ("my.py.dir/tools.py", None, "my.yaml.dir/tools.yaml"),
        ("tools", None, "tools"),
        ("tools.py", "custom.yml", "custom.yml"),
        ("tools.py", "", ""),
    ],
)
def test_description_path(monkeypatch, script, env, yaml_path):
    seen = []

    class Recorder:
        def __init__(self, yaml_path):
            seen.append(yaml_path)

        def run(self, **kwargs):
            seen.append(kwargs)

    monkeypatch.setattr(run_command, "YAMLMCP", Recorder)
    monkeypatch.setattr(run_command, "load_tools_from_script", lambda path, mcp: seen.append(path))
    monkeypatch.setattr(run_command.sys, "argv", ["x", script, "--port", "1"])
    if env is None:
        monkeypatch.delenv("MCP_YML_PATH", raising=False)
    else:
        monkeypatch.setenv("MCP_YML_PATH", env)
    run_command.main()
    # a stop waits for clients; the callback keeps the launcher's copy of an interrupt apart
    callback = seen[-1]["uvicorn_config"].pop("callback_notify")
    assert inspect.iscoroutinefunction(callback)
    # new connections beyond a share of the open-file limit are answered 503
    assert seen[-1]["uvicorn_config"].pop("http").__name__ == "BoundedHTTPProtocol"
    assert seen == [yaml_path, script, {
        "transport": "http", "host": "0.0.0.0", "port": 1, "path": "/mcp",
        "uvicorn_config": {"timeout_graceful_shutdown": 5.0},
    }]


def test_missing_description_file_stops_before_the_script(launch, tmp_path):
    (tmp_path / "tools.py").write_text("raise SystemExit('script ran')\n")
    proc = launch("run", "tools.py", env={"MCP_YML_PATH": ""})
    assert proc.wait() == 1
    assert "FileNotFoundError: YAML 配置文件未找到: " in proc.stderr
    assert "script ran" not in proc.stderr


@pytest.mark.parametrize(
    "use_env, defaults",
    [(False, False), (True, False), pytest.param(False, True, id="default-endpoint")],
)
def test_serves_the_tools_script_from_its_directory(launch, tmp_path, use_env, defaults):
    work = tmp_path / "work"
    work.mkdir()
    (work / "tools.py").write_text(TOOLS)
    description = "tools:\n  get_weather:\n    description: Forecast for one city\n"
    env = {}
    if use_env:
        (tmp_path / "elsewhere.yaml").write_text(description)
        env["MCP_YML_PATH"] = str(tmp_path / "elsewhere.yaml")
    else:
        (work / "tools.yaml").write_text(description)
    # a decoy package in the working directory must not replace the real one
    (work / "velmorix").mkdir()
    (work / "velmorix" / "__init__.py").write_text("raise SystemExit('decoy')\n")
    if defaults:  # every interface, port 8003, path /mcp
        port, path = default_port(8003), "/mcp"
        proc = launch("run", "tools.py", cwd=work, env=env)
    else:
        port, path = free_port(), "/tools"
        proc = launch("run", "tools.py", "--host", "127.0.0.1", "--port", port, "--path", path, cwd=work, env=env)
    assert wait_for_port(port, proc.proc), proc.stderr

    async def use():
        async with Client(f"http://127.0.0.1:{port}{path}") as client:
            tools = await client.list_tools()
            result = await client.call_tool("get_weather", {"city": "Oslo"})
            return [(t.name, t.description) for t in tools], result.data

    tools, data = asyncio.run(use())
    assert tools == [("get_weather", "Forecast for one city")]
    assert data == "Oslo:3:tools_module"
    assert proc.stop() == STOPPED_BY_SIGTERM


EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "examples")


def test_the_example_tools_script_serves_as_the_readme_shows(launch):
    port = free_port()
    proc = launch("run", os.path.join(EXAMPLES, "calculator", "tools.py"), "--host", "127.0.0.1", "--port", port)
    assert wait_for_port(port, proc.proc), proc.stderr

    async def use():
        async with Client(f"http://127.0.0.1:{port}/mcp") as client:
            tools = {t.name: t.description for t in await client.list_tools()}
            quotient = await client.call_tool("divide", {"dividend": 17, "divisor": 5})
            return tools, quotient.structured_content

    tools, quotient = asyncio.run(use())
    assert tools == {"add": "Sum of two numbers", "divide": "Whole-number division"}
    assert quotient == {"quotient": 3, "remainder": 2}
    assert "未在" not in proc.stderr  # every tool has its texts in the YAML file
