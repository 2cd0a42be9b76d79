// The document store of the HTTP API tools: AgentFileDB, a facade that keeps JSON texts
// by path, over FileSQLite, which keeps texts under "/"-separated paths in one SQLite
// database file.
#include "runtime/klass.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace velmorix::utils::file_db {

namespace {

using rt::Args;
using rt::P;
using rt::Pd;

// ---------------------------------------------------------------------------------------
// FileSQLite

// One table of entries: every folder and file, by its normalised path, with its parent
// folder's path, so that a listing is one indexed query.
const char *const SCHEMA[] = {
    "CREATE TABLE IF NOT EXISTS entries ("
    "path TEXT PRIMARY KEY, parent TEXT NOT NULL, kind TEXT NOT NULL, content BLOB)",
    "CREATE INDEX IF NOT EXISTS entries_by_parent ON entries (parent)",
};

// "a//b/" and "/a/b" name the same entry; "/" is the root folder, which always exists.
std::vector<std::string> pieces_of(nb::handle path) {
    if (!PyUnicode_Check(path.ptr()))
        rt::raise(PyExc_TypeError, "store path must be str, not %s", Py_TYPE(path.ptr())->tp_name);
    Py_ssize_t n;
    const char *s = PyUnicode_AsUTF8AndSize(path.ptr(), &n);
    if (!s)
        rt::throw_current();
    std::vector<std::string> pieces;
    std::string piece;
    for (Py_ssize_t i = 0; i <= n; ++i) {
        if (i == n || s[i] == '/') {
            if (!piece.empty())
                pieces.push_back(piece);
            piece.clear();
        } else {
            piece.push_back(s[i]);
        }
    }
    return pieces;
}

std::string joined(const std::vector<std::string> &pieces, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i)
        out += "/" + pieces[i];
    return out.empty() ? "/" : out;
}

nb::object text(const std::string &s) { return nb::str(s.data(), s.size()); }

// How long an operation waits, all waits together, for other connections before it gives
// up with "database is locked": concurrent writers queue instead of failing.
constexpr double BUSY_TIMEOUT_SECONDS = 30.0;

enum class Access { Read, Write };

// The writers of one database file, in every process, take turns through an exclusive
// flock on a file beside it. SQLite's own lock waits are polls whose pause grows to 100 ms,
// so under load a writer that has waited long keeps losing the lock to newcomers, which
// poll sooner, and fails after the busy timeout while the work queued ahead of it was
// small; the kernel hands a released flock to the writers waiting on it instead. The lock
// goes with the process that holds it, whatever way that process ends.
class WriterTurn {
  public:
    WriterTurn() = default;
    WriterTurn(const WriterTurn &) = delete;
    WriterTurn &operator=(const WriterTurn &) = delete;
    ~WriterTurn() {
        if (fd_ >= 0)
            ::close(fd_);
    }

    // Waits for the turn at most `seconds`; false when that time ran out.
    bool take(const std::string &lock_path, double seconds) {
        int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            raise_os_error(errno, lock_path);
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            fd_ = fd;
            return true;
        }
        if (errno != EWOULDBLOCK) {
            int error = errno;
            ::close(fd);
            raise_os_error(error, lock_path);
        }
        if (seconds <= 0) {
            ::close(fd);
            return false;
        }
        // flock has no time limit, so a thread of its own waits on it; given up on, that
        // thread lets the turn go as soon as it gets it.
        auto wait = std::make_shared<Wait>();
        wait->fd = fd;
        try {
            std::thread([wait] {
                int r;
                do
                    r = ::flock(wait->fd, LOCK_EX);
                while (r != 0 && errno == EINTR);
                std::lock_guard<std::mutex> guard(wait->m);
                wait->error = r == 0 ? 0 : errno;
                wait->done = true;
                if (wait->abandoned)
                    ::close(wait->fd);
                wait->cv.notify_all();
            }).detach();
        } catch (const std::system_error &) {
            ::close(fd);
            rt::raise(PyExc_RuntimeError, "cannot start a thread to wait for the store's lock");
        }
        bool done;
        {
            nb::gil_scoped_release released;
            std::unique_lock<std::mutex> guard(wait->m);
            done = wait->cv.wait_for(guard, std::chrono::duration<double>(seconds),
                                     [&] { return wait->done; });
            if (!done)
                wait->abandoned = true;
        }
        if (!done)
            return false;
        if (wait->error) {
            ::close(fd);
            raise_os_error(wait->error, lock_path);
        }
        fd_ = fd;
        return true;
    }

  private:
    struct Wait {
        std::mutex m;
        std::condition_variable cv;
        int fd = -1, error = 0;
        bool done = false, abandoned = false;
    };

    [[noreturn]] static void raise_os_error(int error, const std::string &path) {
        errno = error;
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
        rt::throw_current();
    }

    int fd_ = -1;
};

// An open connection to the store's database, closed when the operation ends. Each store
// operation is one transaction; its changes are committed only when it succeeds.
class Connection {
  public:
    // Without a transaction of its own: for statements that are atomic and idempotent alone.
    explicit Connection(const Args &a) : a_(a), conn_(connect(a)) {}

    // A writer takes the write lock before its first read, so that what it read (which
    // folders exist) still holds when it writes; a reader sees one state of the store.
    Connection(const Args &a, Access access) : a_(a), conn_(connect(a)) {
        if (access == Access::Write) {
            take_writer_turn();
            execute("BEGIN IMMEDIATE");
        } else {
            execute("BEGIN");
        }
    }

    ~Connection() {
        // Closing drops an uncommitted transaction; a failure here must not mask the
        // operation's own outcome. The writer's turn passes on after the close.
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyObject *r = PyObject_CallMethod(conn_.ptr(), "close", nullptr);
        if (!r)
            PyErr_Clear();
        Py_XDECREF(r);
        PyErr_Restore(type, value, tb);
    }

    nb::object execute(const char *sql, nb::tuple params = nb::tuple()) {
        return conn_.attr("execute")(sql, params);
    }
    nb::object one(const char *sql, nb::tuple params = nb::tuple()) {
        return execute(sql, std::move(params)).attr("fetchone")();
    }
    void commit() { execute("COMMIT"); }

    // Queues behind the other writers of the database. The connection's busy timeout bounds
    // the wait in the queue and SQLite's own waits after it, together.
    void take_writer_turn() {
        nb::object file = one("PRAGMA database_list")[2];
        if (!rt::truthy(file))
            return; // a database of this connection alone
        auto started = std::chrono::steady_clock::now();
        nb::object budget = one("PRAGMA busy_timeout")[0];
        long budget_ms = nb::cast<long>(budget);
        // Once it has read, a connection keeps the write-ahead log open until it closes, so
        // that the writer ahead does not take itself for the last user of the database,
        // which folds the log into the database and deletes it at its close.
        one("PRAGMA schema_version");
        nb::object encoded = a_.g<"os">().attr("fsencode")(file);
        std::string lock_path = std::string(PyBytes_AsString(encoded.ptr())) + "-lock";
        if (!turn_.take(lock_path, budget_ms / 1000.0)) {
            nb::object error = a_.g<"sqlite3">().attr("OperationalError");
            PyErr_SetString(error.ptr(), "database is locked");
            rt::throw_current();
        }
        auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - started)
                          .count();
        std::string sql =
            "PRAGMA busy_timeout = " + std::to_string(std::max(0L, budget_ms - (long)waited));
        execute(sql.c_str());
    }

  private:
    // Transactions are begun and ended here, not by the driver's implicit ones.
    static nb::object connect(const Args &a) {
        nb::dict kw;
        kw["timeout"] = BUSY_TIMEOUT_SECONDS;
        kw["isolation_level"] = nb::none();
        return a.g<"sqlite3">().attr("connect")(nb::object(a[0].attr("db_path")), **kw);
    }

    const Args &a_;
    WriterTurn turn_; // released after the connection is closed
    nb::object conn_;
};

// The kind of the entry at `path` ("file", "folder"), or None when nothing is there.
nb::object kind_at(Connection &c, const std::string &path) {
    if (path == "/")
        return nb::str("folder");
    nb::object row = c.one("SELECT kind FROM entries WHERE path = ?", nb::make_tuple(text(path)));
    return row.is_none() ? nb::none() : nb::object(row[0]);
}

bool is(nb::handle kind, const char *word) {
    return !kind.is_none() && rt::equal(kind, nb::str(word));
}

// Creates every folder on the way to pieces[0..count), refusing to pass through a file.
// A folder made meanwhile by another writer is no error.
void make_folders(Connection &c, const std::vector<std::string> &pieces, size_t count) {
    for (size_t i = 1; i <= count; ++i) {
        std::string path = joined(pieces, i);
        nb::object kind = kind_at(c, path);
        if (is(kind, "file"))
            rt::raise(PyExc_NotADirectoryError, "a file is stored at %s", path.c_str());
        if (kind.is_none())
            c.execute("INSERT OR IGNORE INTO entries (path, parent, kind, content) "
                      "VALUES (?, ?, 'folder', NULL)",
                      nb::make_tuple(text(path), text(joined(pieces, i - 1))));
    }
}

nb::object store_init(Args &a) {
    nb::handle self = a[0];
    self.attr("db_path") = a[1];
    nb::object os = a.g<"os">();
    nb::object folder = os.attr("path").attr("dirname")(a[1]);
    if (rt::truthy(folder)) {
        nb::dict kw;
        kw["exist_ok"] = true;
        os.attr("makedirs")(folder, **kw);
    }
    Connection c(a);
    nb::object mode = c.one("PRAGMA journal_mode")[0];
    nb::object tables = c.one("SELECT count(*) FROM sqlite_master WHERE name = 'entries'")[0];
    bool wal = rt::equal(mode, nb::str("wal"));
    if (wal && rt::truthy(tables))
        return nb::none();
    c.take_writer_turn();
    // With a write-ahead log, readers never wait for a writer and a writer never waits for
    // readers. The mode stays with the file. Should the switch find the file busy (a
    // program of an earlier version at work), the store works as it was and a later open
    // switches.
    if (!wal) {
        try {
            c.execute("PRAGMA journal_mode = WAL");
        } catch (nb::python_error &e) {
            if (!e.matches(a.g<"sqlite3">().attr("OperationalError")))
                throw;
        }
    }
    // Each statement is atomic and idempotent alone: no transaction around them.
    for (const char *sql : SCHEMA)
        c.execute(sql);
    return nb::none();
}

nb::object store_force_add_folder(Args &a) {
    std::vector<std::string> pieces = pieces_of(a[1]);
    Connection c(a, Access::Write);
    make_folders(c, pieces, pieces.size());
    c.commit();
    return nb::none();
}

nb::object store_add_file(Args &a) {
    std::vector<std::string> pieces = pieces_of(a[1]);
    nb::handle content = a[2];
    if (!PyUnicode_Check(content.ptr()))
        rt::raise(PyExc_TypeError, "content must be str, not %s", Py_TYPE(content.ptr())->tp_name);
    std::string path = joined(pieces, pieces.size());
    if (pieces.empty())
        rt::raise(PyExc_IsADirectoryError, "%s is a folder", path.c_str());
    // Kept as UTF-8 with surrogates passed through, so that any text comes back exactly.
    nb::object data =
        rt::steal_or_throw(PyUnicode_AsEncodedString(content.ptr(), "utf-8", "surrogatepass"));
    Connection c(a, Access::Write);
    make_folders(c, pieces, pieces.size() - 1);
    if (is(kind_at(c, path), "folder"))
        rt::raise(PyExc_IsADirectoryError, "%s is a folder", path.c_str());
    c.execute("INSERT OR REPLACE INTO entries (path, parent, kind, content) VALUES (?, ?, 'file', "
              "?)",
              nb::make_tuple(text(path), text(joined(pieces, pieces.size() - 1)), data));
    c.commit();
    return nb::none();
}

// The path of a stored file, or the error for what is (not) there instead.
std::string file_path(Connection &c, nb::handle given) {
    std::vector<std::string> pieces = pieces_of(given);
    std::string path = joined(pieces, pieces.size());
    nb::object kind = kind_at(c, path);
    if (kind.is_none())
        rt::raise(PyExc_FileNotFoundError, "no file is stored at %s", path.c_str());
    if (is(kind, "folder"))
        rt::raise(PyExc_IsADirectoryError, "%s is a folder", path.c_str());
    return path;
}

nb::object store_read_file(Args &a) {
    Connection c(a, Access::Read);
    std::string path = file_path(c, a[1]);
    nb::object row =
        c.one("SELECT content FROM entries WHERE path = ?", nb::make_tuple(text(path)));
    nb::object data = nb::borrow(row[0]);
    char *buf;
    Py_ssize_t n;
    if (PyBytes_AsStringAndSize(data.ptr(), &buf, &n) < 0)
        rt::throw_current();
    return rt::steal_or_throw(PyUnicode_DecodeUTF8(buf, n, "surrogatepass"));
}

nb::object store_delete_file(Args &a) {
    Connection c(a, Access::Write);
    std::string path = file_path(c, a[1]);
    c.execute("DELETE FROM entries WHERE path = ?", nb::make_tuple(text(path)));
    c.commit();
    return nb::none();
}

nb::object store_list_files(Args &a) {
    std::vector<std::string> pieces = pieces_of(a[1]);
    std::string path = joined(pieces, pieces.size());
    Connection c(a, Access::Read);
    nb::object kind = kind_at(c, path);
    if (kind.is_none())
        rt::raise(PyExc_FileNotFoundError, "no folder is stored at %s", path.c_str());
    if (is(kind, "file"))
        rt::raise(PyExc_NotADirectoryError, "%s is a file", path.c_str());
    nb::list out;
    nb::object rows =
        c.execute("SELECT path FROM entries WHERE parent = ? AND kind = 'file' ORDER BY path",
                  nb::make_tuple(text(path)));
    for (nb::handle row : rows)
        out.append(nb::object(row[0]));
    return out;
}

// ---------------------------------------------------------------------------------------
// AgentFileDB

const char *const FOLDERS[] = {"/data/flows", "/data/flows_simple", "/data/tools",
                               "/data/tools_simple"};

nb::object store(const Args &a) { return a[0].attr("file_db"); }

nb::object agent_init(Args &a) {
    a[0].attr("file_db") = a.g<"FileSQLite">()(a[1]);
    return nb::none();
}

nb::object agent_create_folder(Args &a) {
    nb::object db = store(a);
    for (const char *folder : FOLDERS)
        db.attr("force_add_folder")(folder);
    return nb::none();
}

nb::object agent_delete_file(Args &a) {
    store(a).attr("delete_file")(a[1]);
    return nb::none();
}

nb::object agent_list_file(Args &a) { return store(a).attr("list_files")(a[1]); }

nb::object agent_write_json(Args &a) {
    nb::object content = a.g<"json">().attr("dumps")(a[1]);
    nb::dict kw;
    kw["content"] = content;
    store(a).attr("add_file")(a[2], **kw);
    return nb::none();
}

nb::object agent_read_json(Args &a) {
    try {
        nb::object content = store(a).attr("read_file")(a[1]);
        return a.g<"json">().attr("loads")(content);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_FileNotFoundError) &&
            !e.matches(a.g<"json">().attr("JSONDecodeError")))
            throw;
        return nb::dict();
    }
}

nb::object agent_load_yaml_file(Args &a) {
    nb::handle file_path = a[1];
    nb::object content = store(a).attr("read_file")(file_path);
    try {
        nb::object data = a.g<"yaml">().attr("safe_load")(content);
        if (!rt::truthy(data))
            rt::raise(PyExc_ValueError, "YAML file %S is empty", file_path.ptr());
        return data;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        // Raised while the parse failure is being handled, so it stays attached as the
        // exception during whose handling this one arose.
        nb::object message = rt::steal_or_throw(PyUnicode_FromFormat(
            "Failed to load YAML file %S: %S", file_path.ptr(), e.value().ptr()));
        nb::object exc = rt::steal_or_throw(PyObject_CallOneArg(PyExc_ValueError, message.ptr()));
        PyException_SetContext(exc.ptr(), Py_NewRef(e.value().ptr()));
        PyErr_SetRaisedException(exc.release().ptr());
        throw nb::python_error();
    }
}

} // namespace

void body(rt::Module &m) {
    m.import_("json");
    m.import_("yaml");
    m.import_("os");
    m.import_("sqlite3");

    nb::object none = nb::none();
    nb::object str_ = nb::borrow((PyObject *)&PyUnicode_Type);
    nb::object bool_ = nb::borrow((PyObject *)&PyBool_Type);

    rt::ClassBuilder store_cls(m.ns(), "FileSQLite");
    store_cls.doc("Texts kept by \"/\"-separated path in one SQLite database file.")
        .def({"__init__", {P("self"), P("db_path")}}, store_init)
        .def({"force_add_folder",
              {P("self"), P("path")},
              none,
              "Create the folder at `path` and every folder on the way to it."},
             store_force_add_folder)
        .def({"add_file",
              {P("self"), P("path"), P("content")},
              none,
              "Store the text `content` at `path`, replacing what was stored there."},
             store_add_file)
        .def({"read_file",
              {P("self"), P("path")},
              str_,
              "The text stored at `path`; FileNotFoundError when nothing is."},
             store_read_file)
        .def({"delete_file", {P("self"), P("path")}, none, "Remove the file stored at `path`."},
             store_delete_file)
        .def({"list_files",
              {P("self"), P("path")},
              nb::borrow((PyObject *)&PyList_Type),
              "The paths of the files directly inside the folder `path`, sorted."},
             store_list_files);
    m.set("FileSQLite", store_cls.build());

    rt::ClassBuilder agent(m.ns(), "AgentFileDB");
    agent.def({"__init__", {P("self"), Pd("db_path", nb::str("tmp/test.db"))}}, agent_init)
        .def({"create_folder", {P("self")}}, agent_create_folder)
        .def({"delete_file", {P("self"), P("path")}}, agent_delete_file)
        .def({"list_file", {P("self"), P("path")}}, agent_list_file)
        .def({"write_json", {P("self"), P("json_obj"), P("file_path")}}, agent_write_json)
        .def({"read_json", {P("self"), P("path")}}, agent_read_json)
        .def({"write_yml", {P("self"), P("json_obj"), P("file_path")}}, agent_write_json)
        .def({"load_yaml_file",
              {P("self"), P("file_path", str_), P("ignore_error", bool_, nb::bool_(true))}},
             agent_load_yaml_file);
    m.set("AgentFileDB", agent.build());

    if (m.is_main()) {
        nb::object agent_db = m.get("AgentFileDB")();
        m.set("agent_db", agent_db);
        agent_db.attr("create_folder")();
        nb::dict kw;
        kw["path"] = "/data/tools/out.json";
        nb::object data = agent_db.attr("read_json")(**kw);
        m.set("data", data);
        m.get("print")(data);
    }
}

} // namespace velmorix::utils::file_db
