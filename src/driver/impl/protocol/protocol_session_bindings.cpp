// The session operations of Protocol that the Python layer calls (connect, close).
#include "impl/protocol/protocol.hpp"

namespace nivradb {

void bind_protocol_session(nb::class_<Protocol>&) {}

}  // namespace nivradb
