// The server's type codes and the extended type ids that refine them: the numbers every
// codec, description and database type speaks of.
#pragma once

#include <cstdint>

namespace nivradb {

// Server type codes of the codec classes.
enum SqlTypeCode : std::uint16_t {
    SQL_TYPE_CHAR = 0,
    SQL_TYPE_SMALLINT = 1,
    SQL_TYPE_INTEGER = 2,
    SQL_TYPE_FLOAT = 3,
    SQL_TYPE_SMALLFLOAT = 4,
    SQL_TYPE_DECIMAL = 5,
    SQL_TYPE_SERIAL = 6,
    SQL_TYPE_DATE = 7,
    SQL_TYPE_NULL = 9,
    SQL_TYPE_DATETIME = 10,
    SQL_TYPE_BYTE = 11,
    SQL_TYPE_TEXT = 12,
    SQL_TYPE_VARCHAR = 13,
    SQL_TYPE_INTERVAL = 14,
    SQL_TYPE_NCHAR = 15,
    SQL_TYPE_NVARCHAR = 16,
    SQL_TYPE_INT8 = 17,
    SQL_TYPE_SERIAL8 = 18,
    SQL_TYPE_UDTVAR = 40,
    SQL_TYPE_UDTFIXED = 41,
    SQL_TYPE_LVARCHAR = 43,
    SQL_TYPE_SENDRECV = 44,
    SQL_TYPE_BOOLEAN = 45,
    SQL_TYPE_ROW = 51,
    SQL_TYPE_BIGINT = 52,
    SQL_TYPE_BIGSERIAL = 53,
    SQL_TYPE_VARCHAR2 = 63,
    SQL_TYPE_NVARCHAR2 = 64,
    SQL_TYPE_TIMESTAMP_TZ = 65,
    // Codes of the codec table only; no column description carries them.
    SQL_TYPE_CURSOR = 2003,
    SQL_TYPE_JSON = 2004,
    SQL_TYPE_CLOB2 = 2005,
};

// Extended type ids that refine the UDT codes 40 and 41 (and BIGINT for cursors).
enum ExtendedTypeId : std::uint16_t {
    XID_LVARCHAR = 1,
    XID_BOOLEAN = 5,
    XID_BLOB = 10,
    XID_CLOB = 11,
    XID_JSON = 25,
    XID_CURSOR = 27,  // refines BIGINT: a cursor returned as a column value
    XID_CLOB2 = 29,
    XID_NCLOB = 31,
    XID_LONG = 33,
    XID_RAW = 35,
};

// The kinds of value a column type holds, between which the server converts a bound value:
// what the PUT path converts a value to, and what tells whether a column's fetched values
// are of types the cycle collector does not track.
enum class ValueKind : std::uint8_t {
    integer,
    decimal,
    binary_float,
    character,
    date,
    datetime,
    other
};

// The kind of a column of type `code`; for the UDT codes the extended type id decides.
constexpr ValueKind value_kind(std::uint16_t code, std::uint32_t extended_id = 0) {
    switch (code) {
        case SQL_TYPE_SMALLINT:
        case SQL_TYPE_INTEGER:
        case SQL_TYPE_SERIAL:
        case SQL_TYPE_INT8:
        case SQL_TYPE_SERIAL8:
        case SQL_TYPE_BIGINT:
        case SQL_TYPE_BIGSERIAL:
            return ValueKind::integer;
        case SQL_TYPE_DECIMAL:
            return ValueKind::decimal;
        case SQL_TYPE_FLOAT:
        case SQL_TYPE_SMALLFLOAT:
            return ValueKind::binary_float;
        case SQL_TYPE_CHAR:
        case SQL_TYPE_NCHAR:
        case SQL_TYPE_VARCHAR:
        case SQL_TYPE_NVARCHAR:
        case SQL_TYPE_VARCHAR2:
        case SQL_TYPE_NVARCHAR2:
        case SQL_TYPE_LVARCHAR:
            return ValueKind::character;
        case SQL_TYPE_UDTVAR:
            return extended_id == XID_LVARCHAR ? ValueKind::character : ValueKind::other;
        case SQL_TYPE_DATE:
            return ValueKind::date;
        case SQL_TYPE_DATETIME:
            return ValueKind::datetime;
        default:
            return ValueKind::other;
    }
}

}  // namespace nivradb
