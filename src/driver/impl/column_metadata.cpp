// Placeholder classes of a subsystem that is not built yet: the types exist so that the
// namespace is complete; their operations arrive with their subsystem.
#include "impl/bindings.hpp"
#include "impl/pickling.hpp"

namespace nivradb {

class CyColumnMetaData {};

void bind_column_metadata_class(nb::module_& m) {
    auto cls = nb::class_<CyColumnMetaData>(m, "CyColumnMetaData");
    register_state_pickling<CyColumnMetaData>(cls, {});  // fields arrive with the subsystem
}

}  // namespace nivradb
