// Placeholder classes of a subsystem that is not built yet: the types exist so that the
// namespace is complete; their operations arrive with their subsystem.
#include "impl/bindings.hpp"

namespace nivradb {

class CyCursor {};

void bind_cursor_class(nb::module_& m) {
    nb::class_<CyCursor>(m, "CyCursor");
}

}  // namespace nivradb
