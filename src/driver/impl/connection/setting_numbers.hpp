// Numbers written in the connection's settings (the connection string and the sqlhosts
// file): ASCII digits, with blanks around them and a sign, a point or an exponent where the
// reader allows one. The interpreter's int() and float() would also take "39_129", digits
// of other scripts and words such as "inf", none of which an operator means as a port or a
// time-out; a reader that took them would connect somewhere, or wait, other than written.
#pragma once

#include <cstdint>
#include <optional>

#include "impl/common.hpp"

namespace nivradb {

// A whole number as text: blanks (space, tab) around, an optional sign, ASCII digits.
struct WrittenInteger {
    bool well_formed = false;  // the text has that form
    bool fits = false;         // and its value lies in the signed 64-bit range
    std::int64_t value = 0;    // then: the value
};
WrittenInteger read_written_integer(nb::handle text);

// A decimal number as text: blanks around, an optional sign, ASCII digits with at most one
// point ("1." and ".5" too, but some digit), and an optional exponent (e or E, an
// optional sign, ASCII digits). nullopt for any other text; a value beyond the range of a
// double is infinite.
std::optional<double> read_written_decimal(nb::handle text);

}  // namespace nivradb
