// The document store of the HTTP API tools: AgentFileDB, a facade that keeps JSON texts
// by path, over FileSQLite, which keeps texts under "/"-separated paths in one SQLite
// database file.
#include "runtime/klass.hpp"
#include "velmorix/utils/writer_turn.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace velmorix::utils::file_db {

namespace {

using rt::Args;
using rt::P;
using rt::Pd;
using writer_turn::WriterTurn;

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

// What identifies the content of a database file: a checkpoint writes into it.
struct FileState {
    dev_t dev;
    ino_t ino;
    off_t size;
    long mtime_sec, mtime_nsec, ctime_sec, ctime_nsec;
    bool operator==(const FileState &) const = default;
};

bool file_state(const std::string &path, FileState &out) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return false;
    out = {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
           st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
    return true;
}

bool exists(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// `path` as the path of a "file:" URI: every byte but unreserved ones and "/" encoded.
std::string uri_path(const std::string &path) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            out.push_back((char)c);
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

long sqlite_error_code(const Args &a, nb::python_error &e) {
    if (!e.matches(a.g<"sqlite3">().attr("OperationalError")))
        return -1;
    PyObject *code = PyObject_GetAttrString(e.value().ptr(), "sqlite_errorcode");
    if (!code) {
        PyErr_Clear();
        return -1;
    }
    long value = PyLong_AsLong(code);
    Py_DECREF(code);
    if (value == -1 && PyErr_Occurred())
        PyErr_Clear();
    return value;
}

// SQLITE_READONLY, with any extended code.
bool is_readonly(const Args &a, nb::python_error &e) {
    long code = sqlite_error_code(a, e);
    return code >= 0 && (code & 0xff) == 8;
}

// Whether SQLite could not open a database for want of what it would make beside it: the
// file could not be opened (SQLITE_CANTOPEN), or the folder or the log's index cannot be
// written (SQLITE_READONLY_DIRECTORY, SQLITE_READONLY_CANTINIT).
bool cannot_open_beside(const Args &a, nb::python_error &e) {
    long code = sqlite_error_code(a, e);
    return code >= 0 && ((code & 0xff) == 14 || code == (8 | (6 << 8)) || code == (8 | (5 << 8)));
}

// An open connection to the store's database, closed when the operation ends. Each store
// operation is one transaction; its changes are committed only when it succeeds.
class Connection {
  public:
    // Without a transaction of its own: for statements that are atomic and idempotent alone.
    explicit Connection(const Args &a) : a_(a) { open(); }

    // A writer takes the write lock before its first read, so that what it read (which
    // folders exist) still holds when it writes; a reader sees one state of the store.
    Connection(const Args &a, Access access) : a_(a) {
        open();
        if (access == Access::Write) {
            take_writer_turn();
            execute("BEGIN IMMEDIATE");
        } else {
            execute("BEGIN");
        }
    }

    ~Connection() { close(); }

    nb::object execute(const char *sql, nb::tuple params = nb::tuple()) {
        return conn_.attr("execute")(sql, params);
    }
    nb::object one(const char *sql, nb::tuple params = nb::tuple()) {
        return execute(sql, std::move(params)).attr("fetchone")();
    }
    void commit() { execute("COMMIT"); }

    // Whether the file is read as it lies, without SQLite's locks (see open).
    bool as_it_lies() const { return as_it_lies_; }

    // Whether what was read as the file lies is one state of the store: nothing wrote into
    // the file meanwhile. Always true for a connection with SQLite's locks.
    bool read_one_state() const {
        if (!as_it_lies_)
            return true;
        FileState now;
        return file_state(file_, now) && now == state_ && !exists(file_ + "-wal");
    }

    // Queues behind the other writers of the database. The connection's busy timeout bounds
    // the wait in the queue and SQLite's own waits after it, together.
    void take_writer_turn() {
        if (as_it_lies_ || file().empty())
            return; // a database of this connection alone, or one that cannot be written
        auto started = std::chrono::steady_clock::now();
        nb::object budget = one("PRAGMA busy_timeout")[0];
        long budget_ms = nb::cast<long>(budget);
        switch (turn_.take(file_ + "-lock", budget_ms / 1000.0)) {
        case WriterTurn::Unavailable:
            return;
        case WriterTurn::TimedOut: {
            nb::object error = a_.g<"sqlite3">().attr("OperationalError");
            PyErr_SetString(error.ptr(), "database is locked");
            rt::throw_current();
        }
        case WriterTurn::Taken:
            break;
        }
        auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - started)
                          .count();
        std::string sql =
            "PRAGMA busy_timeout = " + std::to_string(std::max(0L, budget_ms - (long)waited));
        execute(sql.c_str());
    }

  private:
    // Transactions are begun and ended here, not by the driver's implicit ones. The first
    // read happens here: once it has read, a connection keeps the write-ahead log open until
    // it closes, so that a writer ahead does not take itself for the last user of the
    // database, which folds the log into the database and deletes it at its close.
    //
    // A store in a place that cannot be written (a read-only mount, a folder of another
    // user) cannot be opened this way while no connection uses it: reading a database with
    // a write-ahead log needs the log's index beside it, which only a writer of the folder
    // can make. With no log there, everything is in the database file, which is then read
    // as it lies, without SQLite's locks (writes fail with SQLite's readonly error). A
    // writer that may reach the file through another path could write into it meanwhile:
    // the readers check that the file did not change, and read again if it did.
    void open() {
        conn_ = connect(a_, nb::object(a_[0].attr("db_path")));
        try {
            one("PRAGMA schema_version");
            return;
        } catch (nb::python_error &e) {
            if (!cannot_open_beside(a_, e) || file().empty() || exists(file_ + "-wal") ||
                !file_state(file_, state_))
                throw;
        }
        close();
        conn_ = connect(a_, nb::str(("file:" + uri_path(file_) + "?immutable=1").c_str()), true);
        as_it_lies_ = true;
        one("PRAGMA schema_version");
    }

    // The database file, or the empty text for a database of this connection alone.
    const std::string &file() {
        if (!file_known_) {
            nb::object row = one("PRAGMA database_list");
            nb::object name = row[2];
            if (rt::truthy(name)) {
                nb::object encoded = a_.g<"os">().attr("fsencode")(name);
                file_ = PyBytes_AsString(encoded.ptr());
            }
            file_known_ = true;
        }
        return file_;
    }

    void close() {
        if (!conn_.is_valid())
            return;
        // Closing drops an uncommitted transaction; a failure here must not mask the
        // operation's own outcome. The writer's turn passes on after the close.
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyObject *r = PyObject_CallMethod(conn_.ptr(), "close", nullptr);
        if (!r)
            PyErr_Clear();
        Py_XDECREF(r);
        PyErr_Restore(type, value, tb);
        conn_ = nb::object();
    }

    static nb::object connect(const Args &a, nb::handle database, bool uri = false) {
        nb::dict kw;
        kw["timeout"] = BUSY_TIMEOUT_SECONDS;
        kw["isolation_level"] = nb::none();
        if (uri)
            kw["uri"] = true;
        return a.g<"sqlite3">().attr("connect")(database, **kw);
    }

    const Args &a_;
    WriterTurn turn_; // released after the connection is closed
    nb::object conn_;
    std::string file_; // see file()
    bool file_known_ = false, as_it_lies_ = false;
    FileState state_{};
};

// Runs `read` (Connection & -> nb::object) on a connection for reading, again when the
// file it read as it lies changed meanwhile, within the busy timeout.
template <class F> nb::object reading(const Args &a, F &&read) {
    auto started = std::chrono::steady_clock::now();
    for (;;) {
        Connection c(a, Access::Read);
        nb::object result;
        try {
            result = read(c);
        } catch (nb::python_error &) {
            if (c.read_one_state())
                throw;
        }
        if (c.read_one_state())
            return result;
        if (std::chrono::steady_clock::now() - started >
            std::chrono::duration<double>(BUSY_TIMEOUT_SECONDS)) {
            nb::object error = a.g<"sqlite3">().attr("OperationalError");
            PyErr_SetString(error.ptr(), "database is locked");
            rt::throw_current();
        }
    }
}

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

// The path of the database file, resolved against the working directory of the moment
// the store is opened: a later change of directory must not move the store. Names that
// SQLite gives a meaning of its own stay as they are.
nb::object resolved_path(const Args &a, nb::handle given) {
    nb::object path = a.g<"os">().attr("fspath")(given);
    for (const char *special : {"", ":memory:"})
        if (PyUnicode_Check(path.ptr()) && rt::equal(path, nb::str(special)))
            return path;
    return a.g<"os">().attr("path").attr("abspath")(path);
}

nb::object store_init(Args &a) {
    nb::handle self = a[0];
    nb::object db_path = resolved_path(a, a[1]);
    self.attr("db_path") = db_path;
    nb::object os = a.g<"os">();
    nb::object folder = os.attr("path").attr("dirname")(db_path);
    if (rt::truthy(folder)) {
        nb::dict kw;
        kw["exist_ok"] = true;
        os.attr("makedirs")(folder, **kw);
    }
    Connection c(a);
    nb::object mode = c.one("PRAGMA journal_mode")[0];
    nb::object tables = c.one("SELECT count(*) FROM sqlite_master WHERE name = 'entries'")[0];
    bool wal = rt::equal(mode, nb::str("wal"));
    // A store that cannot be written is read as it is.
    if ((wal || c.as_it_lies()) && rt::truthy(tables))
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
    // Each statement is atomic and idempotent alone: no transaction around them. A store
    // that has its table but cannot be written here is read as it is.
    for (const char *sql : SCHEMA) {
        try {
            c.execute(sql);
        } catch (nb::python_error &e) {
            if (!rt::truthy(tables) || !is_readonly(a, e))
                throw;
            break;
        }
    }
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
    return reading(a, [&](Connection &c) {
        std::string path = file_path(c, a[1]);
        nb::object row =
            c.one("SELECT content FROM entries WHERE path = ?", nb::make_tuple(text(path)));
        nb::object data = nb::borrow(row[0]);
        char *buf;
        Py_ssize_t n;
        if (PyBytes_AsStringAndSize(data.ptr(), &buf, &n) < 0)
            rt::throw_current();
        return rt::steal_or_throw(PyUnicode_DecodeUTF8(buf, n, "surrogatepass"));
    });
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
    return reading(a, [&](Connection &c) {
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
        return nb::object(out);
    });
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
