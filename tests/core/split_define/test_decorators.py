import inspect
import logging
from typing import Annotated, Any, Callable

import pytest
import yaml
from fastmcp import Client, FastMCP
from fastmcp.exceptions import ToolError
from pydantic import AfterValidator, Field, ValidationError

from velmorix.core.split_define import decorators
from velmorix.core.split_define.decorators import (
    create_prompt_decorator,
    create_resource_decorator,
    create_tool_decorator,
)


async def listed_tools(server):
    async with Client(server) as client:
        return {t.name: t for t in await client.list_tools()}


def test_factories_are_documented_functions():
    for fn in (create_tool_decorator, create_resource_decorator, create_prompt_decorator):
        assert inspect.isfunction(fn) and fn.__doc__
        assert list(inspect.signature(fn).parameters)[0] == "mcp"
    assert "return" not in create_resource_decorator.__annotations__
    tool = create_tool_decorator(FastMCP("s"), {})
    assert tool.__qualname__ == "create_tool_decorator.<locals>.tool"
    resource = create_resource_decorator(FastMCP("s"), {})
    assert resource(None).__qualname__ == "create_resource_decorator.<locals>.resource.<locals>.decorator"


def test_decorated_function_type_variable():
    F = decorators.F
    assert F.__name__ == "F" and F.__module__ == "velmorix.core.split_define.decorators"
    assert F.__bound__ == Callable[..., Any]
    assert create_tool_decorator.__annotations__["return"] == Callable[[F], F]


@pytest.mark.parametrize(
    "entry, expected",
    [
        ("Name of the city", "Name of the city"),
        ({"description": "The city"}, "The city"),
        ({}, ""),
        (3, "3"),
        (True, "True"),
        (None, "None"),
    ],
)
async def test_parameter_descriptions(entry, expected):
    server = FastMCP("s")
    tool = create_tool_decorator(server, {"lookup": {"parameters": {"city": entry}}})

    @tool
    def lookup(city: str, country: str = "IT") -> str:
        """Own docstring."""
        return city + country

    schema = (await listed_tools(server))["lookup"].inputSchema
    assert schema["properties"]["city"]["description"] == expected
    assert schema["properties"]["country"]["description"] == ""
    assert schema["required"] == ["city"]
    assert lookup("Rome") == "RomeIT"


async def test_listed_tool_texts_defaults_and_required_parameters():
    server = FastMCP("s")
    configs = {"f": {"description": "From the file", "parameters": {"a": "first"}}}
    tool = create_tool_decorator(server, configs)

    def f(a: int, b: int = 1, c: Annotated[int, "meta"] = 2, *, k: int = 5, untyped=0) -> int:
        scratch = a + b + c + k
        return scratch

    wrapper = tool(f)
    assert wrapper is not f and wrapper.__wrapped__ is f
    assert wrapper.__name__ == "f" and wrapper.__doc__ == f.__doc__ == "From the file"
    assert list(wrapper.__annotations__) == ["a", "b", "c", "k", "return"]
    assert f.__annotations__["a"] is int  # the function's own annotations stay
    assert wrapper(1, c=10) == 17
    listed = (await listed_tools(server))["f"]
    assert listed.description == "From the file"
    props = listed.inputSchema["properties"]
    assert (props["b"]["default"], props["c"]["default"]) == (1, 2)
    assert listed.inputSchema["required"] == ["a"]
    async with Client(server) as client:
        assert (await client.call_tool("f", {"a": 1})).data == 9
        with pytest.raises(ToolError, match=r"^1 validation error for call\[f\]\na\n  Missing required argument"):
            await client.call_tool("f", {"b": 1})


async def test_empty_entry_keeps_docstring_and_unlisted_tool_warns(caplog):
    server = FastMCP("s")
    tool = create_tool_decorator(server, {"listed": {}, "nulled": None})

    @tool
    def listed(x: int) -> int:
        """Listed doc."""
        return x

    def unlisted() -> None:
        """Unlisted doc."""

    def nulled() -> None:
        pass

    with caplog.at_level(logging.WARNING):
        result = tool(unlisted)
        result_nulled = tool(nulled)
    assert [(r.name, r.getMessage()) for r in caplog.records] == [
        ("root", "Tool 'unlisted' 未在 descriptions.yaml 的 tools 中找到配置"),
        ("root", "Tool 'nulled' 未在 descriptions.yaml 的 tools 中找到配置"),
    ]
    # unlisted functions are registered unchanged: the library's result comes back
    assert result.name == "unlisted" and result.description == "Unlisted doc."
    assert result_nulled.name == "nulled"
    tools = await listed_tools(server)
    assert tools["listed"].description == "Listed doc."
    assert tools["listed"].inputSchema["properties"]["x"]["description"] == ""


def even(n):
    if n % 2:
        raise ValueError("odd")
    return n


@pytest.mark.parametrize(
    "annotation, good, bad, schema",
    [
        (Annotated[int, Field(ge=0, le=10)], 10, 99, {"minimum": 0, "maximum": 10}),
        (Annotated[str, Field(max_length=3)], "abc", "abcd", {"maxLength": 3}),
        (Annotated[list[int], Field(min_length=1)], [1], [], {"minItems": 1}),
        (Annotated[int, AfterValidator(even)], 4, 3, {}),
    ],
)
async def test_a_described_parameter_keeps_its_own_constraints(annotation, good, bad, schema):
    server = FastMCP("s")
    tool = create_tool_decorator(server, {"pick": {"parameters": {"n": "How many"}}})

    def pick(n: annotation) -> str:
        return repr(n)

    tool(pick)
    listed = (await listed_tools(server))["pick"].inputSchema["properties"]["n"]
    assert listed["description"] == "How many"
    assert {k: listed.get(k) for k in schema} == schema
    async with Client(server) as client:
        assert (await client.call_tool("pick", {"n": good})).data == repr(good)
        with pytest.raises(ToolError, match=r"validation error for call\[pick\]"):
            await client.call_tool("pick", {"n": bad})


def alias_bomb(levels, width=8):
    """A YAML document whose parameter entry is `width ** levels` strings once expanded."""
    lines = ["a0: &a0 [" + ", ".join(["lol"] * width) + "]"]
    for i in range(1, levels):
        lines.append(f"a{i}: &a{i} [" + ", ".join([f"*a{i - 1}"] * width) + "]")
    lines.append(f"tools: {{f: {{parameters: {{x: *a{levels - 1}}}}}}}")
    return "\n".join(lines) + "\n"


@pytest.mark.parametrize(
    "entry, kind",
    [
        ("bomb", "list"),
        ({"description": ["a", "b"]}, "list"),
        ({"description": {"text": "a"}}, "dict"),
        ({1, 2}, "set"),
        (("a", "b"), "tuple"),
    ],
)
def test_a_parameter_description_that_is_not_a_single_value_is_refused(entry, kind):
    if entry == "bomb":
        entry = yaml.safe_load(alias_bomb(7))["tools"]["f"]["parameters"]["x"]
    server = FastMCP("s")
    tool = create_tool_decorator(server, {"f": {"parameters": {"x": entry}}})

    def f(x: int) -> int:
        return x

    with pytest.raises(ValueError) as refused:
        tool(f)
    assert str(refused.value) == (
        f"Tool 'f': the description of parameter 'x' in the YAML description must be text, "
        f"not {kind}"
    )


@pytest.mark.parametrize("entry", ["plain text", ""])
def test_tool_entry_that_is_not_a_mapping_fails(entry):
    server = FastMCP("s")
    tool = create_tool_decorator(server, {"f": entry})

    def f(x: int) -> int:
        return x

    with pytest.raises(AttributeError):
        tool(f)


async def test_coroutine_tool_gets_an_ordinary_wrapper():
    server = FastMCP("s")
    tool = create_tool_decorator(server, {"slow": {"description": "Slow"}})

    async def slow(x: int) -> int:
        return x * 2

    wrapper = tool(slow)
    assert not inspect.iscoroutinefunction(wrapper)
    coro = wrapper(2)
    assert inspect.iscoroutine(coro)
    assert await coro == 4


async def test_resources():
    server = FastMCP("s")
    configs = {"settings": {"uri": "settings://file", "description": "From file"}}
    resource = create_resource_decorator(server, configs)

    @resource()
    def settings() -> str:
        return "file"

    @resource("settings://arg")
    def other() -> str:
        """Own doc."""
        return "arg"

    configs["late"] = {"uri": "settings://late"}

    @resource("")
    def late() -> str:
        return "late"

    async with Client(server) as client:
        listed = {str(r.uri): r.description for r in await client.list_resources()}
    assert listed == {"settings://file": "From file", "settings://arg": "Own doc.", "settings://late": None}

    with pytest.raises(ValueError) as err:
        @resource()
        def nowhere() -> str:
            return ""
    assert str(err.value) == "Resource 'nowhere' 必须在 YAML 中配置 uri 或在装饰器中传入 uri"


async def test_prompts_and_restoring_the_decorator():
    server = FastMCP("s")
    configs = {"summarise": {"description": "Summarise a text"}, "greet": {}, "refused": {}}
    prompt = create_prompt_decorator(server, configs)
    server.prompt = prompt

    @server.prompt
    def summarise(text: str) -> str:
        return text

    @server.prompt(name="hello", tags={"x"})
    def greet(name: str) -> str:
        """Say hello."""
        return name

    assert server.prompt is prompt
    with pytest.raises(KeyError) as err:
        @server.prompt
        def unknown() -> str:
            return ""
    assert err.value.args[0] == "Prompt 'unknown' 未在 descriptions.yaml 的 prompts 中找到配置"
    assert server.prompt is prompt

    # a registration the library refuses still restores the decorator
    def refused(text: str) -> str:
        return text

    with pytest.raises(ValidationError, match="^1 validation error for FunctionPrompt\nname\n"):
        server.prompt(name=123)(refused)
    assert server.prompt is prompt

    async with Client(server) as client:
        prompts = {p.name: p.description for p in await client.list_prompts()}
    assert prompts == {"summarise": "Summarise a text", "hello": "Say hello."}
