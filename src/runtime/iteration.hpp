// Loops over Python objects, as `for` loops in Python run them.
//
// nanobind's own range-for over an nb::list or nb::tuple walks the raw item array, and over
// an nb::dict hands out borrowed keys and values: a loop body that runs user code (a
// `__str__`, an `__eq__`, a property) which shrinks the list or empties the dict reads
// freed memory. And a range expression built from a chain of lookups
// (`self.attr("a").attr("b")`) keeps only the last one alive for the loop. Every loop over
// a Python object therefore goes through these: the object being walked and the current
// item are owned by the loop, a list shrinking under it ends the loop as a list iterator
// does, a dict changing size raises as it does in Python. tests/runtime's source rules
// check that no range-for over a Python object bypasses them.
#pragma once

#include <array>
#include <cstddef>
#include <utility>

namespace velmorix::rt {

// `for x in iterable:` -- for (nb::handle x : rt::iterate(iterable))
// The handle stays valid until the next step.
class Iteration : private FrameRoot {
  public:
    explicit Iteration(nb::object iterable);

    struct End {};
    class Step {
      public:
        explicit Step(Iteration *it) : it_(it) {}
        nb::handle operator*() const { return it_->current_; }
        Step &operator++() {
            it_->advance();
            return *this;
        }
        bool operator!=(End) const { return it_->current_.is_valid(); }

      private:
        Iteration *it_;
    };
    Step begin() {
        advance();
        return Step(this);
    }
    End end() const { return {}; }

  private:
    void advance();
    static int visit(const FrameRoot *r, visitproc visit, void *arg);
    nb::object source_;  // the list or tuple walked by index, or the iterator
    nb::object current_; // the item handed to the loop body
    Py_ssize_t index_ = 0;
    bool indexed_ = false;
};

inline Iteration iterate(nb::object iterable) { return Iteration(std::move(iterable)); }

// `for key, value in mapping.items():` -- for (auto [key, value] : rt::items(mapping))
// A dict is walked directly (and raises "dictionary changed size during iteration" as its
// items view does); any other mapping through its items(), each item unpacked as Python
// unpacks a pair. Both handles stay valid until the next step.
class ItemsIteration : private FrameRoot {
  public:
    explicit ItemsIteration(nb::object mapping);

    struct End {};
    class Step {
      public:
        explicit Step(ItemsIteration *it) : it_(it) {}
        std::pair<nb::handle, nb::handle> operator*() const { return {it_->key_, it_->value_}; }
        Step &operator++() {
            it_->advance();
            return *this;
        }
        bool operator!=(End) const { return it_->key_.is_valid(); }

      private:
        ItemsIteration *it_;
    };
    Step begin() {
        advance();
        return Step(this);
    }
    End end() const { return {}; }

  private:
    void advance();
    static int visit(const FrameRoot *r, visitproc visit, void *arg);
    nb::object source_; // the dict, or the iterator over the mapping's items()
    nb::object key_, value_;
    Py_ssize_t pos_ = 0, size_ = 0;
    bool dict_ = false;
};

inline ItemsIteration items(nb::object mapping) { return ItemsIteration(std::move(mapping)); }

// `a, b = value` (N names): the values, or the exception that unpacking raises in Python.
std::vector<nb::object> unpack(nb::handle value, size_t n);
// The same values as a tuple of exactly n items.
nb::tuple unpacked(nb::handle value, size_t n);
template <size_t N> std::array<nb::object, N> unpack(nb::handle value) {
    std::vector<nb::object> got = unpack(value, N);
    std::array<nb::object, N> out;
    for (size_t i = 0; i < N; ++i)
        out[i] = std::move(got[i]);
    return out;
}

} // namespace velmorix::rt
