// Set-up steps whose subsystems are still being built. Each entry moves to its own source
// file when that subsystem lands.
#include "impl/bindings.hpp"
#include "impl/sqli/sqli.hpp"
#include "impl/sqltype/sqltype.hpp"

namespace nivradb {

void setup_converter_dict(nb::module_&) {}

void bind_date_codecs(nb::module_&) {}

void bind_decimal_codecs(nb::module_&) {}

}  // namespace nivradb
