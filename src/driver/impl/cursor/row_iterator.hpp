// Iteration over a cursor's rows, one C call per row into the row buffer, with no Python
// function call per row: the package cursor's own __next__, and an iterator object over it.
#pragma once

#include "impl/common.hpp"

namespace nivradb {

class CyCursor;

// Binds the iterator class as CyCursor._RowIterator and
// CyCursor.rows(cursor, translated_errors=None, translate=None), which makes one: its next
// row is what fetch_next_row(cursor) gives, and it ends where that gives None. An error
// that is an instance of `translated_errors` is passed to `translate`, which raises the
// error that takes its place. Binds CyCursor.next_row_of(cursor), a method of any class,
// which the package's Cursor takes as its __next__: the next row of that package cursor as
// iteration gives it, StopIteration at the end; a closed cursor or one without a result
// raises what the package's fetches raise, and a socket error of the session leaves as the
// package's OperationalError.
void bind_row_iterator(nb::class_<CyCursor>& cls);

}  // namespace nivradb
