// The parameter side of CyCursor: bind_one, setinputsizes and the batch methods live in
// cursor_binding.cpp with the bind variables; Python methods of that side that are not
// bound with the rest of the class join it here.
#include "impl/cursor/cursor.hpp"

namespace nivradb {

void bind_cursor_parameter_methods(nb::class_<CyCursor>&) {}

}  // namespace nivradb
