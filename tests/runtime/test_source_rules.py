"""Rules the C++ sources keep, checked over every file of src/, because breaking them
compiles and mostly runs, and fails only when the cycle collector or user code strikes:

- A coroutine keeps nothing across an await that the cycle collector cannot see: every
  Python reference declared before an await and still in scope after it is an rt::Local
  (or a Pending), and each await is `[x =] co_await name;` or `co_await std::move(name);`,
  so that no temporary of an awaited expression spans the suspension.
- A range-for over a Python object owns what it walks (rt::iterate, rt::items): not an
  nb::list, nb::tuple or nb::dict walked in place, not a borrowed cast, and not the last
  lookup of a chain, whose base would die before the loop reads it."""

import os
import re

import pytest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SRC = os.path.join(ROOT, "src")

SOURCES = sorted(
    os.path.relpath(os.path.join(d, f), SRC)
    for d, _, files in os.walk(SRC)
    for f in files
    if f.endswith((".cpp", ".hpp"))
)

def blanked(text):
    """The source with comments and the insides of string and character literals turned
    into spaces (line breaks kept), so that the rules read code only."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "R" and text.startswith('R"', i) and not (i and (text[i - 1].isalnum() or text[i - 1] == "_")):
            open_paren = text.index("(", i)
            delimiter = ")" + text[i + 2:open_paren] + '"'
            j = text.index(delimiter, open_paren) + len(delimiter)
            out.append('R"' + re.sub(r"[^\n]", " ", text[i + 2:j - 1]) + '"')
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (j - i - 1) + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def matching(text, i, open_char, close_char):
    """The index of the bracket closing the one at `i`."""
    depth = 0
    for j in range(i, len(text)):
        if text[j] == open_char:
            depth += 1
        elif text[j] == close_char:
            depth -= 1
            if depth == 0:
                return j
    raise ValueError("unbalanced")


def line_of(text, i):
    return text.count("\n", 0, i) + 1


def coroutine_bodies(code):
    """(name, body start, body end) of every function returning Coro that awaits or
    returns as a coroutine."""
    for m in re.finditer(r"(?m)^(?:rt::)?Coro\s+(\w+)\s*\(", code):
        close = matching(code, m.end() - 1, "(", ")")
        rest = code[close + 1:]
        stripped = rest.lstrip()
        if not stripped.startswith("{"):
            continue
        start = close + 1 + (len(rest) - len(stripped))
        end = matching(code, start, "{", "}")
        if re.search(r"\bco_(await|return)\b", code[start:end]):
            yield m.group(1), start, end


OWNING = (
    r"(?:const\s+)?(?:nb::(?:object|list|dict|tuple|str|int_|float_|bool_|bytes|iterator|callable|"
    r"set|frozenset|sequence|mapping|module_|capsule|slice|type_object|python_error|args|kwargs)"
    r"|std::exception_ptr|std::\w+<[^;{}]*nb::[^;{}]*>|auto)"
)
EXEMPT = re.compile(r"^(?:rt::)?(?:Local\b|Pending\b)")


def statement_bounds(code, i, lo, hi):
    """The statement around index i: from after the previous ; { } to the next ; (at
    the same parenthesis depth), within [lo, hi)."""
    start = i
    depth = 0
    while start > lo:
        c = code[start - 1]
        if c == ")":
            depth += 1
        elif c == "(":
            if depth == 0:
                break
            depth -= 1
        elif c in ";{}" and depth == 0:
            break
        start -= 1
    end = i
    depth = 0
    while end < hi:
        c = code[end]
        if c in "([":
            depth += 1
        elif c in ")]":
            depth -= 1
        elif c == ";" and depth <= 0:
            break
        end += 1
    return start, end


def enclosing_block_end(code, i, lo, hi):
    """The end of the innermost brace block around index i."""
    depth = 0
    for j in range(i, hi):
        if code[j] == "{":
            depth += 1
        elif code[j] == "}":
            if depth == 0:
                return j
            depth -= 1
    return hi


DECLARATION = re.compile(r"(?<![\w:<>,(])(" + OWNING + r")\s+(?!&)(\w+)\s*(?=[=;{(,)])")
AWAIT = re.compile(r"\bco_await\b")
AWAIT_SHAPE = re.compile(
    r"^(?:co_return\s+|(?:[\w:<>]+\s+)?\w+\s*=\s*)?co_await\s+(?:std::move\(\s*\w+\s*\)|\w+)$"
)


def coroutine_faults(code):
    faults = []
    for name, lo, hi in coroutine_bodies(code):
        awaits = [m.start() for m in AWAIT.finditer(code, lo, hi)]
        for a in awaits:
            s, e = statement_bounds(code, a, lo, hi)
            text = " ".join(code[s:e].split())
            if not AWAIT_SHAPE.match(text):
                faults.append(f"{name} (line {line_of(code, a)}): await of an expression: {text}")
        for m in DECLARATION.finditer(code, lo, hi):
            if EXEMPT.match(m.group(1)):
                continue
            s, e = statement_bounds(code, m.start(), lo, hi)
            scope_end = enclosing_block_end(code, m.start(), lo, hi)
            spanned = [a for a in awaits if e < a < scope_end]
            if spanned:
                faults.append(
                    f"{name} (line {line_of(code, m.start())}): {m.group(2)} ({m.group(1)}) "
                    f"lives across the await at line {line_of(code, spanned[0])}"
                )
    return faults


RANGE_FOR = re.compile(r"\bfor\s*\(")
LOOKUP_AT_END = re.compile(r"(?:\.attr\([^()]*\)|\[[^\[\]]*\])\s*$")
LOOKUPS = re.compile(r"\.attr\(|\[")


def split_range_for(code, i):
    close = matching(code, code.index("(", i), "(", ")")
    inside = code[code.index("(", i) + 1:close]
    depth = 0
    for k, c in enumerate(inside):
        if c in "([{<":
            depth += 1
        elif c in ")]}>":
            depth -= 1
        elif c == ":" and depth == 0 and inside[k - 1:k + 1] != "::" and inside[k:k + 2] != "::":
            return inside[:k].strip(), inside[k + 1:].strip()
    return None


def declared_type(name, before, elsewhere):
    """The type of the nearest declaration of `name` before the loop (a local or a
    parameter), else of one in `elsewhere` (a member declared in the header)."""
    pattern = re.compile(r"([A-Za-z_][\w:<>]*)\s+(?:\w+\s*(?:=[^,;]*)?,\s*)*" + re.escape(name)
                         + r"\s*[=;({,)\[]")
    found = list(pattern.finditer(before)) or list(pattern.finditer(elsewhere))
    return found[-1].group(1) if found else ""


def iteration_faults(code, declarations):
    faults = []
    for m in RANGE_FOR.finditer(code):
        parts = split_range_for(code, m.start())
        if not parts:
            continue
        var, expr = parts
        expr = " ".join(expr.split())
        if expr.startswith(("rt::iterate(", "iterate(", "rt::items(", "items(", "{")):
            continue
        python_var = re.search(r"nb::(handle|object)\b", var) or re.match(r"auto\s*&{0,2}\s*\[", var)
        if not python_var:
            continue
        why = None
        if re.search(r"nb::borrow<nb::(list|tuple|dict)>", expr):
            why = "walks a borrowed cast in place"
        elif LOOKUP_AT_END.search(expr) and len(LOOKUPS.findall(expr)) >= 2:
            why = "walks the last lookup of a chain"
        elif re.fullmatch(r"\w+", expr) and re.match(r"nb::(list|tuple|dict|args|kwargs)\b",
                                                      declared_type(expr, code[:m.start()], declarations)):
            why = "walks an nb::list, nb::tuple or nb::dict in place"
        if why:
            faults.append(f"line {line_of(code, m.start())}: for ({var} : {expr}) {why}")
    return faults


# C-API predicates that answer -1 with an exception set; read as a truth value or compared
# with 1, that -1 passes for an answer and the exception stays set for the next call to find.
PREDICATES = re.compile(
    r"\b(PyObject_IsInstance|PyObject_IsSubclass|PyObject_IsTrue|PyObject_Not|"
    r"PyObject_RichCompareBool|PyDict_Contains|PySequence_Contains|PyMapping_HasKeyWithError|"
    r"PyObject_HasAttrWithError)\s*\(")


def status_faults(code):
    """Predicate calls whose result is used other than by being stored or returned, so
    that an error answer (-1) can be told apart before anything else runs."""
    faults = []
    for m in PREDICATES.finditer(code):
        end = matching(code, code.index("(", m.end() - 1), "(", ")")
        before = code[:m.start()].rstrip()
        after = code[end + 1:].lstrip()
        stored = before.endswith(("=", "?", ":", "return")) and not before.endswith(("==", "!=", "<=", ">="))
        if not (stored and after[:1] in (";", ":")):
            faults.append(f"line {line_of(code, m.start())}: {m.group(1)}(...) used before its error answer is checked")
    for m in re.finditer(r"\bPyObject_HasAttr\w*\s*\(", code):
        faults.append(f"line {line_of(code, m.start())}: hasattr that hides every error (rt::hasattr)")
    for m in re.finditer(r"\bnb::getattr\s*\(", code):
        end = matching(code, m.end() - 1, "(", ")")
        if top_level_commas(code[m.end():end]) == 2:
            faults.append(f"line {line_of(code, m.start())}: getattr with a fallback that hides every "
                          "error (rt::getattr_or)")
    return faults


def top_level_commas(text):
    depth = commas = 0
    for c in text:
        depth += c in "([{"
        depth -= c in ")]}"
        commas += c == "," and depth == 0
    return commas


def read(relative):
    with open(os.path.join(SRC, relative), encoding="utf-8") as f:
        return blanked(f.read())


@pytest.mark.parametrize(
    "rule, relative",
    [(rule, relative) for rule in ("coroutine", "iteration", "status") for relative in SOURCES],
)
def test_source_rule(rule, relative):
    code = read(relative)
    if rule == "coroutine":
        faults = coroutine_faults(code)
    elif rule == "status":
        faults = status_faults(code)
    else:
        header = os.path.splitext(relative)[0] + ".hpp"
        declarations = code + (read(header) if os.path.exists(os.path.join(SRC, header)) else "")
        faults = iteration_faults(code, declarations)
    assert not faults, "\n".join(faults)


def test_rules_see_the_faults():
    # The checks find what they are for, in a sample written the ways they forbid.
    sample = blanked("""
Coro held(Args a) {
    nb::object kept = a[0].attr("x");
    rt::Local<> fine = a[0].attr("y");
    co_await fine;
    co_await a[0].attr("z")();
    co_return kept;
}
void walk(nb::handle self, nb::list items, nb::handle d) {
    for (nb::handle x : items) {}
    for (nb::handle x : self.attr("a").attr("b")) {}
    for (auto [k, v] : nb::borrow<nb::dict>(d)) {}
    for (nb::handle x : rt::iterate(items)) {}
}
""")
    coroutine = coroutine_faults(sample)
    assert len(coroutine) == 2 and "kept" in coroutine[1] and "await of an expression" in coroutine[0]
    assert len(iteration_faults(sample, sample)) == 3
    predicates = blanked("""
int stored = PyObject_IsInstance(a, b);
int either = d ? PyDict_Contains(d, k) : PySequence_Contains(s, k);
if (PyObject_IsInstance(a, b) == 1) {}
bool t = PyObject_IsTrue(a) > 0;
if (!PySequence_Contains(s, k)) {}
nb::object o = nb::getattr(x, "a", nb::none());
nb::object p = nb::getattr(x, f(a, b));
if (PyObject_HasAttrString(x, "a")) {}
""")
    assert [f.split(":")[0] for f in status_faults(predicates)] == ["line 4", "line 5", "line 6", "line 9", "line 7"]
