#include "testing/bindings.hpp"

namespace nivradb::testing {

void bind_codecs(nb::module_&) {}

}  // namespace nivradb::testing
