// Placeholder classes of a subsystem that is not built yet: the types exist so that the
// namespace is complete; their operations arrive with their subsystem.
#include "impl/bindings.hpp"

namespace nivradb {

class Protocol {};

void bind_protocol_class(nb::module_& m) {
    nb::class_<Protocol>(m, "Protocol");
}

}  // namespace nivradb
