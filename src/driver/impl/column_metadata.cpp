// Placeholder classes of a subsystem that is not built yet: the types exist so that the
// namespace is complete; their operations arrive with their subsystem.
#include "impl/bindings.hpp"

namespace nivradb {

class CyColumnMetaData {};

void bind_column_metadata_class(nb::module_& m) {
    nb::class_<CyColumnMetaData>(m, "CyColumnMetaData");
}

}  // namespace nivradb
