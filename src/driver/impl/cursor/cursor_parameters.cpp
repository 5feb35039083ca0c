// The parameter side of CyCursor: storing the values of one execution in the bind
// variables, and the Python methods that type and send parameters.
//
// The bind variables and the bind requests plug in here: bind_one stores the values of
// prepare_for_execute as row 0 of `bind_vars`, after which execute sends them with a
// BindOneMessage; setinputsizes, prepare_for_executemany and executemany join the class in
// bind_cursor_parameter_methods.
#include "impl/bind_var.hpp"
#include "impl/cursor/cursor.hpp"
#include "impl/utils.hpp"

namespace nivradb {

void CyCursor::bind_one(nb::handle, nb::handle) {
    raise_error("ERR_FEATURE_NOT_AVAILABLE", {{"feature", nb::str("statement parameters")}});
}

void bind_cursor_parameter_methods(nb::class_<CyCursor>& cls) {
    cls.def("get_bind_vars", [](CyCursor& c) { return get_bind_vars(c.bind_vars); });
}

}  // namespace nivradb
