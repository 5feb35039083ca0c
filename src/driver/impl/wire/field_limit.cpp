/*
 * Builds the error for a refused count or length; the range test itself happens in checked_field.
 */
#include "impl/wire/field_limit.hpp"

#include "impl/utils.hpp"

namespace nivradb {

void raise_field_out_of_range(const char* field, FieldKind kind, nb::int_ value,
                              std::uint64_t limit) {
    // For example, 65536 for an unsigned 16-bit count reports value 65536 and limit 65535.
    raise_error(
        kind == FieldKind::count ? "ERR_COUNT_OUT_OF_RANGE" : "ERR_LENGTH_OUT_OF_RANGE",
        {{"field", nb::str(field)}, {"value", std::move(value)}, {"limit", nb::int_(limit)}});
}

}  // namespace nivradb
