// Decimal objects made straight from a coefficient's digits and an exponent.
//
// Making a Decimal from its text costs a call through the type (argument parsing, a
// context look-up, the string parser) for every value a fetch decodes. The interpreter's
// C Decimal keeps its coefficient in base-10^19 words inside the object, so a value whose
// coefficient fits those words is written there directly. That layout is the C module's
// own, not a published interface: it is checked once against Decimals made from text, and
// where anything differs (another interpreter, the pure-Python Decimal, a 32-bit build)
// every value goes through the text path instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "impl/common.hpp"

namespace nivradb {

// The Decimal (-1)^negative * (integer_digits fraction_digits) * 10^-len(fraction_digits):
// the coefficient is the two digit strings ('0'..'9' only, leading zeros allowed) read as
// one number, so "1" "50" gives Decimal("1.50") with its exponent of -2 kept.
nb::object make_decimal(bool negative, std::string_view integer_digits,
                        std::string_view fraction_digits);

// The Decimal (-1)^negative * coefficient * 10^-fraction_digits, its exponent kept as in
// make_decimal; `coefficient` is below 10^19.
nb::object make_decimal(bool negative, std::uint64_t coefficient, int fraction_digits);

// The same value through the type's text constructor: the reference the direct path must
// equal, and what serves when the direct path is off.
nb::object make_decimal_from_text(bool negative, std::string_view integer_digits,
                                  std::string_view fraction_digits);

// The sign, coefficient digits and exponent of a finite Decimal of the current Decimal type
// (not a subclass), read from the object where the layout check passed: the digits go to
// `digits`, most significant first, and their count is returned. 0 for a value it does not
// read: NaN and the infinities, a coefficient of more than `room` digits, and any value
// while the layout is not the checked one. It spares the batch paths the text of every
// bound Decimal, a gain the batch benchmarks show.
std::size_t read_decimal(PyObject* value, bool& negative, std::int64_t& exponent, char* digits,
                         std::size_t room);

// Whether make_decimal writes objects directly in this interpreter (the layout check
// passed for the current Decimal type).
bool decimal_direct_construction();

}  // namespace nivradb
