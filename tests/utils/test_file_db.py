import json
import os
import shutil
import signal
import subprocess
import sys
import sqlite3
import tempfile
import threading
import time

import pytest
import yaml

import velmorix.utils.file_db as file_db
from velmorix.utils.file_db import AgentFileDB, FileSQLite

FOLDERS = ["/data/flows", "/data/flows_simple", "/data/tools", "/data/tools_simple"]


@pytest.fixture
def db(tmp_path):
    return AgentFileDB(str(tmp_path / "store" / "agent.db"))


class Recorder:
    """A real store whose calls are recorded."""

    def __init__(self, path):
        self.store = FileSQLite(path)
        self.calls = []

    def __getattr__(self, name):
        method = getattr(self.store, name)

        def call(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return method(*args, **kwargs)

        return call


@pytest.fixture
def recorded(tmp_path, monkeypatch):
    made = []
    monkeypatch.setattr(file_db, "FileSQLite", lambda p: made.append(Recorder(p)) or made[-1])
    agent = AgentFileDB(str(tmp_path / "r.db"))
    return agent, made[0]


# --- the store --------------------------------------------------------------------------

def test_store_creates_its_folder_and_keeps_text_exactly(tmp_path):
    path = tmp_path / "a" / "b" / "files.db"
    store = FileSQLite(str(path))
    assert path.is_file()
    texts = ["", "  \n", '{"k": "v"}', "naïve 名字 \U0001F600", "nul\x00inside", "lone \ud800"]
    for i, text in enumerate(texts):
        store.add_file(f"/t/{i}.txt", content=text)
    again = FileSQLite(str(path))  # a second object on the same file sees the same texts
    assert [again.read_file(f"/t/{i}.txt") for i in range(len(texts))] == texts
    store.add_file("/t/0.txt", content="replaced")
    assert again.read_file("t//0.txt/") == "replaced"


def test_store_folders_listing_and_deletion(tmp_path):
    store = FileSQLite(str(tmp_path / "s.db"))
    store.force_add_folder("/x/y/z")
    store.force_add_folder("/x/y/z")
    assert store.list_files("/x/y/z") == []
    store.add_file("/x/y/b.json", content="b")
    store.add_file("/x/y/a.json", content="a")
    store.add_file("/x/y/z/deeper.json", content="d")
    assert store.list_files("/x/y") == ["/x/y/a.json", "/x/y/b.json"]
    store.delete_file("/x/y/a.json")
    assert store.list_files("/x/y") == ["/x/y/b.json"]
    assert store.list_files("/") == []


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda s: s.read_file("/missing"), FileNotFoundError),
        (lambda s: s.delete_file("/missing"), FileNotFoundError),
        (lambda s: s.list_files("/missing"), FileNotFoundError),
        (lambda s: s.read_file("/f"), IsADirectoryError),
        (lambda s: s.add_file("/f", content="x"), IsADirectoryError),
        (lambda s: s.force_add_folder("/f/file.txt/inner"), NotADirectoryError),
        (lambda s: s.list_files("/f/file.txt"), NotADirectoryError),
        (lambda s: s.add_file("/f/other.txt", content=b"bytes"), TypeError),
        (lambda s: s.read_file(5), TypeError),
    ],
)
def test_store_errors(tmp_path, call, error):
    store = FileSQLite(str(tmp_path / "s.db"))
    store.add_file("/f/file.txt", content="text")
    with pytest.raises(error):
        call(store)
    assert store.read_file("/f/file.txt") == "text"


def test_store_paths_are_data_not_sql(tmp_path):
    store = FileSQLite(str(tmp_path / "s.db"))
    hostile = "/x'); DROP TABLE entries; --/y\"z.json"
    store.add_file(hostile, content="still here")
    assert store.read_file(hostile) == "still here"
    with sqlite3.connect(str(tmp_path / "s.db")) as conn:
        assert conn.execute("SELECT count(*) FROM entries WHERE kind = 'file'").fetchone() == (1,)


def test_a_read_sees_one_state_of_the_store(tmp_path, monkeypatch):
    """Another connection deletes the file between the read's lookup and its content query."""
    path = str(tmp_path / "s.db")
    FileSQLite(path).add_file("/d/f.txt", content="kept")
    connect = sqlite3.connect
    attempts = []

    class Interrupted:
        def __init__(self, conn):
            self.conn = conn

        def __getattr__(self, name):
            return getattr(self.conn, name)

        def execute(self, sql, *params):
            if sql.startswith("SELECT content"):
                other = connect(path, timeout=0, isolation_level=None)
                try:
                    other.execute("DELETE FROM entries WHERE path = '/d/f.txt'")
                    attempts.append("deleted")
                except sqlite3.OperationalError as e:
                    attempts.append(str(e))
                finally:
                    other.close()
            return self.conn.execute(sql, *params)

    monkeypatch.setattr(file_db.sqlite3, "connect", lambda *a, **kw: Interrupted(connect(*a, **kw)))
    assert FileSQLite(path).read_file("/d/f.txt") == "kept"
    assert attempts == ["deleted"]  # the reader holds no writer up
    monkeypatch.undo()
    with pytest.raises(FileNotFoundError):
        FileSQLite(path).read_file("/d/f.txt")


# --- AgentFileDB ------------------------------------------------------------------------

def test_create_folder_makes_the_four_standard_folders_in_order(recorded):
    agent, store = recorded
    agent.create_folder()
    assert store.calls == [("force_add_folder", (f,), {}) for f in FOLDERS]
    assert all(store.store.list_files(f) == [] for f in FOLDERS)


def test_create_folder_stops_at_the_first_failure(db):
    db.file_db.add_file("/data/flows_simple", content="a file in the way")
    with pytest.raises(OSError):
        db.create_folder()
    assert db.file_db.list_files("/data/flows") == []
    with pytest.raises(FileNotFoundError):
        db.file_db.list_files("/data/tools")


def test_write_json_and_write_yml_store_the_same_json_text(recorded):
    agent, store = recorded
    value = {"b": "é", "a": [1, 2.5, None, True], "nan": float("nan"), "t": (1,), 3: "k"}
    agent.write_json(value, "/data/tools/one.json")
    agent.write_yml(value, "/data/tools/two.json")
    text = '{"b": "\\u00e9", "a": [1, 2.5, null, true], "nan": NaN, "t": [1], "3": "k"}'
    assert store.calls == [("add_file", ("/data/tools/one.json",), {"content": text}),
                           ("add_file", ("/data/tools/two.json",), {"content": text})]
    read = agent.read_json("/data/tools/one.json")
    assert list(read) == ["b", "a", "nan", "t", "3"] and read["t"] == [1]


def test_write_without_a_json_form_stores_nothing(recorded):
    agent, store = recorded
    loop = []
    loop.append(loop)
    for value, error in [(object(), TypeError), (loop, ValueError)]:
        with pytest.raises(error):
            agent.write_json(value, "/x.json")
    assert store.calls == []


@pytest.mark.parametrize("text", ["", "   ", "not json", "{'single': 1}"])
def test_read_json_of_text_that_is_not_json_is_a_new_empty_mapping(db, text):
    db.file_db.add_file("/t.json", content=text)
    first, second = db.read_json("/t.json"), db.read_json(path="/t.json")
    assert first == second == {} and first is not second


@pytest.mark.parametrize("text, value", [("[1, 2]", [1, 2]), ("null", None), ('"s"', "s"),
                                         ("Infinity", float("inf"))])
def test_read_json_returns_any_json_value(db, text, value):
    db.file_db.add_file("/t.json", content=text)
    assert db.read_json("/t.json") == value


def test_read_json_of_a_missing_path_and_other_failures(db):
    assert db.read_json("/nothing/here.json") == {}
    db.file_db.force_add_folder("/folder")
    with pytest.raises(IsADirectoryError):
        db.read_json("/folder")


def test_list_and_delete_go_to_the_store(recorded):
    agent, store = recorded
    agent.write_json({}, "/d/a.json")
    listing = agent.list_file("/d")
    assert listing == ["/d/a.json"]
    assert agent.delete_file("/d/a.json") is None
    assert store.calls[1:] == [("list_files", ("/d",), {}), ("delete_file", ("/d/a.json",), {})]


def test_load_yaml_file(db):
    db.file_db.add_file("/c.yaml", content="name: demo\nitems: [1, 2]\n")
    assert db.load_yaml_file("/c.yaml") == {"name": "demo", "items": [1, 2]}
    db.write_yml({"k": [1]}, "/c.json")
    assert db.load_yaml_file("/c.json", ignore_error=False) == {"k": [1]}


@pytest.mark.parametrize("text", ["", "# comment only", "false", "0", "[]", "{}", "''"])
@pytest.mark.parametrize("ignore_error", [True, False])
def test_load_yaml_file_of_an_empty_document(db, text, ignore_error):
    db.file_db.add_file("/e.yaml", content=text)
    with pytest.raises(ValueError) as info:
        db.load_yaml_file("/e.yaml", ignore_error)
    assert str(info.value) == "Failed to load YAML file /e.yaml: YAML file /e.yaml is empty"
    assert isinstance(info.value.__context__, ValueError) and info.value.__cause__ is None


def test_load_yaml_file_of_malformed_text(db):
    db.file_db.add_file("/bad.yaml", content="a: [b")
    with pytest.raises(ValueError) as info:
        db.load_yaml_file("/bad.yaml")
    assert str(info.value).startswith("Failed to load YAML file /bad.yaml: ")
    assert str(info.value).endswith(str(info.value.__context__))
    assert isinstance(info.value.__context__, yaml.YAMLError)


def test_load_yaml_file_of_a_missing_path_raises_the_store_error(db):
    with pytest.raises(FileNotFoundError):
        db.load_yaml_file("/missing.yaml")


def test_load_yaml_file_lets_interrupts_through(db, monkeypatch):
    def interrupted(text):
        raise KeyboardInterrupt

    db.file_db.add_file("/k.yaml", content="a: 1")
    monkeypatch.setattr(file_db.yaml, "safe_load", interrupted)
    with pytest.raises(KeyboardInterrupt):
        db.load_yaml_file("/k.yaml")


def test_default_database_and_main_program(tmp_path, monkeypatch, capsys):
    import runpy
    import warnings

    monkeypatch.chdir(tmp_path)
    AgentFileDB().write_json({"tool": 1}, "/data/tools/out.json")
    assert (tmp_path / "tmp" / "test.db").is_file()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        g = runpy.run_module("velmorix.utils.file_db", run_name="__main__")
    assert g["data"] == {"tool": 1}
    assert capsys.readouterr().out == "{'tool': 1}\n"
    assert g["agent_db"].list_file("/data/tools_simple") == []


def test_read_json_then_parse_a_stored_tool(db):
    from velmorix.core.tools.http_tool.parser import parser_tool_from_path

    doc = {"info": {}, "servers": [{"url": "http://h"}], "paths": {"/a": {"get": {}}}}
    db.write_json(doc, "/data/tools/t.json")
    bundles, kind = parser_tool_from_path("/data/tools/t.json", db)
    assert kind == "openapi" and bundles[0].operation_id == "a_get"
    assert json.loads(db.file_db.read_file("/data/tools/t.json")) == doc


# --- several writers at once ------------------------------------------------------------

WRITER = os.path.join(os.path.dirname(__file__), "..", "fixtures", "store_writer.py")
ROUNDS = 12


@pytest.fixture
def start_writers():
    """Starts writer processes (tests/fixtures/store_writer.py); none outlives the test."""
    started = []

    def start(db_path, processes, threads):
        for worker in range(processes):
            started.append(subprocess.Popen(
                [sys.executable, WRITER, db_path, str(worker), str(threads), str(ROUNDS)],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                text=True, start_new_session=True))
        return started

    yield start
    for p in started:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
        p.wait()
        for stream in (p.stdin, p.stdout, p.stderr):
            stream.close()


@pytest.mark.parametrize("processes, threads", [(4, 1), (1, 8), (4, 8)])
def test_concurrent_writers_into_new_folders_lose_nothing(tmp_path, start_writers, processes,
                                                          threads):
    db_path = str(tmp_path / "shared.db")
    writers = start_writers(db_path, processes, threads)
    for w in writers:
        assert w.stdout.readline() == "ready\n", w.stderr.read()
    for w in writers:  # every writer waits for this line, so all start together
        w.stdin.write("go\n")
        w.stdin.flush()
    failures = [json.loads(w.communicate(timeout=300)[0]) for w in writers]
    assert failures == [[]] * processes
    assert [w.returncode for w in writers] == [0] * processes

    db = AgentFileDB(db_path)
    for round_ in range(ROUNDS):
        expected = {f"/runs/{round_}/shared/{w}-{t}.json": {
            "worker": str(w), "thread": t, "round": round_, "text": f"w{w}t{t}r{round_}"}
            for w in range(processes) for t in range(threads)}
        assert db.list_file(f"/runs/{round_}/shared") == sorted(expected)
        assert {path: db.read_json(path) for path in expected} == expected


# --- readers and writers at once -------------------------------------------------------

TRAFFIC = os.path.join(os.path.dirname(__file__), "..", "fixtures", "store_traffic.py")


@pytest.fixture
def start_traffic():
    """Starts processes of tests/fixtures/store_traffic.py; none outlives the test."""
    started = []

    def start(db_path, processes, threads, seconds, wait):
        for worker in range(processes):
            started.append(subprocess.Popen(
                [sys.executable, TRAFFIC, db_path, str(worker), str(threads), str(seconds), str(wait)],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                text=True, start_new_session=True))
        for p in started:
            assert p.stdout.readline() == "ready\n", p.stderr.read()
        for p in started:  # all start together
            p.stdin.write("go\n")
            p.stdin.flush()
        return [json.loads(p.communicate(timeout=120)[0]) for p in started]

    yield start
    for p in started:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
        p.wait()
        for stream in (p.stdin, p.stdout, p.stderr):
            stream.close()


@pytest.fixture
def memory_backed_dir(tmp_path):
    """A folder in memory when the system has one: what is measured is how connections
    take turns, not how long the disk takes to sync."""
    if not os.access("/dev/shm", os.W_OK):
        yield str(tmp_path)
        return
    folder = tempfile.mkdtemp(dir="/dev/shm")
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


# Every lock wait is bounded by 0.7 s here, against thirty in use. An operation then fails
# only if waits grow with the load rather than with the work queued ahead of it: readers
# waiting for writers, a writer that has waited long overtaken again and again by newer ones.
def test_a_busy_store_fails_no_operation(memory_backed_dir, start_traffic):
    db_path = os.path.join(memory_backed_dir, "busy.db")
    AgentFileDB(db_path).create_folder()
    reports = start_traffic(db_path, processes=4, threads=6, seconds=3, wait=0.7)
    failures = [f for r in reports for f in r["failures"]]
    assert failures == [], f"{len(failures)} failed, e.g. {failures[0]}"
    assert all(r["operations"] > 0 for r in reports)


def lowered_wait(monkeypatch, seconds):
    connect = sqlite3.connect
    monkeypatch.setattr(file_db.sqlite3, "connect",
                        lambda *a, **kw: connect(*a, **{**kw, "timeout": seconds}))


def test_a_reader_does_not_wait_for_a_writer(tmp_path, monkeypatch):
    path = str(tmp_path / "s.db")
    store = FileSQLite(path)
    store.add_file("/d/f.txt", content="before")
    writer = sqlite3.connect(path, isolation_level=None)
    try:
        writer.execute("BEGIN EXCLUSIVE")
        writer.execute("UPDATE entries SET content = ? WHERE path = '/d/f.txt'", (b"after",))
        lowered_wait(monkeypatch, 0.2)
        assert store.read_file("/d/f.txt") == "before"
        assert store.list_files("/d") == ["/d/f.txt"]
        writer.execute("COMMIT")
    finally:
        writer.close()
    assert store.read_file("/d/f.txt") == "after"


# A writer that never finishes holds up the others no longer than their bound; the store is
# usable again as soon as it ends.
def test_a_writer_waits_for_another_within_its_bound(tmp_path, monkeypatch):
    path = str(tmp_path / "s.db")
    FileSQLite(path)
    connect = sqlite3.connect
    holding, release = threading.Event(), threading.Event()
    holder = threading.current_thread()

    class Held:
        def __init__(self, conn):
            self.conn = conn

        def __getattr__(self, name):
            return getattr(self.conn, name)

        def execute(self, sql, *params):
            if sql == "COMMIT" and threading.current_thread() is not holder:
                holding.set()
                release.wait(10)
            return self.conn.execute(sql, *params)

    monkeypatch.setattr(file_db.sqlite3, "connect",
                        lambda *a, **kw: Held(connect(*a, **{**kw, "timeout": 0.3})))
    slow = threading.Thread(target=FileSQLite(path).add_file, args=("/slow.txt",), kwargs={"content": "s"})
    slow.start()
    try:
        assert holding.wait(10)
        started = time.monotonic()
        with pytest.raises(sqlite3.OperationalError, match="database is locked"):
            FileSQLite(path).add_file("/other.txt", content="o")
        assert 0.25 < time.monotonic() - started < 5
        assert FileSQLite(path).list_files("/") == []
    finally:
        release.set()
        slow.join()
    FileSQLite(path).add_file("/other.txt", content="o")
    assert FileSQLite(path).list_files("/") == ["/other.txt", "/slow.txt"]


# --- processes forked while a thread writes -------------------------------------------

FORKER = os.path.join(os.path.dirname(__file__), "..", "fixtures", "store_forker.py")


@pytest.fixture
def start_forker():
    """Starts tests/fixtures/store_forker.py; neither it nor its child outlives the test."""
    started = []

    def start(db_path, mode):
        p = subprocess.Popen([sys.executable, FORKER, db_path, mode], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True, start_new_session=True)
        started.append(p)
        assert p.stdout.readline().startswith("child ")
        return p

    yield start
    for p in started:
        try:
            os.killpg(p.pid, signal.SIGKILL)  # the child is in the same group
        except ProcessLookupError:
            pass
        p.wait()
        p.stdout.close()


# A forked child shares its parent's open files. The writers' turn must still end with the
# write that took it, or with the process that took it, whatever the child does.
@pytest.mark.parametrize("mode", ["holding", "waiting"])
def test_a_forked_child_does_not_keep_the_writers_turn(tmp_path, start_forker, mode):
    p = start_forker(str(tmp_path / "s.db"), mode)
    assert p.stdout.readline() == "ok\n"
    assert p.wait(timeout=60) == 0


def test_a_forked_child_does_not_keep_the_turn_of_a_killed_writer(tmp_path, start_forker,
                                                                  monkeypatch):
    db_path = str(tmp_path / "s.db")
    p = start_forker(db_path, "killed")
    assert p.stdout.readline() == "ready\n"
    os.kill(p.pid, signal.SIGKILL)  # the writer's process alone: its child lives on
    p.wait()
    lowered_wait(monkeypatch, 1)
    FileSQLite(db_path).add_file("/data/tools/after.json", content="after")
    assert FileSQLite(db_path).read_file("/data/tools/after.json") == "after"


# --- stores that cannot be written ------------------------------------------------------

READ_CHECK = """
import json, sys
from velmorix.utils.file_db import AgentFileDB
db = AgentFileDB(sys.argv[1])
out = {"read": db.read_json("/data/tools/a.json"), "list": db.list_file("/data/tools")}
for name, write in [("write", lambda: db.write_json({"x": 1}, "/data/tools/x.json")),
                    ("delete", lambda: db.delete_file("/data/tools/a.json"))]:
    try:
        write()
        out[name] = "done"
    except Exception as e:
        out[name] = f"{type(e).__name__}: {e}"
print(json.dumps(out))
"""


@pytest.fixture
def read_only_view(tmp_path):
    """(folder, run): run(code, name) runs `code` in a child process to which `folder` is read
    only, given the path of `name` in it: a folder without write permission, or, where
    permissions do not hold (root), a read-only mount in a mount namespace of its own."""
    folder = tmp_path / "stores"
    folder.mkdir()
    folder.chmod(0o555)
    try:
        (folder / "probe").touch()
        (folder / "probe").unlink()
        permissions_hold = False
    except PermissionError:
        permissions_hold = True
    finally:
        folder.chmod(0o755)
    if not permissions_hold:
        view = tmp_path / "view"
        view.mkdir()
        probe = subprocess.run(["unshare", "-m", "true"], capture_output=True)
        if probe.returncode != 0:
            pytest.skip("no mount namespace for a read-only view")

        def run(code, name):
            script = 'mount --bind -o ro "$1" "$2" && exec "$3" -c "$4" "$2/$5" "$1/$5"'
            return subprocess.run(["unshare", "-m", "sh", "-c", script, "sh", str(folder), str(view),
                                   sys.executable, code, name], capture_output=True, text=True,
                                  timeout=60)
        run.writable_path_too = True
    else:
        def run(code, name):
            folder.chmod(0o555)
            try:
                return subprocess.run([sys.executable, "-c", code, str(folder / name)],
                                      capture_output=True, text=True, timeout=60)
            finally:
                folder.chmod(0o755)

    return folder, run


@pytest.mark.parametrize("journal, index", [("wal", True), ("delete", True), ("delete", False)])
def test_a_store_that_cannot_be_written_can_be_read(read_only_view, journal, index):
    folder, run = read_only_view
    db = AgentFileDB(str(folder / "s.db"))
    db.write_json({"a": 1}, "/data/tools/a.json")
    with sqlite3.connect(str(folder / "s.db")) as conn:
        if journal == "delete":  # as a store of an earlier version keeps it
            conn.execute("PRAGMA journal_mode = DELETE")
        if not index:  # a store whose setup was never finished
            conn.execute("DROP INDEX entries_by_parent")
    r = run(READ_CHECK, "s.db")
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout) == {
        "read": {"a": 1}, "list": ["/data/tools/a.json"],
        "write": "OperationalError: attempt to write a readonly database",
        "delete": "OperationalError: attempt to write a readonly database"}
    assert db.read_json("/data/tools/a.json") == {"a": 1}


def test_a_store_that_cannot_be_written_is_read_with_what_a_writer_committed(read_only_view):
    folder, run = read_only_view
    path = str(folder / "s.db")
    AgentFileDB(path).write_json({"a": 1}, "/data/tools/a.json")
    writer = sqlite3.connect(path, isolation_level=None)
    try:  # a writer elsewhere, whose commits are in the write-ahead log alone
        writer.execute("PRAGMA wal_autocheckpoint = 0")
        writer.execute("UPDATE entries SET content = ? WHERE path = '/data/tools/a.json'",
                       (b'{"a": 2}',))
        r = run(READ_CHECK, "s.db")
    finally:
        writer.close()
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout)["read"] == {"a": 2}


CHANGED_WHILE_READ = """
import json, sqlite3, sys
from velmorix.utils.file_db import AgentFileDB
view, writable = sys.argv[1], sys.argv[2]
connect, opened = sqlite3.connect, []

class Interrupted:
    def __init__(self, conn):
        self.conn = conn
    def __getattr__(self, name):
        return getattr(self.conn, name)
    def execute(self, sql, *params):
        if sql.startswith("SELECT content") and len(opened) == 2:
            writer = connect(writable, isolation_level=None)
            writer.execute("UPDATE entries SET content = ? WHERE path = '/data/tools/a.json'",
                           (b'{"a": 2}',))
            writer.close()
        return self.conn.execute(sql, *params)

def patched(database, *args, **kwargs):
    opened.append(str(database))
    return Interrupted(connect(database, *args, **kwargs))

db = AgentFileDB(view)
opened.clear()
sqlite3.connect = patched
print(json.dumps({"read": db.read_json("/data/tools/a.json"), "opened": len(opened)}))
"""


# The file of a store that cannot be written here is read without SQLite's locks; a writer
# that reaches it through another path may write into it meanwhile.
def test_a_store_changed_while_it_is_read_without_locks_is_read_again(read_only_view):
    folder, run = read_only_view
    if not getattr(run, "writable_path_too", False):
        pytest.skip("no other path that can write into the store")
    AgentFileDB(str(folder / "s.db")).write_json({"a": 1}, "/data/tools/a.json")
    r = run(CHANGED_WHILE_READ, "s.db")
    assert r.returncode == 0, r.stderr
    # each read: the usual connection, which cannot open the store here, then the one
    # without locks
    assert json.loads(r.stdout) == {"read": {"a": 2}, "opened": 4}


# --- where the store lives ----------------------------------------------------------------

def test_a_relative_path_names_the_store_where_it_was_opened(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    db = AgentFileDB("stores/rel.db")
    db.write_json({"a": 1}, "/data/tools/a.json")
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    monkeypatch.chdir(elsewhere)
    assert db.read_json("/data/tools/a.json") == {"a": 1}
    db.write_json({"b": 2}, "/data/tools/b.json")
    assert db.list_file("/data/tools") == ["/data/tools/a.json", "/data/tools/b.json"]
    assert os.listdir(elsewhere) == []
    assert AgentFileDB("../stores/rel.db").read_json("/data/tools/b.json") == {"b": 2}
