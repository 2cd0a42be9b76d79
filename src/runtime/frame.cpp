// The roots a coroutine frame keeps: what C++ objects living in the frame own, linked into
// the frame's promise so that the coroutine's traverse reaches them.
#include "rt.hpp"

namespace velmorix::rt {

namespace {
// Set while a coroutine's body runs on this thread (each interpreter thread drives its own).
thread_local FrameRoots *running_roots = nullptr;
} // namespace

FrameRoot::FrameRoot(VisitFn visit) noexcept : visit_(visit) {
    // Only an object inside the running coroutine's own frame belongs to it: one on the C
    // stack of a helper the body called, or in a container on the heap, is owned by
    // something the collector does not attribute to the coroutine.
    if (FrameRoots *roots = running_roots; roots && roots->holds(this))
        roots->link(this);
}

FrameRoot::~FrameRoot() {
    if (next_ && next_ != this) {
        prev_->next_ = next_;
        next_->prev_ = prev_;
    }
}

FrameRoots::FrameRoots() noexcept = default;

FrameRoots::~FrameRoots() {
    // Whatever is still linked outlives the list (it cannot, in a frame destroyed in order,
    // but a root must never point at a list that is gone).
    for (FrameRoot *r = head_.next_; r != &head_;) {
        FrameRoot *next = r->next_;
        r->prev_ = r->next_ = nullptr;
        r = next;
    }
    head_.prev_ = head_.next_ = &head_;
}

void FrameRoots::set_frame(const void *begin, size_t size) noexcept {
    begin_ = static_cast<const char *>(begin);
    end_ = begin_ + size;
}

void FrameRoots::link(FrameRoot *r) noexcept {
    r->prev_ = head_.prev_;
    r->next_ = &head_;
    head_.prev_->next_ = r;
    head_.prev_ = r;
}

int FrameRoots::traverse(visitproc visit, void *arg) const {
    for (const FrameRoot *r = head_.next_; r != &head_; r = r->next_)
        if (int v = r->visit_(r, visit, arg))
            return v;
    return 0;
}

FrameRoots::Running::Running(FrameRoots *roots) noexcept : saved_(running_roots) {
    running_roots = roots;
}

FrameRoots::Running::~Running() { running_roots = saved_; }

FrameRoots *FrameRoots::running() noexcept { return running_roots; }

} // namespace velmorix::rt
