// Placeholder classes of a subsystem that is not built yet: the types exist so that the
// namespace is complete; their operations arrive with their subsystem.
#include "impl/bindings.hpp"

namespace nivradb {

class CyConnection {};

void bind_connection_class(nb::module_& m) {
    nb::class_<CyConnection>(m, "CyConnection");
}

}  // namespace nivradb
