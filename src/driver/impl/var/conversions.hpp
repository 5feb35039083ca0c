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

// True for a file object opened for binary reading, false for anything that is no stream
// of the io module; any other stream (a file opened for text or for writing only, a text
// stream, a binary stream without a file mode such as io.BytesIO) is refused with the
// ProgrammingError ERR_UNUSABLE_FILE_VALUE, which says what to pass instead.
bool is_rb_file(nb::handle value);

// True for a binary stream without a file mode (io.BytesIO, a buffered reader over one):
// a parameter value of execute and executemany that binds as the bytes it holds.
bool is_modeless_binary_stream(nb::handle value);
// The bytes of such a stream from its position to its end, read now; TypeError when its
// read gives anything but bytes.
nb::object read_stream_bytes(nb::handle stream);

// True for one of the package's large objects (a LOB or an AsyncLOB).
bool is_lob_object(nb::handle value);
// The handle (a CyLob) behind a package large object; TypeError "Expected CyLob, got X"
// when it holds anything else.
nb::object lob_handle_of(nb::handle lob);

}  // namespace nivradb
