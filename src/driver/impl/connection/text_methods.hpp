// The str methods that reading the connection's settings uses: the str type's own, never a
// subclass's override. Each takes a str (a subclass is read as the str it holds) and raises
// TypeError for anything else.
#pragma once

#include "impl/common.hpp"

namespace nivradb {

// text.strip() and text.rstrip(): without the whitespace (as str.isspace() tells it)
// around it.
nb::str stripped(nb::handle text);
nb::str right_stripped(nb::handle text);
// text.lower()
nb::str lowered(nb::handle text);
// separator.join(items); `items` an iterable of str.
nb::str joined(const char* separator, nb::handle items);
// text.split(separator)
nb::list split_at(nb::handle text, const char* separator);
// text.replace(old, replacement)
nb::str replaced(nb::handle text, const char* old, const char* replacement);
// text.startswith(prefix)
bool starts_with(nb::handle text, const char* prefix);

}  // namespace nivradb
