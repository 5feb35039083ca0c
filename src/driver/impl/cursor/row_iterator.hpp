// The iterator over a cursor's rows that the package's `for row in cursor` runs on: each
// step is one C call into the row buffer, with no Python function call per row.
#pragma once

#include "impl/common.hpp"

namespace nivradb {

class CyCursor;

// Binds the iterator class as CyCursor._RowIterator and
// CyCursor.rows(cursor, translated_errors=None, translate=None), which makes one: its next
// row is what fetch_next_row(cursor) gives, and it ends where that gives None. An error
// that is an instance of `translated_errors` is passed to `translate`, which raises the
// error that takes its place.
void bind_row_iterator(nb::class_<CyCursor>& cls);

}  // namespace nivradb
