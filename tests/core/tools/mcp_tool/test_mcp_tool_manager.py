import asyncio
import dataclasses
import gc
import weakref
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
        ({"fn": None}, FunctionTool),
        ({"parent_tool": None}, TransformedTool),
        ({"fn": None, "parent_tool": None}, TransformedTool),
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


@pytest.fixture
def proxy_server(server):
    return FastMCP.as_proxy(server)


@pytest.mark.parametrize("record", [{}, {"FN": None}, {"name": "x", "parameters": {}}])
async def test_a_record_with_nothing_to_run_is_refused(manager, monkeypatch, record):
    module = inspect.getmodule(MCPManager)
    monkeypatch.setattr(module, "Tool", lambda **kw: pytest.fail("a bare Tool was built"))
    with pytest.raises(ValueError, match="neither 'fn' nor 'parent_tool'"):
        await manager.restore_tool(record)


async def test_a_proxy_tool_is_not_rebuilt_into_one_that_cannot_run(proxy_server):
    manager = MCPManager(mcp=proxy_server)
    dumped = await manager.get_tool_json(await manager.get_tool("add"))
    with pytest.raises(ValueError) as refused:
        await manager.restore_tool(dumped)
    assert str(refused.value).startswith(
        "Cannot rebuild tool 'add': its record has neither 'fn' nor 'parent_tool'"
    )
    assert await manager.get_tools_names() == ["add", "echo"]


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
    # a second change carries what the first one set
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


def depth(tool):
    n = 0
    while isinstance(tool, TransformedTool):
        tool, n = tool.parent_tool, n + 1
    return n


@pytest.mark.parametrize("kind", ["local", "proxy"])
async def test_many_changes_keep_the_tool_callable_and_do_not_pile_up(server, kind):
    served = server if kind == "local" else FastMCP.as_proxy(server)
    manager = MCPManager(mcp=served)
    await manager.change_tool("add", new_description="first")
    first = weakref.ref(await manager.get_tool("add"))
    for i in range(600):
        await manager.change_tool("add", new_description=f"change {i}")
    tool = await manager.get_tool("add")
    assert depth(tool) == 1
    gc.collect()
    assert first() is None, "an earlier change is still alive"
    async with Client(served) as client:
        listed = {t.name: t for t in await client.list_tools()}
        assert listed["add"].description == "change 599"
        assert (await client.call_tool("add", {"a": 20, "b": 22})).data == 42


# Each row: the changes made one after another (new_name, new_description, transforms).
CHANGE_SEQUENCES = {
    "description then rename": [
        (None, "Sum", None), ("plus", None, None),
    ],
    "rename an argument, describe it, then give it a default": [
        (None, None, {"a": ArgTransform(name="x")}),
        (None, "Sum", {"x": ArgTransform(description="The number")}),
        (None, None, {"x": ArgTransform(default=3)}),
    ],
    "a default made required again": [
        (None, None, {"b": ArgTransform(default=1)}),
        (None, None, {"b": ArgTransform(required=True)}),
    ],
    "hide after a rename and a default": [
        (None, None, {"b": ArgTransform(name="y", default=5)}),
        (None, "Add five", {"y": ArgTransform(hide=True)}),
    ],
    "hide with a value of its own, then rename the other": [
        (None, None, {"b": ArgTransform(hide=True, default=7)}),
        (None, None, {"a": ArgTransform(name="n", description="only one")}),
        ("plus_seven", None, None),
    ],
    "renames chained and a description removed": [
        (None, None, {"a": ArgTransform(name="x", description="first")}),
        (None, None, {"x": ArgTransform(name="y", description=None)}),
        (None, None, {"y": ArgTransform(name="z", type=int, examples=[1, 2])}),
    ],
}


@pytest.mark.parametrize("changes", CHANGE_SEQUENCES.values(), ids=CHANGE_SEQUENCES.keys())
async def test_a_change_carries_what_earlier_changes_set(server, changes):
    manager = MCPManager(mcp=server)
    stacked = await server.get_tool("add")
    name = "add"
    for new_name, new_description, transforms in changes:
        await manager.change_tool(name, new_name, new_description, transforms)
        kw = {"name": new_name} if new_name else {}
        if new_description is not None:
            kw["description"] = new_description
        stacked = Tool.from_tool(stacked, transform_args=transforms, **kw)
        name = new_name or name
    changed = await manager.get_tool(name)
    assert depth(changed) == 1
    assert (changed.name, changed.description) == (stacked.name, stacked.description)
    assert changed.parameters["properties"] == stacked.parameters["properties"]
    assert set(changed.parameters["required"]) == set(stacked.parameters["required"])
    arguments = {k: 2 for k in stacked.parameters["required"]}
    expected = await stacked.run(arguments)
    assert (await changed.run(arguments)).structured_content == expected.structured_content
