// Set-up steps whose subsystems are still being built. Each entry moves to its own source
// file when that subsystem lands.
#include "impl/bindings.hpp"
#include "impl/sqli/sqli.hpp"
#include "impl/sqltype/sqltype.hpp"

namespace nivradb {

void bind_defaults_class(nb::module_&) {}

void setup_defaults(nb::module_&) {}

void setup_builtin_tables(nb::module_&) {}

void setup_message_catalogue(nb::module_&) {}

void setup_protocol_header(nb::module_&) {}

void setup_login_constants(nb::module_&) {}

void setup_sql_exception(nb::module_&) {}

void setup_converter_dict(nb::module_&) {}

void setup_pickling(nb::module_&) {}

void bind_date_codecs(nb::module_&) {}

void bind_decimal_codecs(nb::module_&) {}

}  // namespace nivradb
