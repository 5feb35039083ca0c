// The driver's fixed module-level values: limits, statement-type sets, the variable-length
// type list, the column-type map, the login constants, and the lookup that turns a
// described column into its database type.
#pragma once

#include <cstddef>
#include <cstdint>

#include "impl/common.hpp"

namespace nivradb {

// Limits published as module attributes; readers fetch the attribute at the moment of use.
// kMaxBufferSize is also the flush size of send buffers and the largest single read from a
// reply while the attribute is absent.
inline constexpr std::int64_t kInitBufferSize = 8192;
inline constexpr std::int64_t kMaxBufferSize = 8388608;
inline constexpr std::int64_t kMaxSqlcharSize = 65534;
inline constexpr std::int64_t kMinSqlint = -2147483647;
inline constexpr std::int64_t kMaxSqlint = 2147483647;
inline constexpr std::int64_t kMinSqlbigint = -9223372036854775807LL;
inline constexpr std::int64_t kMaxSqlbigint = 9223372036854775807LL;

// Login exchange constants.
inline constexpr std::int64_t kAsfAmbigSeol = 3;     // flag word of the login packet
inline constexpr std::int64_t kSltypeConrej = 3;     // login reply: rejected
inline constexpr std::int64_t kSltypeRedirect = 13;  // login reply: go to another server

// Number of entries of the server message catalogue, and the template of ours that codes
// without a known text use: it keeps the server's message text visible.
inline constexpr std::size_t kCatalogueSize = 3701;
inline constexpr const char* kNeutralTemplate = "Server error (%s).";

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
