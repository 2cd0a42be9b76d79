// The writers' queue of the document store (writer_turn.hpp).
//
// The writers of one database file, in every process, take turns through an exclusive
// flock on a file beside it. SQLite's own lock waits are polls whose pause grows to 100 ms,
// so under load a writer that has waited long keeps losing the lock to newcomers, which
// poll sooner, and fails after the busy timeout while the work queued ahead of it was
// small; the kernel hands a released flock to the writers waiting on it instead. The lock
// goes with the process that holds it, whatever way that process ends, and no forked child
// keeps it (LockFiles).
#include "velmorix/utils/writer_turn.hpp"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

namespace velmorix::utils::writer_turn {

namespace {

[[noreturn]] void raise_os_error(int error, const std::string &path) {
    errno = error;
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
    rt::throw_current();
}

// The lock files this process has open, each with a token for its opening. A child made by
// fork shares its parent's open files, and with them a flock that a thread of the parent
// holds or is about to get; were the child to keep them, that turn would last as long as
// the child, whatever the parent does. The child closes its copies as it starts, before
// any code of its own runs, and a lock file is opened and closed only between the fork
// handlers, so that none slips through.
class LockFiles {
  public:
    static LockFiles &get() {
        static LockFiles *files = new LockFiles(); // used by fork handlers: never destroyed
        return *files;
    }

    // The lock file opened (created when needed), or -1 with errno set.
    int open(const std::string &path, uint64_t &token) {
        std::lock_guard<std::mutex> guard(m_);
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        int error = errno;
        if (fd >= 0) {
            token = next_++;
            open_[fd] = token;
        }
        errno = error;
        return fd;
    }

    // Ends the turn held through `fd`, if any, and closes it, unless it is not this
    // opening's any more (a fork closed it in this process).
    void release(int fd, uint64_t token) {
        std::lock_guard<std::mutex> guard(m_);
        auto it = open_.find(fd);
        if (it == open_.end() || it->second != token)
            return;
        open_.erase(it);
        // Unlocked first: the turn ends here even if a descriptor of it were left elsewhere.
        ::flock(fd, LOCK_UN);
        ::close(fd);
    }

  private:
    LockFiles() { pthread_atfork(&prepare, &parent, &child); }
    static void prepare() { get().m_.lock(); }
    static void parent() { get().m_.unlock(); }
    static void child() {
        LockFiles &files = get();
        for (auto &[fd, token] : files.open_)
            ::close(fd);
        files.open_.clear();
        files.m_.unlock();
    }

    std::mutex m_;
    std::unordered_map<int, uint64_t> open_;
    uint64_t next_ = 1;
};

// A wait for the turn, shared with the thread that waits on the lock.
struct Wait {
    std::mutex m;
    std::condition_variable cv;
    int fd = -1, error = 0;
    uint64_t token = 0;
    bool done = false, abandoned = false;
};

} // namespace

WriterTurn::~WriterTurn() {
    if (fd_ >= 0)
        LockFiles::get().release(fd_, token_);
}

WriterTurn::Outcome WriterTurn::take(const std::string &lock_path, double seconds) {
    LockFiles &files = LockFiles::get();
    uint64_t token = 0;
    int fd = files.open(lock_path, token);
    if (fd < 0) {
        if (errno == EROFS || errno == EACCES || errno == EPERM)
            return Unavailable;
        raise_os_error(errno, lock_path);
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        fd_ = fd;
        token_ = token;
        return Taken;
    }
    if (errno != EWOULDBLOCK) {
        int error = errno;
        files.release(fd, token);
        raise_os_error(error, lock_path);
    }
    if (seconds <= 0) {
        files.release(fd, token);
        return TimedOut;
    }
    // flock has no time limit, so a thread of its own waits on it; given up on, that
    // thread lets the turn go as soon as it gets it.
    auto wait = std::make_shared<Wait>();
    wait->fd = fd;
    wait->token = token;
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
                LockFiles::get().release(wait->fd, wait->token);
            wait->cv.notify_all();
        }).detach();
    } catch (const std::system_error &) {
        files.release(fd, token);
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
        return TimedOut;
    if (wait->error) {
        files.release(fd, token);
        raise_os_error(wait->error, lock_path);
    }
    fd_ = fd;
    token_ = token;
    return Taken;
}

} // namespace velmorix::utils::writer_turn
