// The tokens' bridge to the value codecs: writing a bound value in its bind form and
// building the PUT form of one row value.
#pragma once

#include "impl/sqli/sqli.hpp"

namespace nivradb {

// Writes one element of SQ_BIND.values (a value codec) into the buffer. Anything that is
// not a value codec raises TypeError "Cannot convert X to nivradb.driver.SQLType".
void pack_bind_value(nb::handle value, SendBuffer& buf);

// The PUT form of one row value, encoded as the parameter description `input_field`
// (an InputField) asks.
nb::bytes put_form(nb::handle input_field, nb::handle value);

}  // namespace nivradb
