// C++20 coroutines as Python coroutines.
//
// A C++ implementation of an `async def` returns `Coro`; `co_await` on any Python
// awaitable suspends it and hands the awaitable's iterator to the Python-side driver,
// which delegates send/throw to it exactly as `yield from` does. Futures yielded by
// that iterator travel up to the event loop unchanged; cancellation arrives as a
// CancelledError thrown out of the `co_await`, and C++ destructors run as it unwinds.
//
// Rules for implementations: take arguments by value, and never `co_await` inside a
// `catch` block (record what is needed, leave the block, then await).
//
// What a coroutine holds while it is suspended must be visible to the cycle collector, as
// a generator frame's arguments and locals are: an asyncio program makes cycles through
// its coroutines all the time (an object holding the task that runs its own method), and
// a reference the collector cannot see keeps such a cycle alive for good. The parameters
// (an Args, nb::object parameters) and the awaited iterator are seen; a C++ local is not,
// unless it is a frame root. So, in a coroutine's body:
//  - a Python reference that lives across an await is an `rt::Local` (or a `Pending`),
//    never an nb::object; a handle to an argument (`nb::handle self = a[0];`) is fine;
//  - what is awaited is a named Local: `rt::Local<> call = obj.attr("m")(x);` then
//    `co_await call;` (or `co_await std::move(call)` to let it go at once), so that no
//    temporary of the expression (a lookup's cached result, an argument) spans the await.
// Awaiting anything else does not compile; tests/runtime's source rules check both points
// over every coroutine of the package.
#pragma once

#include "function.hpp"

#include <coroutine>
#include <cstdint>
#include <exception>
#include <type_traits>

namespace velmorix::rt {

// A Python reference held by a coroutine's frame across its awaits: an nb::object (or one
// of its typed forms, `Local<nb::list>`) that the coroutine's traverse visits.
template <typename T = nb::object> class Local : public T, private FrameRoot {
    static_assert(std::is_base_of_v<nb::object, T>, "a Local holds an nb::object");

  public:
    Local() : T(), FrameRoot(&visit) {}
    Local(const Local &o) : T(static_cast<const T &>(o)), FrameRoot(&visit) {}
    Local(Local &&o) noexcept : T(static_cast<T &&>(o)), FrameRoot(&visit) {}
    // From anything that makes a T: an nb::object, a call's result, a lookup.
    template <typename A>
        requires(!std::is_same_v<std::remove_cvref_t<A>, Local> && std::is_constructible_v<T, A &&>)
    Local(A &&value) : T(std::forward<A>(value)), FrameRoot(&visit) {}

    Local &operator=(const Local &o) {
        T::operator=(static_cast<const T &>(o));
        return *this;
    }
    Local &operator=(Local &&o) noexcept {
        T::operator=(static_cast<T &&>(o));
        return *this;
    }
    Local &operator=(T value) {
        T::operator=(std::move(value));
        return *this;
    }

  private:
    static int visit(const FrameRoot *r, visitproc visit, void *arg) {
        Py_VISIT(static_cast<const Local *>(r)->ptr());
        return 0;
    }
};

template <typename T> struct is_local : std::false_type {};
template <typename T> struct is_local<Local<T>> : std::true_type {};

class Coro {
  public:
    struct promise_type;
    using handle_type = std::coroutine_handle<promise_type>;

    struct Awaiter {
        promise_type *promise;
        PyObject *iter; // owned until handed to the promise
        bool await_ready() const noexcept { return false; }
        void await_suspend(handle_type) noexcept {
            promise->delegate = iter;
            iter = nullptr;
        }
        nb::object await_resume();
        ~Awaiter() { Py_XDECREF(iter); }
    };

    struct promise_type {
        nb::object result;
        std::exception_ptr error;
        PyObject *delegate = nullptr;     // iterator of the awaitable being awaited
        PyObject *resume_value = nullptr; // what the awaitable returned
        PyObject *resume_error = nullptr; // or the exception it raised

        // The coroutine's parameters live in its frame for its whole life, as a generator
        // frame's arguments do; the cycle collector sees what they hold through these.
        static constexpr size_t max_params = 6;
        struct Root {
            const void *where = nullptr;
            bool is_args = false;
        };
        Root params[max_params];
        uint8_t n_params = 0;

        // Locals, caught exceptions and iterations that live in the frame.
        FrameRoots roots;

        promise_type() { adopt_frame(); }
        template <typename... Ps> explicit promise_type(Ps &...ps) {
            static_assert(sizeof...(Ps) <= max_params, "too many coroutine parameters");
            (note_param(ps), ...);
            adopt_frame();
        }
        // The frame is allocated here so that its promise knows which objects are its own.
        static void *operator new(std::size_t size);
        static void operator delete(void *frame, std::size_t size) noexcept;
        void adopt_frame() noexcept;
        template <typename T> void note_param(T &p) {
            if constexpr (std::is_same_v<std::remove_cv_t<T>, Args>)
                params[n_params++] = {&p, true};
            else if constexpr (std::is_base_of_v<nb::object, std::remove_cv_t<T>>)
                params[n_params++] = {static_cast<const nb::object *>(&p), false};
            else
                static_assert(std::is_trivially_destructible_v<T>,
                              "a coroutine parameter that may hold Python references must be "
                              "an Args or an nb::object, so that the cycle collector sees it");
        }
        int traverse(visitproc visit, void *arg) const;

        Coro get_return_object() { return Coro(handle_type::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_value(nb::object v) { result = std::move(v); }
        void unhandled_exception() { error = std::current_exception(); }
        // `co_await local`: the Local keeps the awaitable, visibly, until it is reassigned.
        template <typename T> Awaiter await_transform(Local<T> &awaitable) {
            return await_iter(awaitable);
        }
        // `co_await std::move(local)`: the awaitable is let go once its iterator is taken.
        template <typename T> Awaiter await_transform(Local<T> &&awaitable) {
            nb::object taken = static_cast<T &&>(awaitable);
            return await_iter(taken);
        }
        // Anything else is refused: the temporaries of the awaited expression could span
        // the await, out of the collector's sight.
        template <typename T>
            requires(!is_local<std::remove_cvref_t<T>>::value)
        void await_transform(T &&) {
            static_assert(is_local<std::remove_cvref_t<T>>::value,
                          "await a named rt::Local: temporaries of the awaited expression are "
                          "not visible to the cycle collector while the coroutine is suspended");
        }
        Awaiter await_iter(nb::handle awaitable);
        ~promise_type() {
            Py_XDECREF(delegate);
            Py_XDECREF(resume_value);
            Py_XDECREF(resume_error);
        }
    };

    Coro() = default;
    explicit Coro(handle_type h) : h_(h) {}
    Coro(Coro &&o) noexcept : h_(std::exchange(o.h_, {})) {}
    Coro &operator=(Coro &&o) noexcept {
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, {});
        }
        return *this;
    }
    Coro(const Coro &) = delete;
    ~Coro() { reset(); }

    handle_type release() { return std::exchange(h_, {}); }

  private:
    void reset() {
        if (h_)
            h_.destroy();
        h_ = {};
    }
    handle_type h_;
};

// Wraps a not-yet-started C++ coroutine as a Python coroutine object named `qualname`.
nb::object wrap_coro(Coro c, nb::handle name, nb::handle qualname);

// `async with cm as value:` helpers. `enter` returns the awaitable of __aenter__ and
// stores the bound __aexit__ in `exit`; after the body, await `exit_awaitable(...)`
// with the exception that ended the body (or none) and test its truth to know whether
// the exception was suppressed.
nb::object async_enter(nb::handle cm, nb::object &exit);
nb::object exit_awaitable(nb::handle exit, PyObject *exc /* nullable */);

// An asynchronous context manager whose two halves are C++ coroutines over one state
// object, for what Python writes as an `@asynccontextmanager` generator (lifespans).
// `__aenter__` runs `enter(state)`, whose result is the `as` value; `__aexit__` runs
// `exit(state, exc)` with the exception that ended the block (None when it ended
// normally) and, like any `__aexit__`, returns a true value to suppress it.
using AsyncEnterImpl = Coro (*)(nb::object state);
using AsyncExitImpl = Coro (*)(nb::object state, nb::object exc);
nb::object make_async_context_manager(nb::handle qualname, nb::object state,
                                      AsyncEnterImpl enter, AsyncExitImpl exit);

// Nested `async with` blocks as one asynchronous context manager: entering it calls each
// of `factories` with `arg`, in order, and enters the context manager it returns; leaving
// it leaves them in reverse order. Exceptions travel exactly as through nested blocks:
// a failure while entering leaves the ones already entered, an outer block can suppress
// what an inner one raised, and an exception raised while leaving replaces the one that
// was travelling (with that one as its context).
nb::object nested_async_context(nb::handle qualname, nb::list factories, nb::object arg);

// An exception caught in C++ code, kept so that it can be re-raised after an await. In a
// coroutine's frame it is a root: its traceback leads to frames whose locals often lead
// back to the coroutine.
struct Pending : private FrameRoot {
    PyObject *exc = nullptr; // owned exception instance
    Pending() noexcept : FrameRoot(&visit) {}
    Pending(const Pending &) = delete;
    Pending(Pending &&o) noexcept : FrameRoot(&visit), exc(std::exchange(o.exc, nullptr)) {}
    ~Pending() { Py_XDECREF(exc); }
    // Records the exception that is being handled (call inside a catch block).
    void capture();
    explicit operator bool() const { return exc != nullptr; }
    [[noreturn]] void rethrow();

  private:
    static int visit(const FrameRoot *r, visitproc visit, void *arg) {
        Py_VISIT(static_cast<const Pending *>(r)->exc);
        return 0;
    }
};

} // namespace velmorix::rt
