// Helpers for the token families: making Python objects of bound classes from C++ without
// their Python constructors (replies create many descriptors on the reading path), and
// registering token classes for readying.
#pragma once

#include <new>
#include <utility>

#include "impl/sqli/sqli.hpp"

namespace nivradb {

// A new T, constructed from `args`, wrapped in its Python object; the class must be bound.
template <typename T, typename... Args>
std::pair<nb::object, T*> new_instance(Args&&... args) {
    nb::object obj = nb::inst_alloc(nb::type<T>());
    T* ptr = nb::inst_ptr<T>(obj);
    new (ptr) T(std::forward<Args>(args)...);
    nb::inst_mark_ready(obj);
    return {std::move(obj), ptr};
}

// Registers a token class whose constructor takes no arguments.
template <typename T, typename Base = Sqli>
void register_token(ClassRegistry& reg, const char* name) {
    reg.add(name, [name](nb::module_& m) { nb::class_<T, Base>(m, name).def(nb::init<>()); });
}

}  // namespace nivradb
