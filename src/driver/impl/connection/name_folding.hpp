// Names that settings are looked up by (connection-string keys, the option names of the
// sqlhosts companion file), compared the way a reader sees them: full-width and
// mathematical letters as the letters they show, and characters that show nothing (a
// byte-order mark, a zero-width space, a soft hyphen) as absent.
#pragma once

#include "impl/common.hpp"

namespace nivradb {

// True for a code point that shows nothing where it stands (Unicode's default-ignorable
// code points: U+00AD, U+200B..U+200F, U+2060..U+206F, U+FEFF, variation selectors, tags ...).
bool is_invisible(Py_UCS4 c) noexcept;

// `text` without its invisible code points; `text` itself when it has none.
nb::object without_invisible(nb::handle text);

// The compatibility form (NFKC) of `text`: "\uff34LS" and "\U0001d413LS" become "TLS".
nb::object compatibility_form(nb::handle text);

// The name as it is compared: invisible code points removed, the compatibility form, then
// lower case.
nb::object folded_name(nb::handle text);

}  // namespace nivradb
