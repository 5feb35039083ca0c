// Set-up steps whose subsystems are still being built. Each entry moves to its own source
// file when that subsystem lands.
#include "impl/bindings.hpp"

namespace nivradb {

void bind_type_classes(nb::module_&) {}

void bind_defaults_class(nb::module_&) {}

void bind_descriptor_classes(nb::module_&) {}

void bind_token_classes(nb::module_&) {}

void bind_codec_classes(nb::module_&) {}

void setup_db_types(nb::module_&) {}

void setup_defaults(nb::module_&) {}

void setup_builtin_tables(nb::module_&) {}

void setup_message_catalogue(nb::module_&) {}

void setup_protocol_header(nb::module_&) {}

void setup_login_constants(nb::module_&) {}

void setup_token_table(nb::module_&) {}

void setup_codec_table(nb::module_&) {}

void setup_trace(nb::module_&) {}

void setup_sql_exception(nb::module_&) {}

void setup_pickling(nb::module_&) {}

}  // namespace nivradb
