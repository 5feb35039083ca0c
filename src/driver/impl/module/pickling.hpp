// Pickling of the driver's classes.
//
// Every published class has one of three pickling kinds, applied by setup_pickling at the
// end of the import, by class name:
//   - own reduction: ApiType and DbType define __reduce__ themselves and are left alone;
//   - refused: __reduce__ and __setstate__ raise TypeError ("... has no default reduction");
//   - state pickling: an object reduces to a call of the module function
//     `_restore_<Class>(cls, checksum, state)`, where `state` is the tuple of the class's
//     pickled fields in the order of their names, followed by the object's attribute
//     dictionary when it has one. When the object has a dictionary or any object-valued field
//     is set, the call gets None as its state and the state is restored afterwards through
//     `__setstate__`, so that reference cycles unpickle correctly.
//
// Registration API for the owners of state-pickled classes
// ---------------------------------------------------------
// Call register_state_pickling<T>() from the class's bind_* function, right after the
// nb::class_<T> is made (setup_pickling runs later in the import):
//
//     auto cls = nb::class_<Transport>(m, "Transport")...;
//     register_state_pickling<Transport>(cls, {
//         pickle_member("_sock", &Transport::sock),
//         pickle_member("max_packet_size", &Transport::max_packet_size),
//     });
//
// T must be default-constructible: a restored object is a default-constructed T whose fields
// are then set from the state, without running the class's Python-level initialiser; its
// operations must therefore fail cleanly (a driver or Python error) on such an object.
// A field that cannot be a plain member is given as PickleField{name, getter, setter, is_object}.
// A state-pickled class that nobody registers still pickles its attribute dictionary only,
// and its restored object is an uninitialised instance that nanobind refuses to use.
// Secrets are never registered as fields (a connection is not picklable at all).
#pragma once

#include <functional>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "impl/common.hpp"

namespace nivradb {

struct PickleField {
    std::string name;
    std::function<nb::object(nb::handle self)> get;
    std::function<void(nb::handle self, nb::handle value)> set;
    // True when the field holds a reference to a Python object (a set one may form a cycle).
    bool is_object = false;
};

// Makes a blank object of `cls` (a subclass of the registered class), ready to be filled.
using PickleFactory = std::function<nb::object(nb::handle cls)>;

// A field table that several classes may share (the requests all pickle the same record):
// it is kept once, with its field list and checksums, however many classes use it.
using SharedPickleFields = std::shared_ptr<const std::vector<PickleField>>;

void register_shared_state_pickling(nb::handle cls, SharedPickleFields fields,
                                    PickleFactory factory);

inline void register_state_pickling(nb::handle cls, std::vector<PickleField> fields,
                                    PickleFactory factory) {
    register_shared_state_pickling(
        cls, std::make_shared<const std::vector<PickleField>>(std::move(fields)),
        std::move(factory));
}

template <typename T>
nb::object make_blank_instance(nb::handle cls) {
    nb::object inst = nb::inst_alloc(cls);
    new (nb::inst_ptr<T>(inst)) T();
    nb::inst_mark_ready(inst);
    return inst;
}

template <typename T>
void register_state_pickling(nb::handle cls, std::vector<PickleField> fields) {
    register_state_pickling(cls, std::move(fields), &make_blank_instance<T>);
}

template <typename T>
void register_shared_state_pickling(nb::handle cls, SharedPickleFields fields) {
    register_shared_state_pickling(cls, std::move(fields), &make_blank_instance<T>);
}

template <typename T, typename M>
PickleField pickle_member(const char* name, M T::* member) {
    PickleField field;
    field.name = name;
    field.get = [member](nb::handle self) -> nb::object {
        return nb::cast(nb::cast<T&>(self).*member);
    };
    field.set = [member](nb::handle self, nb::handle value) {
        nb::cast<T&>(self).*member = nb::cast<M>(value);
    };
    field.is_object = std::is_base_of_v<nb::handle, M>;
    return field;
}

}  // namespace nivradb
