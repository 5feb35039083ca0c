// Python attributes of the driver's objects with typed setters: the value checks and
// conversions they share, and the property maker.
#pragma once

#include <utility>

#include "impl/common.hpp"

namespace nivradb {

// The value's truth; an error of asking it propagates.
bool truth_of(nb::handle value);

// Text (exactly str) or None, else TypeError "Expected unicode, got <type>".
nb::object text_or_none(nb::handle value);
// Bytes (exactly bytes) or None, else TypeError "Expected bytes, got <type>".
nb::object bytes_or_none(nb::handle value);
// An integer that fits a signed 32-bit field, else OverflowError "value too large to
// convert to int" (TypeError for a value without integer conversion).
std::int32_t to_int32(nb::handle value);

// Deleting an attribute that holds a truth value or a number: NotImplementedError "__del__".
[[noreturn]] void refuse_delete(nb::handle self);
// The deleter function of every attribute that refuses deletion: made once, shared by all
// of them, and kept in the module state.
nb::handle refuse_delete_function();

// The interpreter's `property` (builtins.property), looked up once: every Python attribute
// of every class is made through it at import.
nb::handle builtin_property();

// Defines `name` on `cls` as a property from the three given functions (the deleter may be
// omitted: `del` then raises NotImplementedError "__del__").
template <typename Get, typename Set>
void define_attribute(nb::handle cls, const char* name, Get&& get, Set&& set) {
    nb::handle property = builtin_property();
    cls.attr(name) =
        property(nb::cpp_function(std::forward<Get>(get), nb::arg("self")),
                 nb::cpp_function(std::forward<Set>(set), nb::arg("self"), nb::arg("value").none()),
                 refuse_delete_function());
}

template <typename Get, typename Set, typename Del>
void define_attribute(nb::handle cls, const char* name, Get&& get, Set&& set, Del&& del) {
    nb::handle property = builtin_property();
    cls.attr(name) =
        property(nb::cpp_function(std::forward<Get>(get), nb::arg("self")),
                 nb::cpp_function(std::forward<Set>(set), nb::arg("self"), nb::arg("value").none()),
                 nb::cpp_function(std::forward<Del>(del), nb::arg("self")));
}

// A read-only property.
template <typename Get>
void define_readonly_attribute(nb::handle cls, const char* name, Get&& get) {
    nb::handle property = builtin_property();
    cls.attr(name) = property(nb::cpp_function(std::forward<Get>(get), nb::arg("self")));
}

}  // namespace nivradb
