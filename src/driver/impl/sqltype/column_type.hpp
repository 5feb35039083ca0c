// The database type of a described column: the key it has in DB_TYPE_MAPPING and the
// database type object that key stands for. column_type.cpp also publishes the tables of
// type codes, VAR_DATATYPES and DB_TYPE_MAPPING.
#pragma once

#include <cstdint>

#include "impl/common.hpp"

namespace nivradb {

// The DB_TYPE_MAPPING key of a described column: its type code, refined by the extended
// type id for UDT and BIGINT columns, or the text key "INTERVAL_YM" for an INTERVAL whose
// qualifier starts at YEAR or MONTH.
nb::object column_type_key(std::uint16_t type_code, std::uint32_t extended_id,
                           std::uint32_t encoded_length);

// The database type object of a described column: DB_TYPE_MAPPING (read from the module at
// this moment) gives its number, which resolves through the database type lookup. A key
// that the table lacks raises ERR_DATATYPE_NOT_SUPPORTED with data_type set to the key.
nb::object db_type_for_column(std::uint16_t type_code, std::uint32_t extended_id,
                              std::uint32_t encoded_length);

}  // namespace nivradb
