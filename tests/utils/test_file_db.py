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
