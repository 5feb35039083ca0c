// Placeholder classes of a subsystem that is not built yet: the types exist so that the
// namespace is complete; their operations arrive with their subsystem.
#include "impl/bindings.hpp"
#include "impl/pickling.hpp"

namespace nivradb {

class CyLob {};

void bind_lob_class(nb::module_& m) {
    auto cls = nb::class_<CyLob>(m, "CyLob");
    register_state_pickling<CyLob>(cls, {});  // fields arrive with the subsystem
}

}  // namespace nivradb
