// The quoted string literals of a statement's text, against which the names of the client
// files a server asks for are checked.
#pragma once

#include "impl/common.hpp"

namespace nivradb {

// Whether `name` is the whole content of one quoted string literal of `statement`: '...'
// or "...", a doubled quote inside standing for one. Comments (-- to the end of the line,
// /* ... */ and { ... }) hold no literals, and a literal left open at the end of the text
// does not count. Bare words, operators and a part of a literal never match; neither does
// an empty name, or anything but two str.
bool statement_quotes_name(nb::handle statement, nb::handle name);

}  // namespace nivradb
