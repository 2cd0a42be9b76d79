"""Calls every runtime-made callable of some modules of the package with argument shapes
that a careless or hostile caller would pass, above all objects that lack, one at a time,
each attribute and item the callable reads from them. Run as a script in a child
interpreter by test_argument_sweep.py: a crash ends this process, and the last CASE line
it printed names the case.

Usage: python sweep_child.py MODULE [SKIP_QUALNAME ...]
"""

import asyncio
import gc
import inspect
import os
import signal
import sys
import types
import warnings

# A case that runs longer than this is stopped (servers, retries, slow sanitizer builds).
CASE_SECONDS = float(os.environ.get("SWEEP_CASE_SECONDS", "3"))
# Bounds on the work per callable, so that one callable with many reads cannot take over.
MAX_NAMES = 60
MAX_DISCOVERED = 20

LOG = []  # what probes were asked for, in order: ("attr", name) or ("item", key)
MISSING = set()  # the attribute names and item keys that probes lack in this case


def wanted(kind, key):
    LOG.append((kind, key))
    try:
        return (kind, key) in MISSING
    except TypeError:  # an unhashable item key
        return False


class Probe:
    """Anything a callable asks of it, it has, except what MISSING names."""

    def __getattribute__(self, name):
        if wanted("attr", name):
            raise AttributeError(f"'Probe' object has no attribute '{name}'")
        if name.startswith("__") and name.endswith("__"):
            return object.__getattribute__(self, name)
        return Probe()

    def __setattr__(self, name, value):
        pass

    def __delattr__(self, name):
        pass

    def __getitem__(self, key):
        if wanted("item", key):
            raise KeyError(key)
        return Probe()

    def __setitem__(self, key, value):
        pass

    def __call__(self, *args, **kwargs):
        return Probe()

    def __await__(self):
        return settled()

    async def __aenter__(self):
        return Probe()

    async def __aexit__(self, *exc):
        return False

    def __enter__(self):
        return Probe()

    def __exit__(self, *exc):
        return False

    def __iter__(self):
        return iter(())

    def __len__(self):
        return 0

    def __bool__(self):
        return True

    def __contains__(self, item):
        return False

    def __index__(self):
        return 0

    def __float__(self):
        return 0.0

    def __str__(self):
        return "probe"

    def __repr__(self):
        return "Probe()"

    def __fspath__(self):
        return "probe-path"


def settled():
    return Probe()
    yield  # a generator: awaiting a probe finishes at once


settled = types.coroutine(settled)


def probing_getattribute(self, name):
    if wanted("attr", name):
        raise AttributeError(f"'{type(self).__name__}' object has no attribute '{name}'")
    return super(type(self), self).__getattribute__(name)


def probing_instance(cls):
    """An instance of a subclass of `cls` made without __init__, whose attribute reads are
    logged and can be made to fail: a method's `self` as a subclass or a half-built object
    would give it."""
    sub = type(cls)(
        "Probing" + cls.__name__,
        (cls,),
        {"__getattribute__": probing_getattribute, "__module__": __name__},
    )
    return object.__new__(sub)


class Stop(BaseException):
    pass


def on_alarm(signum, frame):
    raise Stop("case took too long")


def runtime_made(f):
    if not isinstance(f, types.FunctionType) or not f.__closure__ or len(f.__closure__) != 1:
        return False
    try:
        inner = f.__closure__[0].cell_contents
    except ValueError:
        return False
    return type(inner).__name__ == "native_function" and type(inner).__module__ == "velmorix"


def module_callables(module):
    """(qualname, function, owner class or None), in the module's own order."""
    found = []
    for value in list(vars(module).values()):
        if runtime_made(value) and value.__module__ == module.__name__:
            found.append((value.__qualname__, value, None))
        if isinstance(value, type) and value.__module__ == module.__name__:
            for attr in list(vars(value).values()):
                funcs = [attr]
                if isinstance(attr, (classmethod, staticmethod)):
                    funcs = [attr.__func__]
                elif isinstance(attr, property):
                    funcs = [attr.fget, attr.fset, attr.fdel]
                for f in funcs:
                    if runtime_made(f):
                        owner = value if not isinstance(attr, staticmethod) else None
                        if isinstance(attr, classmethod):
                            owner = None  # cls is passed as a probe or a value like the rest
                        found.append((f.__qualname__, f, owner))
    return found


PLAIN_VALUES = [None, 0, -1, 1.5, True, "", "x", b"", [], {}, (), object(), {"k": None}, [None]]


def parameters(f):
    try:
        return [
            p
            for p in inspect.signature(f).parameters.values()
            if p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD)
        ]
    except (TypeError, ValueError):
        return []


def split(params, values):
    args, kwargs = [], {}
    for p, v in zip(params, values):
        if p.kind == p.KEYWORD_ONLY:
            kwargs[p.name] = v
        else:
            args.append(v)
    return args, kwargs


async def drive(result):
    if inspect.isawaitable(result):
        result = await result
    if hasattr(type(result), "__aenter__") and hasattr(type(result), "__aexit__"):
        async with result:
            pass
    return result


discovered = []  # runtime-made functions that calls returned (decorators, factories)


def outcome(f, args, kwargs):
    signal.setitimer(signal.ITIMER_REAL, CASE_SECONDS)
    try:
        result = f(*args, **kwargs)
        if inspect.isawaitable(result) or hasattr(type(result), "__aenter__"):
            result = asyncio.run(drive(result))
        if runtime_made(result) and len(discovered) < MAX_DISCOVERED:
            if all(result is not d for d in discovered):
                discovered.append(result)
        return "returned"
    except Stop:
        return "stopped"
    except BaseException as e:  # SystemExit from argparse included
        return type(e).__name__
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)


# The report goes to a descriptor of its own: `open(True)` is `open(1)`, and closing the
# file it returns closes standard output.
REPORT_FD = 200


def report(*words):
    os.write(REPORT_FD, (" ".join(map(str, words)) + "\n").encode())


def case(qualname, desc, f, args, kwargs):
    report("CASE", qualname, desc)
    LOG.clear()
    result = outcome(f, args, kwargs)
    report("OUTCOME", result)
    reads = list(dict.fromkeys(k for k in LOG if is_hashable(k)))
    LOG.clear()
    MISSING.clear()
    gc.collect()
    return reads


def is_hashable(k):
    try:
        hash(k)
    except TypeError:
        return False
    return True


def sweep(qualname, f, owner):
    params = parameters(f)
    if not params:
        report("SKIP", qualname, "takes no arguments")
        return
    selves = [("probe", Probe)]
    if owner is not None and params[0].name == "self":
        selves.append(("subclass", lambda: probing_instance(owner)))
    for self_kind, make_self in selves:
        def values():
            vs = [Probe() for _ in params]
            if owner is not None:
                vs[0] = make_self()
            return vs

        # Every attribute or item read in one run is taken away in turn; what a run without
        # it reads further (an error path) is taken away after it.
        pending = case(qualname, f"{self_kind} all-present", f, *split(params, values()))
        tried = set()
        while pending and len(tried) < MAX_NAMES:
            key = pending.pop(0)
            if key in tried:
                continue
            tried.add(key)
            MISSING.add(key)
            reads = case(qualname, f"{self_kind} lacking {key!r}", f, *split(params, values()))
            pending.extend(k for k in reads if k not in tried and k not in pending)
    for i, p in enumerate(params):
        for v in PLAIN_VALUES:
            vs = [Probe() for _ in params]
            vs[i] = v
            case(qualname, f"{p.name}={v!r}", f, *split(params, vs))


def main():
    module_name, skip = sys.argv[1], set(sys.argv[2:])
    os.dup2(1, REPORT_FD)
    warnings.simplefilter("ignore")
    signal.signal(signal.SIGALRM, on_alarm)
    import importlib

    module = importlib.import_module(module_name)
    for qualname, f, owner in module_callables(module):
        if qualname in skip:
            continue
        sys.argv = ["sweep"]
        sweep(qualname, f, owner)
    index = 0
    while index < len(discovered):
        f = discovered[index]
        index += 1
        name = f"{f.__qualname__}#{index}"
        if name not in skip:
            sweep(name, f, None)
    report("DONE")


if __name__ == "__main__":
    main()
