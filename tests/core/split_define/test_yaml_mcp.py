import inspect
import os
from typing import Annotated

import pytest
import yaml
from fastmcp import Client, FastMCP
from pydantic import BaseModel, Field, ValidationError, field_validator

from velmorix import YAMLMCP


def test_is_a_fastmcp_subclass_with_documented_methods():
    assert issubclass(YAMLMCP, FastMCP)
    assert YAMLMCP.__doc__
    assert list(inspect.signature(YAMLMCP.__init__).parameters) == ["self", "yaml_path", "args", "kwargs"]
    assert inspect.signature(YAMLMCP.__init__).parameters["yaml_path"].default == "descriptions.yaml"
    assert [k for k in vars(YAMLMCP) if callable(vars(YAMLMCP)[k])] == [
        "__init__", "get_field_description", "model_field_description"
    ]


async def test_weather_desk_end_to_end(weather_yaml):
    mcp = YAMLMCP(yaml_path=weather_yaml)
    assert (mcp.name, mcp.instructions) == ("weather-desk", "Answer questions about the weather")

    @mcp.tool
    def get_weather(city: str, days: int = 3) -> str:
        return f"{city}:{days}"

    @mcp.tool
    def other(x: int) -> int:
        """Other tool."""
        return x

    @mcp.resource()
    def app_settings() -> str:
        return "dark"

    @mcp.prompt
    def summarise(text: str) -> str:
        return f"Summarise: {text}"

    @mcp.model
    class Forecast(BaseModel):
        temperature: float
        summary: str = Field("sunny", description="Short summary")

    async with Client(mcp) as client:
        tools = {t.name: t for t in await client.list_tools()}
        assert tools["get_weather"].description == "Forecast for one city"
        props = tools["get_weather"].inputSchema["properties"]
        assert props["city"]["description"] == "Name of the city"
        assert props["days"]["description"] == "Number of days to cover"
        assert tools["other"].description == "Other tool."
        assert (await client.call_tool("get_weather", {"city": "Rome"})).data == "Rome:3"
        resources = await client.list_resources()
        assert [(str(r.uri), r.description) for r in resources] == [("settings://app", "Application settings")]
        assert (await client.read_resource("settings://app"))[0].text == "dark"
        prompts = await client.list_prompts()
        assert [(p.name, p.description) for p in prompts] == [("summarise", "Summarise a text")]

    fields = Forecast.model_fields
    assert fields["temperature"].description == "Degrees Celsius"
    assert fields["summary"].description == "Short summary"
    assert Forecast(temperature=1).summary == "sunny"


@pytest.mark.parametrize(
    "text, name, instructions",
    [
        ("", "YAMLMCP Server", ""),
        ("# only a comment\n", "YAMLMCP Server", ""),
        ("server:\n  name: only-name\n", "only-name", ""),
    ],
)
def test_server_section_defaults(write_yaml, text, name, instructions):
    mcp = YAMLMCP(write_yaml(text))
    assert (mcp.name, mcp.instructions) == (name, instructions)


@pytest.mark.parametrize(
    "text, refused",
    [
        ("server:\n  name: 3\n", "The server name in {} must be text, not int"),
        ("server:\n  name: [a, b]\n", "The server name in {} must be text, not list"),
        ("server:\n  instructions: {a: 1}\n", "The server instructions in {} must be text, not dict"),
        ("server:\n  instructions: yes\n", "The server instructions in {} must be text, not bool"),
    ],
)
def test_a_server_name_or_instructions_that_is_not_text_is_refused(write_yaml, text, refused):
    path = write_yaml(text)
    with pytest.raises(ValueError) as err:
        YAMLMCP(path)
    assert str(err.value) == refused.format(path)


def test_null_name_and_instructions_are_passed_on(write_yaml):
    mcp = YAMLMCP(write_yaml("server:\n  name:\n  instructions:\n"))
    assert mcp.instructions is None and mcp.name


def test_present_empty_name_is_passed_on(write_yaml, monkeypatch):
    seen = {}
    original = FastMCP.__init__

    def spy(self, *args, **kwargs):
        seen.update(kwargs)
        original(self, *args, **kwargs)

    monkeypatch.setattr(FastMCP, "__init__", spy)
    YAMLMCP(write_yaml("server:\n  name: ''\n  instructions: hi\n"), version="1.2")
    assert seen == {"name": "", "instructions": "hi", "version": "1.2"}


# A description file left open is reported only when it is collected: an unclosed file
# must fail the test that left it, not pass unnoticed.
closes_its_files = pytest.mark.filterwarnings(
    "error::ResourceWarning", "error::pytest.PytestUnraisableExceptionWarning"
)


@closes_its_files
def test_failures_before_the_server_is_built(write_yaml, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(FileNotFoundError) as err:
        YAMLMCP()
    assert str(err.value) == "YAML 配置文件未找到: descriptions.yaml"
    with pytest.raises(AttributeError):
        YAMLMCP(write_yaml("server:\n"))
    with pytest.raises(AttributeError):
        YAMLMCP(write_yaml("- a\n- b\n"))
    path = write_yaml("server:\n  name: x\n")

    class Written(FastMCP):
        def __init__(self, yaml_path="descriptions.yaml", *args, **kwargs):
            super().__init__(*args, name="x", instructions="", **kwargs)

    for key in ("name", "instructions"):
        with pytest.raises(TypeError) as expected:
            Written(path, **{key: "y"})
        with pytest.raises(TypeError) as err:
            YAMLMCP(path, **{key: "y"})
        assert str(err.value) == str(expected.value)


@closes_its_files
@pytest.mark.parametrize(
    "content, error",
    [
        (b"a: [\n", yaml.parser.ParserError),
        (b"a: b: c\n", yaml.scanner.ScannerError),
        (b"a: \x07\n", yaml.reader.ReaderError),
        (b"name: \xff\n", UnicodeDecodeError),
    ],
)
def test_a_description_file_that_cannot_be_read_fails_and_is_closed(tmp_path, content, error):
    path = tmp_path / "descriptions.yaml"
    path.write_bytes(content)
    with pytest.raises(error):
        YAMLMCP(str(path))


def test_relative_path_is_resolved_against_the_working_directory(write_yaml, tmp_path, monkeypatch):
    write_yaml("server:\n  name: here\n")
    monkeypatch.chdir(tmp_path)
    assert YAMLMCP().name == "here"
    assert YAMLMCP("descriptions.yaml").name == "here"


async def test_prompt_entries_are_required(write_yaml):
    mcp = YAMLMCP(write_yaml(""))
    with pytest.raises(KeyError):
        @mcp.prompt
        def summarise(text: str) -> str:
            return text


def test_model_rebuilding(write_yaml):
    mcp = YAMLMCP(write_yaml(
        "responses:\n"
        "  Report:\n"
        "    title: From file\n"
        "    body: ''\n"
        "    size: null\n"
    ))

    class Base(BaseModel):
        inherited: int = 0

    class Report(BaseModel):
        """Own docstring."""

        title: str = Field(description="own title")
        body: str = Field("text", description="own body", alias="b")
        size: int = 3
        tags: list[str] = Field(default_factory=list)

        @field_validator("title")
        @classmethod
        def upper(cls, v):
            return v.upper()

        def method(self):
            return 1

    New = mcp.model(Report)
    assert New.__name__ == "Report" and New is not Report
    assert New.__bases__ == (BaseModel,) and not issubclass(New, Report)
    assert list(New.model_fields) == ["title", "body", "size", "tags"]
    f = New.model_fields
    assert (f["title"].description, f["body"].description, f["size"].description) == (
        "From file", "own body", None)
    assert f["title"].is_required() and not f["size"].is_required()
    assert f["body"].alias is None and f["body"].default == "text"
    assert New.__doc__ != "Own docstring." and not hasattr(New, "method")
    assert New(title="x").title == "x"  # the validator is gone
    # a default factory stays a factory: each instance gets its own list
    a, b = New(title="a"), New(title="b")
    a.tags.append("t")
    assert b.tags == [] and f["tags"].default_factory is list
    with pytest.raises(ValidationError):
        New()
    assert mcp.model(type("Empty", (BaseModel,), {})).model_fields == {}

    class Child(Base):
        own: int = 1

    with pytest.raises(KeyError, match="inherited"):
        mcp.model(Child)


def test_get_field_description(write_yaml):
    mcp = YAMLMCP(write_yaml("responses:\n  M:\n    a: text\n    n: null\n"))
    assert mcp.get_field_description("M", "a") == "text"
    assert mcp.get_field_description("M", "n") is None
    assert mcp.get_field_description("M", "zz") == ""
    assert mcp.get_field_description("Other", "a") == ""
    broken = YAMLMCP(write_yaml("responses: [1]\n", "broken.yaml"))
    with pytest.raises(AttributeError):
        broken.get_field_description("M", "a")


async def test_a_model_keeps_the_constraints_of_its_own_fields(write_yaml):
    mcp = YAMLMCP(write_yaml("responses:\n  Out:\n    n: a bounded number\n    t: from file\n"))

    @mcp.model
    class Out(BaseModel):
        n: int = Field(ge=0, le=10)
        s: Annotated[str, Field(max_length=3)] = "a"
        t: str = Field(default="x", pattern="^[a-z]$", description="own")
        u: int = Field(0, strict=True, alias="uu")

    @mcp.tool
    def make(n: int) -> Out:
        return Out(n=n)

    assert Out(n=10, s="abc", t="q", u=3).n == 10
    for refused in [{"n": 11}, {"n": -1}, {"n": 1, "s": "abcd"}, {"n": 1, "t": "ab"},
                    {"n": 1, "u": "3"}]:
        with pytest.raises(ValidationError):
            Out(**refused)
    assert Out.model_fields["u"].alias is None  # what else the assignment set is not kept
    async with Client(mcp) as client:
        (tool,) = await client.list_tools()
        properties = tool.outputSchema["properties"]
        assert properties["n"] == {"description": "a bounded number", "maximum": 10,
                                   "minimum": 0, "type": "integer"}
        assert (properties["t"]["description"], properties["t"]["pattern"]) == (
            "from file", "^[a-z]$")
        assert properties["s"]["maxLength"] == 3
        assert (await client.call_tool("make", {"n": 4})).structured_content["n"] == 4


def described(mcp, kind):
    """Applies the server's decorator of `kind` to a function (or class) named f (Out)."""

    def f(n: int = 1) -> int:
        return n

    if kind == "tool":
        return mcp.tool(f)
    if kind == "resource":
        return mcp.resource()(f)
    if kind == "prompt":
        return mcp.prompt(f)
    return mcp.model(type("Out", (BaseModel,), {"__annotations__": {"n": int}, "n": 0}))


@pytest.mark.parametrize(
    "text, kind, message",
    [
        ("responses:\n  Out:\n    n: [a, b]\n", "model",
         "Model 'Out': the description of field 'n' in {} must be text, not list"),
        ("responses:\n  Out:\n    n: {a: 1}\n", "model",
         "Model 'Out': the description of field 'n' in {} must be text, not dict"),
        ("responses:\n  Out:\n    n: 5\n", "model",
         "Model 'Out': the description of field 'n' in {} must be text, not int"),
        ("resources:\n  f:\n    uri: [a, b]\n", "resource",
         "Resource 'f': the uri in {} must be text, not list"),
        ("tools:\n  f:\n    parameters:\n      n: [a, b]\n", "tool",
         "Tool 'f': the description of parameter 'n' in {} must be text, not list"),
    ],
)
def test_a_description_that_is_not_text_is_refused_naming_the_file(write_yaml, text, kind,
                                                                   message):
    # A list there can be made enormous by a few bytes of YAML aliases; it is refused
    # before anything writes it out.
    path = write_yaml(text, "service.yaml")
    mcp = YAMLMCP(path)
    with pytest.raises(ValueError) as refused:
        described(mcp, kind)
    assert str(refused.value) == message.format(path)


@pytest.mark.parametrize(
    "text, kind, what, found",
    [
        ("- a\n- b\n", None, "The document", "a list"),
        ("just text\n", None, "The document", "text"),
        ("server: [a]\n", None, "'server'", "a list"),
        ("server:\n", None, "'server'", "null"),
        ("tools: [f]\n", "tool", "'tools'", "a list"),
        ("tools:\n  f: just text\n", "tool", "The entry of tool 'f'", "text"),
        ("tools:\n  f:\n    parameters: [n]\n", "tool", "'parameters' of tool 'f'", "a list"),
        ("resources: [f]\n", "resource", "'resources'", "a list"),
        ("resources:\n  f: 3\n", "resource", "The entry of resource 'f'", "a number"),
        ("prompts: [f]\n", "prompt", "'prompts'", "a list"),
        ("prompts:\n  f: [d]\n", "prompt", "The entry of prompt 'f'", "a list"),
        ("responses: [1]\n", "model", "'responses'", "a list"),
        ("responses:\n  Out: yes\n", "model", "The entry of model 'Out' under 'responses'",
         "a boolean"),
    ],
)
def test_a_value_where_a_mapping_belongs_is_named(write_yaml, text, kind, what, found):
    path = write_yaml(text, "service.yaml")
    with pytest.raises(AttributeError) as failed:
        described(YAMLMCP(path), kind)
    assert str(failed.value) == f"{what} in {path} must be a mapping, not {found}"
