// The driver's fixed module-level values that need nothing of the codecs: limits, the login
// constants and the size of the server message catalogue; constants.cpp publishes them with
// the statement-type sets. The tables of type codes (the variable-length type list, the
// column-type map) and the lookup of a column's database type live with the codecs
// (impl/sqltype/column_type.hpp).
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

// The DB_TYPE_MAPPING key of an INTERVAL column whose qualifier starts at YEAR or MONTH: a
// text among the type numbers.
inline constexpr const char* kIntervalYmKey = "INTERVAL_YM";

// Number of entries of the server message catalogue, and the template of ours that codes
// without a known text use: it keeps the server's message text visible.
inline constexpr std::size_t kCatalogueSize = 3701;
inline constexpr const char* kNeutralTemplate = "Server error (%s).";

}  // namespace nivradb
