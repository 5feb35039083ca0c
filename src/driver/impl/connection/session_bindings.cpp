// The session operations of CyConnection that the Python layer calls.
#include "impl/connection/connection.hpp"

namespace nivradb {

void bind_connection_session(nb::class_<CyConnection>&) {}

}  // namespace nivradb
