// The tokens' bridge to the value codecs: writing a bound value in its bind form and
// building the PUT form of one row value.
#pragma once

#include "impl/sqli/sqli.hpp"
#include "impl/sqltype/sqltype.hpp"

namespace nivradb {

// Writes one element of SQ_BIND.values (a value codec) into the buffer. Anything that is
// not a value codec raises TypeError "Cannot convert X to nivradb.driver.SQLType".
void pack_bind_value(nb::handle value, SendBuffer& buf);

// The PUT form of one row value for a parameter described by `field`: the codec is chosen
// by the parameter's type (variable-length UDTs travel as LVARCHAR, the boolean UDT as
// BOOLEAN, every other type by sqli_datatye_mapping, KeyError when it has none).
nb::bytes put_form(const ParamField& field, nb::handle value);

// The parameter description that the PUT form needs, read from an InputField; TypeError
// "Cannot convert X to nivradb.driver.InputField" for anything else.
ParamField param_field_of(nb::handle input_field);

}  // namespace nivradb
