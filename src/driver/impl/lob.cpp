// Placeholder classes of a subsystem that is not built yet: the types exist so that the
// namespace is complete; their operations arrive with their subsystem.
#include "impl/bindings.hpp"

namespace nivradb {

class CyLob {};

void bind_lob_class(nb::module_& m) {
    nb::class_<CyLob>(m, "CyLob");
}

}  // namespace nivradb
