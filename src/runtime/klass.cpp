/*
 * Builds a class in the order a class statement does. The constructor takes the bases, and def,
 * def_async, attr and field record namespace entries in order. build() resolves the bases, has the
 * metaclass prepare a namespace, fills it, calls the metaclass, then gives each method its owner
 * so super_of can work.
 */
#include "klass.hpp"

namespace velmorix::rt {

ClassBuilder::ClassBuilder(nb::handle globals, const char *name, std::vector<nb::object> bases)
    : globals_(globals), name_(name) {
    nb::list b;
    for (auto &x : bases)
        b.append(x);
    bases_ = nb::tuple(b);
}

ClassBuilder &ClassBuilder::doc(const char *text) {
    doc_ = text;
    return *this;
}

ClassBuilder &ClassBuilder::def(FnSpec spec, SyncImpl impl, nb::tuple captures) {
    std::string qual = name_ + "." + spec.name;
    // qualname points into qual, which lives only until this method returns; make_function is
    // called before then.
    spec.qualname = qual.c_str();
    const char *n = spec.name;
    return attr(n, make_function(globals_, std::move(spec), impl, std::move(captures)));
}

ClassBuilder &ClassBuilder::def_async(FnSpec spec, AsyncImpl impl, nb::tuple captures) {
    std::string qual = name_ + "." + spec.name;
    spec.qualname = qual.c_str();
    const char *n = spec.name;
    return attr(n, make_async_function(globals_, std::move(spec), impl, std::move(captures)));
}

ClassBuilder &ClassBuilder::attr(const char *name, nb::handle value) {
    order_.append(nb::make_tuple(nb::str(name), value));
    return *this;
}

ClassBuilder &ClassBuilder::field(const char *name, nb::handle annotation, nb::handle value) {
    has_annotations_ = true;
    annotations_[name] = annotation;
    // With no value, only the annotation is recorded, as `x: int` does in a class body.
    if (value.is_valid())
        attr(name, value);
    return *this;
}

nb::object ClassBuilder::build(nb::dict kwds) {
    nb::object types = import_module("types");
    // resolve_bases may replace bases through their __mro_entries__. The original tuple is stored
    // as __orig_bases__ only when the result differs.
    nb::object resolved = types.attr("resolve_bases")(bases_);
    // types is a module like any other: what a caller put in its place is checked before
    // it is taken apart.
    nb::object prepared = types.attr("prepare_class")(nb::str(name_.c_str()), resolved, kwds);
    if (!PyTuple_Check(prepared.ptr()) || PyTuple_GET_SIZE(prepared.ptr()) != 3 ||
        !PyDict_Check(PyTuple_GET_ITEM(prepared.ptr(), 2)))
        raise(PyExc_TypeError,
              "types.prepare_class() must return a tuple (metaclass, namespace, kwds)");
    nb::object meta = nb::borrow(PyTuple_GET_ITEM(prepared.ptr(), 0));
    nb::object ns = nb::borrow(PyTuple_GET_ITEM(prepared.ptr(), 1));
    nb::dict kw = nb::borrow<nb::dict>(PyTuple_GET_ITEM(prepared.ptr(), 2));
    // __module__ is the defining module's __name__, read when build runs.
    ns["__module__"] = lookup_global(globals_, str<"__name__">());
    ns["__qualname__"] = nb::str(name_.c_str());
    if (doc_)
        ns["__doc__"] = nb::str(doc_);
    if (has_annotations_)
        ns["__annotations__"] = annotations_;
    // Entries are set in recorded order, so a name given twice ends with its last value.
    for (nb::handle item : iterate(order_)) {
        nb::tuple t = nb::borrow<nb::tuple>(item);
        ns[t[0]] = t[1];
    }
    if (!resolved.is(bases_) && !resolved.equal(bases_))
        ns["__orig_bases__"] = bases_;
    // kw holds the class keywords that prepare_class left over after taking out the metaclass.
    nb::object cls = meta(nb::str(name_.c_str()), resolved, ns, **kw);
    set_owner(cls);
    return cls;
}

nb::object super_of(const Args &a) {
    // A metaclass can call a method before the class it belongs to exists.
    if (!a.owner().is_valid())
        raise(PyExc_RuntimeError, "super(): empty __class__ cell");
    nb::handle super = (PyObject *)&PySuper_Type;
    // a[0] is the method's first bound argument, its self.
    return super(a.owner(), a[0]);
}

} // namespace velmorix::rt
