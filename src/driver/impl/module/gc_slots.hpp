// Cycle collector support for the core's classes that hold Python objects.
//
// A class T takes part by defining
//     int traverse(const GcVisit& visit) const;  // visit(...) every reference it owns that
//                                                // may lead back to it; nonzero stops
//     void clear_references() noexcept;          // drops them, leaving T usable and
//                                                // destructible
// and binding with nb::type_slots(gc_type_slots<T>). The slots look at the C++ object only
// once its constructor has run: the collector may meet an instance between allocation and
// __init__.
#pragma once

#include <vector>

#include "impl/common.hpp"

namespace nivradb {

// The collector's visit callback for one traversal.
class GcVisit {
public:
    GcVisit(visitproc visit, void* arg) noexcept : visit_(visit), arg_(arg) {}

    // Visits each object that is set; returns the first nonzero result of the callback.
    template <typename... Handles>
    int operator()(const Handles&... objects) const {
        int result = 0;
        ((result = result ? result : one(objects)), ...);
        return result;
    }
    // Visits every object of a vector.
    int each(const std::vector<nb::object>& objects) const {
        for (const nb::object& obj : objects)
            if (int result = one(obj)) return result;
        return 0;
    }

private:
    int one(nb::handle obj) const {
        PyObject* ptr = obj.ptr();
        return ptr ? visit_(ptr, arg_) : 0;
    }

    visitproc visit_;
    void* arg_;
};

template <typename T>
int gc_traverse_slot(PyObject* self, visitproc visit, void* arg) {
    // A heap type's instances keep their type alive: the collector must see that reference.
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    return nb::inst_ptr<T>(self)->traverse(GcVisit(visit, arg));
}

template <typename T>
int gc_clear_slot(PyObject* self) {
    if (nb::inst_ready(self)) nb::inst_ptr<T>(self)->clear_references();
    return 0;
}

template <typename T>
inline PyType_Slot gc_type_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(&gc_traverse_slot<T>)},
    {Py_tp_clear, reinterpret_cast<void*>(&gc_clear_slot<T>)},
    {0, nullptr},
};

}  // namespace nivradb
