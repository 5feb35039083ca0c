/*
 * Turns the type code, extended type id and encoded length of a described column into a mapping
 * key, and that key into a database type object. The key step is pure table lookup and branching,
 * while the second step reads the dictionary from the Python module on each call. The setup
 * functions fill the module from the constant tables here, so setup_db_type_mapping has to run
 * before the first column is resolved.
 */
#include "impl/sqltype/column_type.hpp"

#include <cstddef>
#include <utility>

#include "impl/bindings.hpp"
#include "impl/module/constants.hpp"
#include "impl/sqltype/db_type.hpp"
#include "impl/sqltype/interval.hpp"
#include "impl/sqltype/sqltype.hpp"
#include "impl/utils.hpp"

namespace nivradb {
namespace {

// Pseudo keys of DB_TYPE_MAPPING for columns refined by their extended type id. They are a
// range of their own, not database type numbers.
enum ColumnKey : std::int32_t {
    // Keys set from an SQL_TYPE constant are shared with columns that arrive with that type code
    // directly, so both forms reach one mapping entry. The literal ones from 2000 up exist only as
    // results of a refinement.
    kKeyLvarchar = SQL_TYPE_LVARCHAR,
    kKeyBool = SQL_TYPE_BOOLEAN,
    kKeyBlob = 2000,
    kKeyClob = 2001,
    kKeyNclob = 2002,
    kKeyCursor = SQL_TYPE_CURSOR,
    kKeyJson = SQL_TYPE_JSON,
    kKeyClob2 = SQL_TYPE_CLOB2,
    kKeyLong = 2007,
    kKeyRaw = 2008,
};

// One row of a refinement table: a column with this extended id gets this key in place of its type
// code.
struct Refinement {
    std::uint16_t extended_id;
    std::int32_t key;
};

// Consulted only for SQL_TYPE_UDTVAR columns; the table below serves only SQL_TYPE_UDTFIXED. An id
// listed in the wrong table is never found.
constexpr Refinement kUdtVarRefinements[] = {
    {XID_LVARCHAR, kKeyLvarchar}, {XID_JSON, kKeyJson}, {XID_CLOB2, kKeyClob2}, {XID_RAW, kKeyRaw}};
constexpr Refinement kUdtFixedRefinements[] = {{XID_BOOLEAN, kKeyBool},
                                               {XID_BLOB, kKeyBlob},
                                               {XID_CLOB, kKeyClob},
                                               {XID_NCLOB, kKeyNclob},
                                               {XID_LONG, kKeyLong}};
template <std::size_t N>
std::int32_t refine(const Refinement (&table)[N], std::uint32_t extended_id, std::int32_t key) {
    // The table's id is widened to 32 bits for the comparison, so an extended id above 65535
    // matches no row instead of being cut down to one that does.
    for (const Refinement& r : table)
        if (r.extended_id == extended_id) return r.key;
    // An unknown id keeps the caller's key, here the plain UDT type code. kDbTypeMapping has no
    // row for either UDT code, so such a column ends as an unsupported type in db_type_for_column.
    return key;
}

// DB_TYPE_MAPPING in the order its entries are made: column key -> database type number.
constexpr std::pair<std::int32_t, std::int32_t> kDbTypeMapping[] = {
    {SQL_TYPE_SMALLINT, DB_TYPE_NUM_BINARY_INTEGER},
    {SQL_TYPE_INTEGER, DB_TYPE_NUM_BINARY_INTEGER},
    {SQL_TYPE_INT8, DB_TYPE_NUM_BINARY_INTEGER},
    {SQL_TYPE_BIGINT, DB_TYPE_NUM_BINARY_INTEGER},
    {SQL_TYPE_SERIAL, DB_TYPE_NUM_BINARY_INTEGER},
    {SQL_TYPE_SERIAL8, DB_TYPE_NUM_BINARY_INTEGER},
    {SQL_TYPE_BIGSERIAL, DB_TYPE_NUM_BINARY_INTEGER},
    {SQL_TYPE_SMALLFLOAT, DB_TYPE_NUM_BINARY_FLOAT},
    {SQL_TYPE_FLOAT, DB_TYPE_NUM_BINARY_FLOAT},
    {SQL_TYPE_DECIMAL, DB_TYPE_NUM_NUMBER},
    {SQL_TYPE_CHAR, DB_TYPE_NUM_CHAR},
    {SQL_TYPE_NCHAR, DB_TYPE_NUM_NCHAR},
    {SQL_TYPE_VARCHAR, DB_TYPE_NUM_VARCHAR},
    {SQL_TYPE_NVARCHAR, DB_TYPE_NUM_NVARCHAR},
    {SQL_TYPE_VARCHAR2, DB_TYPE_NUM_VARCHAR},
    {SQL_TYPE_NVARCHAR2, DB_TYPE_NUM_NVARCHAR},
    {kKeyLvarchar, DB_TYPE_NUM_LVARCHAR},
    {kKeyJson, DB_TYPE_NUM_JSON},
    {kKeyClob2, DB_TYPE_NUM_CLOB2},
    {kKeyLong, DB_TYPE_NUM_LONG},
    {kKeyRaw, DB_TYPE_NUM_RAW},
    {SQL_TYPE_DATE, DB_TYPE_NUM_DATE},
    {SQL_TYPE_DATETIME, DB_TYPE_NUM_TIMESTAMP},
    {SQL_TYPE_TIMESTAMP_TZ, DB_TYPE_NUM_TIMESTAMP_TZ},
    {SQL_TYPE_INTERVAL, DB_TYPE_NUM_INTERVAL_DS},  // the text key "INTERVAL_YM" follows here
    {kKeyBlob, DB_TYPE_NUM_BLOB},
    {kKeyClob, DB_TYPE_NUM_CLOB},
    {kKeyNclob, DB_TYPE_NUM_NCLOB},
    {SQL_TYPE_BYTE, DB_TYPE_NUM_BYTE},
    {SQL_TYPE_TEXT, DB_TYPE_NUM_TEXT},
    {kKeyBool, DB_TYPE_NUM_BOOLEAN},
    {kKeyCursor, DB_TYPE_NUM_CURSOR},
};
// Index of the kKeyBlob row, the one after SQL_TYPE_INTERVAL at index 24. A row added or removed
// above that point has to move this number too, or the text key lands elsewhere in the order; a
// value past the last index would drop the key altogether.
constexpr std::size_t kIntervalYmPosition = 25;  // entries made before the text key
constexpr std::int32_t kIntervalYmNumber = DB_TYPE_NUM_INTERVAL_YM;

// These are raw type codes, not refined keys, so SQL_TYPE_UDTVAR covers variable-length UDT
// columns whatever their extended id.
constexpr std::int64_t kVarDatatypes[] = {SQL_TYPE_VARCHAR, SQL_TYPE_NVARCHAR, SQL_TYPE_VARCHAR2,
                                          SQL_TYPE_NVARCHAR2, SQL_TYPE_UDTVAR};
}  // namespace

nb::object column_type_key(std::uint16_t type_code, std::uint32_t extended_id,
                           std::uint32_t encoded_length) {
    // Starts as the type code, which stays the answer unless a case below replaces it. A UDTFIXED
    // column with XID_BLOB, for example, leaves with 2000.
    std::int32_t key = type_code;
    switch (type_code) {
        case SQL_TYPE_UDTVAR:
            key = refine(kUdtVarRefinements, extended_id, key);
            break;
        case SQL_TYPE_UDTFIXED:
            key = refine(kUdtFixedRefinements, extended_id, key);
            break;
        case SQL_TYPE_INTERVAL:
            // The same rule as the interval codec's, so a column's type and its decoded
            // values always agree.
            if (interval_is_year_month(encoded_length)) return nb::str(kIntervalYmKey);
            break;
        case SQL_TYPE_BIGINT:
            // A cursor arrives as a BIGINT and differs from an ordinary one only in its extended
            // id.
            if (extended_id == XID_CURSOR) key = kKeyCursor;
            break;
        default:
            break;
    }
    return nb::int_(key);
}

nb::object db_type_for_column(std::uint16_t type_code, std::uint32_t extended_id,
                              std::uint32_t encoded_length) {
    nb::object key = column_type_key(type_code, extended_id, encoded_length);
    nb::object mapping = module_attr("DB_TYPE_MAPPING");
    // Returns a new reference, or null with a Python exception set. The key may be an int or a
    // str, and the lookup treats both alike.
    PyObject* num = PyObject_GetItem(mapping.ptr(), key.ptr());
    if (!num) {
        // Only a missing key means an unsupported type; other failures reach the caller unchanged.
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
        // The KeyError is dropped first so that the driver's own error is not raised on top of a
        // pending one. raise_error has to throw, because num is null here and is used below.
        PyErr_Clear();
        raise_error("ERR_DATATYPE_NOT_SUPPORTED", {{"data_type", key}});
    }
    // nb::steal takes over the reference from PyObject_GetItem, so it is released even if the cast
    // throws.
    return DbType::_from_num(nb::cast<std::uint32_t>(nb::steal(num)));
}

void setup_var_datatypes(nb::module_& m) {
    nb::list var_datatypes;
    for (std::int64_t code : kVarDatatypes) var_datatypes.append(nb::int_(code));
    m.attr("VAR_DATATYPES") = var_datatypes;
}

void setup_db_type_mapping(nb::module_& m) {
    nb::dict mapping;
    for (std::size_t i = 0; i < std::size(kDbTypeMapping); ++i) {
        // Tested before row i is added, so the text key goes in ahead of that row; a Python dict
        // keeps insertion order.
        if (i == kIntervalYmPosition) mapping[kIntervalYmKey] = nb::int_(kIntervalYmNumber);
        mapping[nb::int_(kDbTypeMapping[i].first)] = nb::int_(kDbTypeMapping[i].second);
    }
    // Assigned after the loop, so the module never shows a half-filled mapping.
    m.attr("DB_TYPE_MAPPING") = mapping;
}

}  // namespace nivradb
