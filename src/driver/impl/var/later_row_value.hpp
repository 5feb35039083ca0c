// A batch types each parameter from its first value. A later row's value of another Python
// type that the column takes as well goes with the batch's values: a type that holds both
// replaces the variable's (a date or a naive datetime among aware ones, say), or the value
// becomes the text that the variable's text type sends (an int among str). A value that
// cannot go with them is refused, naming both types.
#pragma once

#include <cstdint>

#include "impl/common.hpp"

namespace nivradb {

class CyVar;

// The value to store at row `row_num` of `var`, whose type was set from a value by the
// driver and refuses `value` (not None) as it stands; `var`'s type and its rows before
// `row_num` may change to hold it. Raises NotSupportedError ERR_BATCH_VALUE_OF_OTHER_TYPE
// for a value that cannot go with the rows before it.
nb::object fit_later_row_value(CyVar& var, nb::handle value, std::uint32_t row_num);

}  // namespace nivradb
