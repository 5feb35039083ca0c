#include "testing/bindings.hpp"

namespace nivradb::testing {

void bind_tokens(nb::module_&) {}

}  // namespace nivradb::testing
