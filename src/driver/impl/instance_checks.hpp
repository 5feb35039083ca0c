// isinstance as the driver asks it of a value.
//
// A class of the plain metaclass answers in C: the value's type, or a subclass of it. Any
// other class answers through its metaclass's __instancecheck__, which may be Python code:
// an abstract base class such as numbers.Integral or io.IOBase does. So may the check of a
// value whose class is written in Python, which the plain metaclass asks for its __class__
// when the type alone says no. Those checks run on the exit-aware path
// (impl/process_watch.hpp), like any other call into Python code.
#pragma once

#include "impl/common.hpp"

namespace nivradb {

// isinstance(value, cls); `cls` a class or a tuple of them. False while `cls` is None or
// unset (a package class before init_driver binds it). The Python error of the check, if
// it raises one.
bool is_instance_of(nb::handle value, nb::handle cls);

}  // namespace nivradb
