// Classes built from C++ methods over Python bases, the way `types.new_class` does:
// resolve the bases, prepare the namespace with the metaclass, fill it, call the
// metaclass. This is how FastAPI, FastMCP and pydantic BaseModel subclasses are made,
// so their metaclasses see exactly what a class statement would give them.
#pragma once

#include "function.hpp"

#include <string>
#include <vector>

namespace velmorix::rt {

class ClassBuilder {
  public:
    ClassBuilder(nb::handle globals, const char *name, std::vector<nb::object> bases = {});

    ClassBuilder &doc(const char *text);
    // A method; its qualified name is "<Class>.<name>".
    ClassBuilder &def(FnSpec spec, SyncImpl impl, nb::tuple captures = nb::tuple());
    ClassBuilder &def_async(FnSpec spec, AsyncImpl impl, nb::tuple captures = nb::tuple());
    // A class attribute, in namespace order.
    ClassBuilder &attr(const char *name, nb::handle value);
    // An annotated class attribute (`name: annotation [= value]`).
    ClassBuilder &field(const char *name, nb::handle annotation, nb::handle value = nb::handle());
    // Calls the metaclass and gives every method its owner.
    nb::object build(nb::dict kwds = nb::dict());

  private:
    nb::handle globals_;
    std::string name_;
    nb::tuple bases_;
    nb::list order_; // (name, value) pairs, in definition order
    nb::dict annotations_;
    bool has_annotations_ = false;
    const char *doc_ = nullptr;
};

// `super(owner, self)` for a method whose first parameter is self.
nb::object super_of(const Args &a);

} // namespace velmorix::rt
