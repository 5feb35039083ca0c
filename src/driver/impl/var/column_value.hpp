// Fetched column values that are references to data kept on the server: large-object
// locators (BLOB, CLOB, NCLOB, LONG), BYTE and TEXT blob descriptors, and the ids of
// cursors returned as column values. The row store cannot turn them into values by
// itself: that takes the request layer (new large-object handles, nested exchanges), which
// plugs in through ColumnValueResolver.
#pragma once

#include <cstdint>

#include "impl/common.hpp"

namespace nivradb {

class CyVar;

enum class ColumnValueKind : std::uint8_t {
    plain,     // the decoded value is the value
    lob,       // BLOB, CLOB, NCLOB: locator bytes -> the package's LOB (or AsyncLOB) object
    long_lob,  // LONG: locator bytes -> the object's whole content
    byte,      // BYTE: blob descriptor bytes -> the bytes, fetched by a nested request
    text,      // TEXT: blob descriptor bytes -> the text, fetched by a nested request
    cursor,    // CURSOR: cursor id -> a new package cursor, described by a nested request
};

// The kind of the values of a column of database type `column_type` (a DbType; anything
// else is plain).
ColumnValueKind column_value_kind(nb::handle column_type);

// Implemented by the request layer.
class ColumnValueResolver {
public:
    virtual ~ColumnValueResolver() = default;
    // The value of a column of `kind` (never plain) and database type `column_type` whose
    // row carried `reference` (never None); `var` is the receiving variable. None for a
    // NULL the reference itself marks (a BYTE or TEXT descriptor starting with two zero
    // bytes). The variable's conversion is applied afterwards by the caller.
    virtual nb::object resolve(ColumnValueKind kind, nb::handle column_type, nb::object reference,
                               CyVar& var) = 0;
};

// The type that decides how a fetched value is handled: the type of the variable's column
// description, or the variable's own type when it has none.
nb::object fetch_column_type(const CyVar& var);

// One column value as it is stored (before the outconverter): None stays None; a reference
// goes through `resolver` (ERR_FEATURE_NOT_AVAILABLE without one); then the variable's
// conv_func, when set, converts a value that is not None.
nb::object process_column_data(nb::object value, CyVar& var, ColumnValueResolver* resolver);

// The variable's outconverter applied to `value`: always to a value that is not None, and
// to None too when `honour_convert_nulls` is set and the variable's convert_nulls is true
// (the fetch path honours it, RETURNING values do not).
nb::object apply_outconverter(const CyVar& var, nb::object value, bool honour_convert_nulls);

}  // namespace nivradb
