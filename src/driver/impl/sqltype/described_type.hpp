// The type a statement parameter was described with, as an error message names it:
// "DECIMAL(8,2)", "CHAR(10)", "FLOAT", the UDT's name, or "type N" for a code without a
// name of its own.
#pragma once

#include <cstddef>
#include <string>

#include "impl/sqltype/sqltype.hpp"

namespace nivradb {

std::string described_type_text(const ParamField& field);

// The error path of naming_parameter: raises `error` again, naming the parameter when it
// is a driver DataError.
[[noreturn]] void raise_naming_parameter(nb::python_error& error, std::size_t position,
                                         const ParamField& field);

// Runs `encode`, which types or encodes one value of the parameter at `position` (counted
// from 1) described by `field`. A driver DataError it raises comes back with the parameter
// and its described type in its message and details; anything else passes as it is.
template <typename Encode>
decltype(auto) naming_parameter(std::size_t position, const ParamField& field, Encode&& encode) {
    try {
        return encode();
    } catch (nb::python_error& error) {
        raise_naming_parameter(error, position, field);
    }
}

}  // namespace nivradb
