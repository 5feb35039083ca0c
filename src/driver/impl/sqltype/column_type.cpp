#include "impl/sqltype/column_type.hpp"

#include <cstddef>

#include "impl/module/constants.hpp"
#include "impl/sqltype/interval.hpp"
#include "impl/sqltype/sqltype.hpp"
#include "impl/types.hpp"
#include "impl/utils.hpp"

namespace nivradb {
namespace {

// Pseudo keys of DB_TYPE_MAPPING for columns refined by their extended type id. They are a
// range of their own, not database type numbers.
enum ColumnKey : std::int32_t {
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

struct Refinement {
    std::uint16_t extended_id;
    std::int32_t key;
};

constexpr Refinement kUdtVarRefinements[] = {
    {XID_LVARCHAR, kKeyLvarchar}, {XID_JSON, kKeyJson}, {XID_CLOB2, kKeyClob2}, {XID_RAW, kKeyRaw}};
constexpr Refinement kUdtFixedRefinements[] = {{XID_BOOLEAN, kKeyBool},
                                               {XID_BLOB, kKeyBlob},
                                               {XID_CLOB, kKeyClob},
                                               {XID_NCLOB, kKeyNclob},
                                               {XID_LONG, kKeyLong}};
// A BIGINT column with this extended type id is a cursor returned as a column value.
constexpr std::uint16_t kExtendedIdCursor = 27;

template <std::size_t N>
std::int32_t refine(const Refinement (&table)[N], std::uint32_t extended_id, std::int32_t key) {
    for (const Refinement& r : table)
        if (r.extended_id == extended_id) return r.key;
    return key;
}

}  // namespace

nb::object column_type_key(std::uint16_t type_code, std::uint32_t extended_id,
                           std::uint32_t encoded_length) {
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
            if (extended_id == kExtendedIdCursor) key = kKeyCursor;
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
    PyObject* num = PyObject_GetItem(mapping.ptr(), key.ptr());
    if (!num) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
        PyErr_Clear();
        raise_error("ERR_DATATYPE_NOT_SUPPORTED", {{"data_type", key}});
    }
    return DbType::_from_num(nb::cast<std::uint32_t>(nb::steal(num)));
}

}  // namespace nivradb
