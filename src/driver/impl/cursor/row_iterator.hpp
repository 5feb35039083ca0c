// Iteration over a cursor's rows with no Python call per row: the base class of the
// package's Cursor, whose iteration slot is a C function of the core.
#pragma once

#include "impl/common.hpp"

namespace nivradb {

class CyCursor;

// Binds CyCursor._RowSource, the class RowSource: the base class of the package's Cursor.
// An instance holds its core cursor in `_cyobj` (read, set and deleted as an attribute), and
// is its own iterator's step: its `__next__` (the class's iteration slot, which a subclass
// that defines no __next__ of its own inherits as the same C function) is the next row as
// iteration gives it, and StopIteration after the last. A row waiting in the buffer is
// handed out with no Python call; a closed cursor or one without a result raises what the
// package's fetches raise (the subclass's `_result_impl`, called then only), and a socket
// error of the session leaves as the package's OperationalError.
void bind_row_source(nb::class_<CyCursor>& cls);

}  // namespace nivradb
