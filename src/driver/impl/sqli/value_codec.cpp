#include "impl/sqli/value_codec.hpp"

namespace nivradb {

void pack_bind_value(nb::handle value, SendBuffer&) {
    raise_cannot_convert(value, "nivradb.driver.SQLType");
}

nb::bytes put_form(nb::handle input_field, nb::handle) {
    raise_cannot_convert(input_field, "nivradb.driver.InputField");
}

}  // namespace nivradb
