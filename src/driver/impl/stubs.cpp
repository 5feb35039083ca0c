// Set-up steps whose subsystems are still being built. Each entry moves to its own source
// file when that subsystem lands.
#include "impl/bindings.hpp"

namespace nivradb {

void bind_type_classes(nb::module_&) {}

void bind_descriptor_classes(nb::module_&) {}

void bind_token_classes(nb::module_&) {}

void bind_codec_classes(nb::module_&) {}

void setup_db_types(nb::module_&) {}

void setup_token_table(nb::module_&) {}

void setup_codec_table(nb::module_&) {}

void setup_trace(nb::module_&) {}

void setup_converter_dict(nb::module_&) {}

}  // namespace nivradb
