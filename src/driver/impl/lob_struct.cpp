// Placeholder classes of a subsystem that is not built yet: the types exist so that the
// namespace is complete; their operations arrive with their subsystem.
#include "impl/bindings.hpp"

namespace nivradb {

class LOBColumnDescriptor {};
class LOBDescriptor {};
class LOBLocator {};

void bind_lob_struct_classes(nb::module_& m) {
    nb::class_<LOBColumnDescriptor>(m, "LOBColumnDescriptor");
    nb::class_<LOBDescriptor>(m, "LOBDescriptor");
    nb::class_<LOBLocator>(m, "LOBLocator");
}

}  // namespace nivradb
