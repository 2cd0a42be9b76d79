"""A runtime-made `async def` checks its arguments when it is called, as Python's does: a
wrong call raises TypeError at once, with Python's message, and makes no coroutine (so no
"coroutine ... was never awaited" warning follows). fastmcp, inspect and pydantic call
such functions and rely on that. The functions also look like Python coroutine functions
to inspect, however they are reached (bound to an instance, through a class, wrapped in
staticmethod or classmethod)."""

import asyncio
import gc
import importlib
import inspect
import sys
import types
import warnings
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))
from sweep_child import module_callables  # noqa: E402
from test_argument_sweep import MODULES  # noqa: E402

from velmorix.core.openapi.openapi2mcp import fetch_openapi_json, get_mcp  # noqa: E402
from velmorix.core.tools.mcp_tool.fastapi_mcp_toolmanage import MCPToolManageServer  # noqa: E402
from velmorix.core.tools.mcp_tool.mcp_tool_manager import MCPManager  # noqa: E402


def python_twin(f):
    """An `async def` with f's parameters, names and defaults (as None), written in Python:
    what Python raises when it is called wrongly is what f must raise."""
    sig = inspect.signature(f)
    params = [
        p.replace(annotation=p.empty, default=p.empty if p.default is p.empty else None)
        for p in sig.parameters.values()
    ]
    text = str(sig.replace(parameters=params, return_annotation=sig.empty))
    namespace = {}
    exec(f"async def {f.__name__}{text}: pass", namespace)
    twin = namespace[f.__name__]
    twin.__code__ = twin.__code__.replace(co_qualname=f.__qualname__)
    twin.__qualname__ = f.__qualname__
    return twin


def type_error_of(call):
    try:
        made = call()
    except TypeError as e:
        return str(e)
    made.close()
    return None


def check(f, args, kwargs, call=None):
    expected = type_error_of(lambda: python_twin(f)(*args, **kwargs))
    assert expected, "the row must be a wrong call in Python too"
    call = call or (lambda: f(*args, **kwargs))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            made = call()
        except TypeError as e:
            message = str(e)
        else:
            made.close()
            pytest.fail(f"{f.__qualname__} made {made!r} instead of raising TypeError")
        gc.collect()
    assert message == expected
    assert not [w for w in caught if issubclass(w.category, RuntimeWarning)]


def change_tool_description():
    """The tool that MCPToolManageServer makes (a runtime-made function made at run time)."""
    app = MCPToolManageServer()
    tool = asyncio.run(app.manager_mcp._tool_manager.get_tool("change_tool_description"))
    return tool.fn


WRONG_CALLS = [
    # (function, args, kwargs)
    ("too-many-positional", fetch_openapi_json, ("u", "v"), {}),
    ("unknown-keyword", fetch_openapi_json, ("u",), {"timeout": 3}),
    ("missing-required", fetch_openapi_json, (), {}),
    ("keyword-and-positional", fetch_openapi_json, ("u",), {"url": "v"}),
    ("missing-with-default-given", get_mcp, (), {"openapi_spec": {}}),
    ("too-many-with-defaults", get_mcp, ("u", None, None), {}),
    ("method-through-class-no-self", MCPManager.get_tool, (), {}),
    ("method-through-class-missing", MCPManager.get_tool, (object(),), {}),
    ("method-two-missing", MCPManager.change_tool, (), {}),
    ("method-unknown-keyword", MCPManager.change_tool, (object(), "t"), {"new_title": "x"}),
    ("nested-tool", "change_tool_description", ("add",), {}),
    ("nested-tool-unknown-keyword", "change_tool_description", ("add", "d"), {"extra": 1}),
]


@pytest.mark.parametrize(
    "f, args, kwargs", [row[1:] for row in WRONG_CALLS], ids=[row[0] for row in WRONG_CALLS]
)
def test_wrong_call_raises_at_call_time(f, args, kwargs):
    if f == "change_tool_description":
        f = change_tool_description()
    check(f, args, kwargs)


class Holder:
    pass


# The same function reached as Python code reaches methods: each way must check the call.
REACHED = [
    ("bound-to-instance", lambda f: types.MethodType(f, Holder()), lambda g: g()),
    ("bound-extra-positional", lambda f: types.MethodType(f, Holder()), lambda g: g("a", "b")),
    ("bound-unknown-keyword", lambda f: types.MethodType(f, Holder()), lambda g: g(nope=1)),
    ("classmethod", lambda f: classmethod(f).__get__(None, Holder), lambda g: g()),
    ("staticmethod", lambda f: staticmethod(f).__get__(None, Holder), lambda g: g()),
    ("via-class-attribute", lambda f: type("C", (), {"m": f})().m, lambda g: g(1, 2)),
    ("functools-partial", lambda f: __import__("functools").partial(f, 1, 2), lambda g: g(3)),
]


@pytest.mark.parametrize(
    "reach, call", [row[1:] for row in REACHED], ids=[row[0] for row in REACHED]
)
def test_wrong_call_through_method_binding(reach, call):
    f = MCPManager.get_tool
    twin = python_twin(f)
    expected = type_error_of(lambda: call(reach(twin)))
    assert expected
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(TypeError) as raised:
            call(reach(f))
        assert str(raised.value) == expected
        raised = None
        gc.collect()
    assert not [w for w in caught if issubclass(w.category, RuntimeWarning)]


def runtime_coroutine_functions():
    found = []
    for name in MODULES:
        for qualname, f, _owner in module_callables(importlib.import_module(name)):
            if f.__code__.co_flags & inspect.CO_COROUTINE:
                found.append(pytest.param(f, id=qualname))
    return found


@pytest.mark.parametrize("f", runtime_coroutine_functions())
def test_every_coroutine_function_checks_at_call_time(f):
    params = inspect.signature(f).parameters.values()
    kinds = {p.kind for p in params}
    positional = [
        p for p in params if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)
    ]
    if inspect.Parameter.VAR_POSITIONAL not in kinds:
        check(f, (None,) * (len(positional) + 1), {})
    if inspect.Parameter.VAR_KEYWORD not in kinds:
        check(f, (), {"__not_a_parameter__": 1})
    if any(p.default is p.empty and p.kind != p.VAR_POSITIONAL and p.kind != p.VAR_KEYWORD
           for p in params):
        check(f, (), {})


@pytest.mark.parametrize("f", runtime_coroutine_functions())
def test_looks_like_a_python_coroutine_function(f):
    twin = python_twin(f)
    assert inspect.iscoroutinefunction(f)
    assert asyncio.iscoroutinefunction(f)
    assert not inspect.isasyncgenfunction(f)
    assert inspect.isfunction(f)
    bound = types.MethodType(f, Holder())
    assert inspect.iscoroutinefunction(bound)
    assert inspect.iscoroutinefunction(staticmethod(f).__get__(None, Holder))
    assert inspect.iscoroutinefunction(classmethod(f).__get__(None, Holder))
    assert [p.name for p in inspect.signature(bound).parameters.values()] == [
        p.name for p in inspect.signature(types.MethodType(twin, Holder())).parameters.values()
    ]


async def test_right_call_makes_a_coroutine_that_runs():
    # The check at call time binds what the body then gets: defaults, keywords, order.
    with pytest.raises(TypeError) as raised:
        get_mcp(base_url="u", openapi_spec=None, extra=1)
    assert "extra" in str(raised.value)
    made = MCPManager.get_tool(Holder(), tool_name="x")
    assert inspect.iscoroutine(made) and type(made) is types.CoroutineType
    with pytest.raises(AttributeError):
        await made  # Holder has no `mcp`: the body ran with self bound


def test_call_after_closure_cell_changed_runs_what_the_cell_holds():
    # A changed cell is called with the arguments as given, as any Python closure would be.
    f = change_tool_description()
    f.__closure__[0].cell_contents = lambda *a, **k: asyncio.sleep(0, result=(a, k))
    assert asyncio.run(f(1, x=2)) == ((1,), {"x": 2})
