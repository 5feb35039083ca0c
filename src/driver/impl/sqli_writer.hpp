// Packs one request, given as a list of SQLI tokens, into a send buffer and traces it.
#pragma once

#include "impl/common.hpp"

namespace nivradb {

class SendBuffer;

// Sets each token's write buffer to `buf` and packs it, in list order; then, while the
// trace is on, writes the whole list as one "C->S" record. A failing pack stops at once:
// the tokens packed before it stay in the buffer and nothing is traced. None in place of
// the list raises TypeError "'NoneType' object is not iterable"; an element that is not a
// token raises TypeError "Cannot convert <type> to nivradb.driver.Sqli". `buf` must be a
// Python-owned buffer, since the tokens keep a reference to it.
void write_sqlis_to_buffer(nb::handle sqlis, SendBuffer& buf);

}  // namespace nivradb
