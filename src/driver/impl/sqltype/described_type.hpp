// The type a statement parameter was described with, as an error message names it:
// "DECIMAL(8,2)", "CHAR(10)", "FLOAT", the UDT's name (the server's text, shown escaped
// and cut as errors.shown_text shows it), or "type N" for a code without a name of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "impl/sqltype/sqltype.hpp"

namespace nivradb {

std::string described_type_text(const ParamField& field);

// A parameter's described type as an error about its value names it, and whether the
// parameter takes text (a character type, LVARCHAR or TEXT): a number that cannot be sent
// is then explained as a value for a text parameter, not for a column of numbers.
struct DescribedType {
    std::string text;
    bool takes_text = false;
};
DescribedType described_type(const ParamField& field);

// Where a value that cannot be sent sits: its parameter (counted from 1) and, in a batch,
// its row (the index in the rows given, from 0).
struct ValuePlace {
    static constexpr std::int64_t kNoRow = -1;
    std::size_t position = 0;
    std::int64_t row = kNoRow;
    // Errors outside the DB-API (TypeError, ValueError, ArithmeticError) become its
    // NotSupportedError or DataError too: where a codec's own refusal must not escape.
    bool foreign_errors = false;
    // The value's type, which such an error names (held: code run while the value is
    // typed may drop the last other reference to the value and its class).
    nb::object value_type = {};
};

// The type of `value`, held, for a ValuePlace.
inline nb::object held_type(nb::handle value) {
    return nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())));
}

// The error path of naming_parameter: raises `error` again, naming the place and the
// described type when it is a driver DataError or NotSupportedError (a value that cannot be
// sent).
[[noreturn]] void raise_naming_parameter(nb::python_error& error, const ValuePlace& place,
                                         const DescribedType& described);
[[noreturn]] void raise_naming_parameter(nb::python_error& error, std::size_t position,
                                         const ParamField& field);

// Runs `encode`, which types or encodes one value of the parameter at `place` described by
// `field`. A driver DataError or NotSupportedError it raises comes back with the parameter,
// its row and its described type in its message and details; anything else passes as it is.
template <typename Encode>
decltype(auto) naming_parameter(const ValuePlace& place, const ParamField& field, Encode&& encode) {
    try {
        return encode();
    } catch (nb::python_error& error) {
        raise_naming_parameter(error, place, described_type(field));
    }
}

template <typename Encode>
decltype(auto) naming_parameter(std::size_t position, const ParamField& field, Encode&& encode) {
    return naming_parameter(ValuePlace{position}, field, std::forward<Encode>(encode));
}

}  // namespace nivradb
