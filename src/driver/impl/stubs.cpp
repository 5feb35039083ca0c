// Set-up steps whose subsystems are still being built. Each entry moves to its own source
// file when that subsystem lands.
#include "impl/bindings.hpp"
#include "impl/sqli/sqli.hpp"
#include "impl/sqltype/sqltype.hpp"

namespace nivradb {

}  // namespace nivradb
