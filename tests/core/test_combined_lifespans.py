"""The hosting applications run their two MCP applications' lifespans as nested
`async with` blocks: the manager's outside, the task's inside."""

import pytest

from velmorix.core.composition.fastapi_mcp_composition import MCPCompositionServer
from velmorix.core.tools.mcp_tool.fastapi_mcp_toolmanage import MCPToolManageServer


class Labelled(Exception):
    pass


class StandIn:
    """Takes the place of a mounted MCP application; its lifespan records each step."""

    def __init__(self, name, events, enter_error=None, exit_error=None, suppress=False):
        self.name, self.events = name, events
        self.enter_error, self.exit_error, self.suppress = enter_error, exit_error, suppress

    def lifespan(self, app):
        return _Lifespan(self, app)


class _Lifespan:
    def __init__(self, owner, app):
        self.owner, self.app = owner, app

    async def __aenter__(self):
        self.owner.events.append((self.owner.name, "enter", self.app))
        if self.owner.enter_error:
            raise Labelled(self.owner.enter_error)

    async def __aexit__(self, typ, exc, tb):
        self.owner.events.append((self.owner.name, "exit", exc.args[0] if exc else None))
        if self.owner.exit_error:
            raise Labelled(self.owner.exit_error)
        return self.owner.suppress


# id, manager options, task options, exception raised while serving,
# the exits seen (after both enters, unless an enter fails), what comes out, its context
CASES = [
    ("clean", {}, {}, None,
     [("task", None), ("manager", None)], None, None),
    ("serving fails", {}, {}, "X",
     [("task", "X"), ("manager", "X")], "X", None),
    ("task exit suppresses", {}, {"suppress": True}, "X",
     [("task", "X"), ("manager", None)], None, None),
    ("manager exit suppresses", {"suppress": True}, {}, "X",
     [("task", "X"), ("manager", "X")], None, None),
    ("task exit fails", {}, {"exit_error": "Y"}, None,
     [("task", None), ("manager", "Y")], "Y", None),
    ("task exit fails on error", {}, {"exit_error": "Y"}, "X",
     [("task", "X"), ("manager", "Y")], "Y", "X"),
    ("manager exit fails", {"exit_error": "Y"}, {}, None,
     [("task", None), ("manager", None)], "Y", None),
    ("task enter fails", {}, {"enter_error": "E"}, None,
     [("manager", "E")], "E", None),
    ("manager enter fails", {"enter_error": "E"}, {}, None,
     [], "E", None),
]


@pytest.mark.parametrize("cls", [MCPCompositionServer, MCPToolManageServer])
@pytest.mark.parametrize(
    "manager_opts, task_opts, serving_error, exits, outcome, context",
    [c[1:] for c in CASES],
    ids=[c[0] for c in CASES],
)
async def test_lifespans_nest(
    cls, manager_opts, task_opts, serving_error, exits, outcome, context
):
    app = cls()
    events = []
    app.manager_app = StandIn("manager", events, **manager_opts)
    app.task_app = StandIn("task", events, **task_opts)

    async def run():
        # the lifespan FastAPI was given, as a web server runs it
        async with app.router.lifespan_context(app) as state:
            assert state is None
            events.append("serving")
            if serving_error:
                raise Labelled(serving_error)

    if outcome:
        with pytest.raises(Labelled) as e:
            await run()
        assert e.value.args[0] == outcome
        assert (e.value.__context__.args[0] if e.value.__context__ else None) == context
    else:
        await run()

    enters = [("manager", "enter", app)]
    if not manager_opts.get("enter_error"):
        enters.append(("task", "enter", app))
    if not (manager_opts.get("enter_error") or task_opts.get("enter_error")):
        enters.append("serving")
    assert events == enters + [(name, "exit", seen) for name, seen in exits]


@pytest.mark.parametrize("cls", [MCPCompositionServer, MCPToolManageServer])
async def test_task_enter_failure_swallowed_by_manager_does_not_start(cls):
    app = cls()
    events = []
    app.manager_app = StandIn("manager", events, suppress=True)
    app.task_app = StandIn("task", events, enter_error="E")
    with pytest.raises(RuntimeError, match="didn't yield"):
        async with app.router.lifespan_context(app):
            events.append("serving")
    assert "serving" not in events
