// Database type objects (DbType), the type groups of the Python database API (ApiType)
// and the lookups that turn a type number, a server type code or a server type name into
// the type object.
#pragma once

#include <cstdint>

#include "impl/common.hpp"
#include "impl/sqltype/type_codes.hpp"

namespace nivradb {

// Conversion classes of the database types; fetch converters are chosen by pairs of them.
enum InternalType : std::uint8_t {
    INTERNAL_TYPE_BINARY_INT = 1,
    INTERNAL_TYPE_NUMBER = 2,
    INTERNAL_TYPE_STRING = 3,
    INTERNAL_TYPE_BINARY = 4,
    INTERNAL_TYPE_BOOLEAN = 5,
    INTERNAL_TYPE_DATE = 6,
    INTERNAL_TYPE_TIMESTAMP = 7,
    INTERNAL_TYPE_TIMESTAMP_TZ = 8,
    INTERNAL_TYPE_INTERVAL = 9,
    INTERNAL_TYPE_LOB = 10,
    INTERNAL_TYPE_BINARY_FLOAT = 11,
    INTERNAL_TYPE_CURSOR = 12,
};

// The database type numbers: each type's constant is registered under its number.
enum DbTypeNum : std::uint16_t {
    DB_TYPE_NUM_VARCHAR = 2001,
    DB_TYPE_NUM_NVARCHAR = 2002,
    DB_TYPE_NUM_CHAR = 2003,
    DB_TYPE_NUM_NCHAR = 2004,
    DB_TYPE_NUM_ROWID = 2005,
    DB_TYPE_NUM_RAW = 2006,
    DB_TYPE_NUM_BINARY_FLOAT = 2007,
    DB_TYPE_NUM_BINARY_INTEGER = 2009,
    DB_TYPE_NUM_NUMBER = 2010,
    DB_TYPE_NUM_DATE = 2011,
    DB_TYPE_NUM_TIMESTAMP = 2012,
    DB_TYPE_NUM_TIMESTAMP_TZ = 2013,
    DB_TYPE_NUM_TIMESTAMP_LTZ = 2014,
    DB_TYPE_NUM_INTERVAL_DS = 2015,
    DB_TYPE_NUM_INTERVAL_YM = 2016,
    DB_TYPE_NUM_CLOB = 2017,
    DB_TYPE_NUM_NCLOB = 2018,
    DB_TYPE_NUM_BLOB = 2019,
    DB_TYPE_NUM_CURSOR = 2021,
    DB_TYPE_NUM_BOOLEAN = 2022,
    DB_TYPE_NUM_LONG = 2024,
    DB_TYPE_NUM_CLOB2 = 2026,
    DB_TYPE_NUM_JSON = 2027,
    DB_TYPE_NUM_LVARCHAR = 2031,
    DB_TYPE_NUM_BYTE = 2034,
    DB_TYPE_NUM_TEXT = 2035,
};

class DbType {
public:
    DbType() = default;
    DbType(const DbType&) = default;
    DbType(DbType&&) = default;
    DbType& operator=(const DbType&) = default;
    DbType& operator=(DbType&&) = default;
    virtual ~DbType() = default;

    std::uint16_t num = 0;
    nb::object name = nb::none();        // the constant's own name, text or None
    nb::object nivra_name = nb::none();  // the server's name of the type, text or None
    std::uint16_t nivra_type_num = 0;
    std::uint16_t extended_id = 0;
    std::uint8_t internal_type = 0;

    // The type registered under a database type number (slot num - 2000), or
    // ERR_NIVRAXE_TYPE_NOT_SUPPORTED.
    static nb::object _from_num(std::uint32_t num);
    // The type registered under a server type name, or ERR_NIVRAXE_TYPE_NAME_NOT_SUPPORTED.
    static nb::object _from_nivra_name(nb::handle name);
    // The type of a server type code refined by an extended id, or
    // ERR_NIVRAXE_TYPE_NOT_SUPPORTED.
    static nb::object _from_nivra_num_and_extended(std::uint16_t num, std::uint16_t extended_id);
};

class ApiType {
public:
    nb::object name = nb::none();
    nb::tuple dbtypes;
};

// The DbType object behind a Python handle; throws TypeError for anything else.
DbType& as_db_type(nb::handle obj);

// True when the bind value check keeps `value` exactly as it is for a variable of `type`,
// which the value's own type decides without running any Python code: None for every
// type, an exact int, float or Decimal for a number, text for a string type, a byte string
// for a binary one, a date for a date type, a naive datetime for a timestamp, a bool for a
// boolean. Values it says nothing of go through the whole check.
bool check_keeps_value(const DbType& type, PyObject* value);

}  // namespace nivradb
