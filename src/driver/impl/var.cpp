// Placeholder classes of a subsystem that is not built yet: the types exist so that the
// namespace is complete; their operations arrive with their subsystem.
#include "impl/bindings.hpp"
#include "impl/pickling.hpp"

namespace nivradb {

class CyVar {};

void bind_var_class(nb::module_& m) {
    auto cls = nb::class_<CyVar>(m, "CyVar");
    register_state_pickling<CyVar>(cls, {});  // fields arrive with the subsystem
}

}  // namespace nivradb
