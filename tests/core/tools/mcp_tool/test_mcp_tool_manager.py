import asyncio
import dataclasses
import inspect
from collections.abc import Mapping
from types import MappingProxyType

import pytest
from fastmcp import Client, FastMCP
from fastmcp.exceptions import NotFoundError
from fastmcp.tools import FunctionTool, Tool
from fastmcp.tools.tool_transform import ArgTransform, TransformedTool
from fastmcp.utilities.inspect import ToolInfo

from velmorix import MCPManager


@pytest.fixture
def server():
    s = FastMCP("demo")

    @s.tool
    def add(a: int, b: int) -> int:
        """Add two numbers."""
        return a + b

    @s.tool
    def echo(text: str) -> str:
        """Echo the text."""
        return text

    return s


@pytest.fixture
def manager(server):
    return MCPManager(mcp=server)


async def client_view(server):
    async with Client(server) as client:
        return {t.name: t for t in await client.list_tools()}


def test_methods_are_real_coroutine_functions_with_signatures():
    assert not inspect.iscoroutinefunction(MCPManager.__init__)
    for name in [
        "inspect_tools", "restore_toolinfo", "get_tools", "get_tools_names", "get_tool",
        "get_tool_json", "restore_tool", "add_tool", "create_tool_from_tool", "change_tool",
    ]:
        fn = getattr(MCPManager, name)
        assert inspect.iscoroutinefunction(fn), name
        assert fn.__qualname__ == f"MCPManager.{name}"
        assert fn.__module__ == "velmorix.core.tools.mcp_tool.mcp_tool_manager"
    sig = inspect.signature(MCPManager.change_tool)
    assert list(sig.parameters) == ["self", "old_tool_name", "new_name", "new_description", "new_transform_args"]
    assert sig.parameters["new_description"].annotation is inspect.Parameter.empty
    assert sig.parameters["new_name"].default is None
    assert MCPManager.get_tools_names.__annotations__ == {"return": list[str]}
    assert list(vars(MCPManager))[:3] == ["__module__", "__init__", "inspect_tools"]


async def test_listing_and_fetching(manager, server):
    assert await manager.get_tools_names() == ["add", "echo"]
    tools = await manager.get_tools()
    assert tools == await server.get_tools()
    tool = await manager.get_tool("echo")
    assert tool.name == "echo" and tool.description == "Echo the text."
    infos = await manager.inspect_tools()
    assert [i.name for i in infos] == ["add", "echo"]
    assert all(isinstance(i, ToolInfo) for i in infos)
    assert await MCPManager(mcp=FastMCP("empty")).get_tools_names() == []


async def test_unknown_tool_fails_and_changes_nothing(manager):
    with pytest.raises(NotFoundError, match="^Unknown tool: nope$"):
        await manager.get_tool("nope")
    with pytest.raises(NotFoundError, match="^Unknown tool: nope$"):
        await manager.change_tool("nope", new_description="x")
    assert await manager.get_tools_names() == ["add", "echo"]


async def test_dump_and_rebuild_round_trip(manager, server):
    tool = await manager.get_tool("add")
    dumped = await manager.get_tool_json(tool)
    assert dumped == tool.model_dump()
    rebuilt = await manager.restore_tool(dumped)
    assert type(rebuilt) is FunctionTool
    assert rebuilt.name == "add" and rebuilt.parameters["properties"] == tool.parameters["properties"]
    # the rebuilt tool works once registered on another server
    other = FastMCP("other")
    await MCPManager(mcp=other).add_tool(rebuilt)
    async with Client(other) as client:
        assert (await client.call_tool("add", {"a": 2, "b": 5})).data == 7
    assert await manager.get_tools_names() == ["add", "echo"]

    info = (await manager.inspect_tools())[0]
    restored_info = await manager.restore_toolinfo(dataclasses.asdict(info))
    assert restored_info == info


@pytest.mark.parametrize(
    "keys, expected",
    [
        ({}, Tool),
        ({"fn": None}, FunctionTool),
        ({"parent_tool": None}, TransformedTool),
        ({"fn": None, "parent_tool": None}, TransformedTool),
        ({"FN": None}, Tool),
    ],
)
async def test_restore_tool_chooses_the_class_by_keys(manager, monkeypatch, keys, expected):
    module = inspect.getmodule(MCPManager)
    built = []
    for name in ["Tool", "FunctionTool", "TransformedTool"]:
        monkeypatch.setattr(module, name, lambda __n=name, **kw: built.append((__n, kw)) or __n)
    result = await manager.restore_tool(dict(keys, extra=1))
    assert result == expected.__name__
    assert built == [(expected.__name__, dict(keys, extra=1))]


async def test_restore_tool_needs_a_mapping(manager):
    with pytest.raises(AttributeError):
        await manager.restore_tool([("fn", 1)])


async def test_change_tool_keeps_name_description_and_arguments(manager, server):
    before = (await client_view(server))["add"]
    await manager.change_tool("add")
    after = await client_view(server)
    assert list(after) == ["add", "echo"]
    assert after["add"].description == before.description == "Add two numbers."
    assert after["add"].inputSchema["properties"] == before.inputSchema["properties"]
    assert set(after["add"].inputSchema["required"]) == {"a", "b"}
    async with Client(server) as client:
        assert (await client.call_tool("add", {"a": 1, "b": 2})).data == 3


async def test_change_tool_description_and_new_name(manager, server):
    await manager.change_tool("add", new_description="Sum of two integers")
    assert (await client_view(server))["add"].description == "Sum of two integers"
    # a second change stacks on the first
    await manager.change_tool("add", new_name="plus")
    view = await client_view(server)
    assert list(view) == ["add", "echo", "plus"]
    assert view["plus"].description == "Sum of two integers"
    assert view["echo"].description == "Echo the text."
    async with Client(server) as client:
        assert (await client.call_tool("plus", {"a": 4, "b": 4})).data == 8


async def test_transforms_and_derivation_without_registration(manager, server):
    old = await manager.get_tool("echo")
    new = await manager.create_tool_from_tool(
        old, new_name="shout", new_transform_args={"text": ArgTransform(name="words")}
    )
    assert isinstance(new, TransformedTool)
    assert new.name == "shout" and new.description == "Echo the text."
    assert list(new.parameters["properties"]) == ["words"]
    assert await manager.get_tools_names() == ["add", "echo"]
    unknown = r"^Unknown arguments in transform_args: missing\. Parent tool `echo` has: text$"
    with pytest.raises(ValueError, match=unknown):
        await manager.create_tool_from_tool(old, new_transform_args={"missing": ArgTransform(name="x")})
    with pytest.raises(ValueError, match=unknown):
        await manager.change_tool("echo", new_transform_args={"missing": ArgTransform(name="x")})
    assert await manager.get_tools_names() == ["add", "echo"]


async def test_change_tool_registers_the_transformed_tool(manager, server):
    await manager.change_tool(
        "add",
        new_name="add_ten",
        new_transform_args={
            "a": ArgTransform(name="x", description="The number"),
            "b": ArgTransform(hide=True, default=10),
        },
    )
    view = await client_view(server)
    assert list(view) == ["add", "echo", "add_ten"]
    assert view["add_ten"].description == "Add two numbers."
    assert view["add_ten"].inputSchema["properties"] == {
        "x": {"type": "integer", "description": "The number"}
    }
    assert view["add_ten"].inputSchema["required"] == ["x"]
    assert list(view["add"].inputSchema["properties"]) == ["a", "b"]
    async with Client(server) as client:
        assert (await client.call_tool("add_ten", {"x": 5})).data == 15
        assert (await client.call_tool("add", {"a": 5, "b": 1})).data == 6
    # without a new name the transformed tool takes the old one's place
    await manager.change_tool("echo", new_transform_args={"text": ArgTransform(name="words")})
    view = await client_view(server)
    assert list(view) == ["add", "echo", "add_ten"]
    assert list(view["echo"].inputSchema["properties"]) == ["words"]
    async with Client(server) as client:
        assert (await client.call_tool("echo", {"words": "hi"})).data == "hi"


async def test_add_tool_registers_only_when_awaited(manager, server):
    tool = Tool.from_tool(await manager.get_tool("echo"), name="echo2")
    pending = manager.add_tool(tool)
    assert await manager.get_tools_names() == ["add", "echo"]
    assert await pending is None
    assert await manager.get_tools_names() == ["add", "echo", "echo2"]


class SlowServer(FastMCP):
    cancelled = False

    async def get_tools(self):
        try:
            await asyncio.sleep(30)
        except asyncio.CancelledError:
            SlowServer.cancelled = True
            raise


async def test_operations_are_cancellable_coroutines():
    manager = MCPManager(mcp=SlowServer("slow"))
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(manager.get_tools_names(), 0.05)
    assert SlowServer.cancelled


async def test_native_coroutines_are_accepted_by_asyncio(manager):
    impl = MCPManager.get_tools_names.__closure__[0].cell_contents
    coro = impl(manager)
    assert asyncio.iscoroutine(coro)
    assert coro.__qualname__ == "MCPManager.get_tools_names"
    task = asyncio.create_task(coro)
    first, second = await asyncio.gather(task, impl(manager))
    assert first == second == ["add", "echo"]
    assert await asyncio.wait_for(impl(manager), 5) == ["add", "echo"]
    with pytest.raises(RuntimeError, match="cannot reuse"):
        coro.send(None)
    unstarted = impl(manager)
    unstarted.close()
    failing = impl(MCPManager(mcp=None))
    with pytest.raises(AttributeError):
        await failing
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'self'"):
        impl()


class ReadOnlyRecord(Mapping):
    """A mapping that is not a dict, as a caller may keep its tool records."""

    def __init__(self, data):
        self._data = dict(data)

    def __getitem__(self, key):
        return self._data[key]

    def __iter__(self):
        return iter(self._data)

    def __len__(self):
        return len(self._data)


@pytest.mark.parametrize("wrap", [ReadOnlyRecord, MappingProxyType], ids=["mapping", "proxy"])
async def test_records_may_be_any_mapping(manager, wrap):
    tool = await manager.get_tool("add")
    rebuilt = await manager.restore_tool(wrap(tool.model_dump()))
    assert type(rebuilt) is FunctionTool and rebuilt.name == "add"
    info = (await manager.inspect_tools())[0]
    assert await manager.restore_toolinfo(wrap(dataclasses.asdict(info))) == info


@pytest.mark.parametrize("bad", [[("name", "x")], 5, None, "name"])
async def test_toolinfo_from_a_non_mapping_fails_as_the_call_syntax_does(manager, bad):
    with pytest.raises(TypeError) as expected:
        ToolInfo(**bad)
    with pytest.raises(TypeError) as raised:
        await manager.restore_toolinfo(bad)
    assert str(raised.value) == str(expected.value)
    assert "argument after ** must be a mapping" in str(raised.value)


async def test_record_keys_must_be_strings(manager):
    with pytest.raises(TypeError, match="keywords must be strings"):
        await manager.restore_toolinfo({1: "x"})
