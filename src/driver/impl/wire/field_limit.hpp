// Counts and lengths that a caller's input sizes, narrowed to the request field that carries
// them. A value that its field cannot hold is refused before anything of the request is
// written or sent, with the package error that names the field, the value and the limit;
// the session goes on. Nothing is ever cut to fit: a count cut to 16 bits would announce
// other parameters or rows than the request carries, and the server would misread the rest.
#pragma once

#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

#include "impl/common.hpp"

namespace nivradb {

// What a field carries: a count of the request's items (parameters, values, rows), whose
// refusal is a ProgrammingError, or the length of the caller's data, a DataError.
enum class FieldKind { count, length };

// Raises ERR_COUNT_OUT_OF_RANGE or ERR_LENGTH_OUT_OF_RANGE for `value` in field `field`.
[[noreturn]] void raise_field_out_of_range(const char* field, FieldKind kind, nb::int_ value,
                                           std::uint64_t limit);

// `value` as the field of type Field carries it; a value below 0 or above the field's largest
// raises as above. `field` names the field as the caller knows it ("parameter count").
template <typename Field, typename Value>
Field checked_field(const char* field, Value value, FieldKind kind = FieldKind::count) {
    static_assert(std::is_integral_v<Field> && std::is_integral_v<Value>);
    if (std::cmp_less(value, 0) || std::cmp_greater(value, std::numeric_limits<Field>::max()))
        raise_field_out_of_range(field, kind, nb::int_(value),
                                 static_cast<std::uint64_t>(std::numeric_limits<Field>::max()));
    return static_cast<Field>(value);
}

}  // namespace nivradb
