// Fetch converters: when a fetch variable asks for another Python type than its column's
// own, the converter for the pair (column internal type, variable internal type) is looked
// up once in converter_dict and applied to every fetched value that is not None.
#pragma once

#include "impl/common.hpp"

namespace nivradb {

// Stores in `conv_func` the converter (a callable, or None for none needed) from the column's
// database type to the variable's; a pair without one raises ERR_INCONSISTENT_DATATYPES and
// leaves `conv_func` as it was.
void conversion_helper(nb::handle var_dbtype, nb::object& conv_func, nb::handle col_dbtype);

// True for a file object opened for binary reading, false for anything that is no file;
// ValueError "rb mode required for file <name>" for a file in another mode.
bool is_rb_file(nb::handle value);

// True for one of the package's large objects (a LOB or an AsyncLOB).
bool is_lob_object(nb::handle value);
// The handle (a CyLob) behind a package large object; TypeError "Expected CyLob, got X"
// when it holds anything else.
nb::object lob_handle_of(nb::handle lob);

}  // namespace nivradb
