/*
 * Takes a fetched value from its decoded form to what the application receives, in two steps that
 * run in order: process_column_data, then apply_outconverter on its result. The first classifies
 * the column by its described type, has the resolver exchange a server reference for real content
 * and passes that content to conv_func. Both take the callable from the variable, and NULL skips
 * every step except an outconverter that asked for it.
 */
#include "impl/var/column_value.hpp"

#include "impl/sqltype/datetime_api.hpp"
#include "impl/sqltype/db_type.hpp"
#include "impl/utils.hpp"
#include "impl/var/column_metadata.hpp"
#include "impl/var/var.hpp"

namespace nivradb {

ColumnValueKind column_value_kind(nb::handle column_type) {
    if (!nb::isinstance<DbType>(column_type)) return ColumnValueKind::plain;
    switch (nb::cast<const DbType&>(column_type).num) {
        case DB_TYPE_NUM_BLOB:
        case DB_TYPE_NUM_CLOB:
        case DB_TYPE_NUM_NCLOB:
            return ColumnValueKind::lob;
        case DB_TYPE_NUM_LONG:
            return ColumnValueKind::long_lob;
        case DB_TYPE_NUM_BYTE:
            return ColumnValueKind::byte;
        case DB_TYPE_NUM_TEXT:
            return ColumnValueKind::text;
        case DB_TYPE_NUM_CURSOR:
            return ColumnValueKind::cursor;
        default:
            return ColumnValueKind::plain;
    }
}

nb::object fetch_column_type(const CyVar& var) {
    if (var.column_metadata.is_none()) return var.dbtype;
    // The column's own type wins: a CLOB column received in a VARCHAR variable still delivers a
    // locator, and the variable's type would class it as plain.
    return as_column_metadata(var.column_metadata).dbtype;
}

nb::object process_column_data(nb::object value, CyVar& var, ColumnValueResolver* resolver) {
    if (value.is_none()) return value;
    nb::object column_type = fetch_column_type(var);
    const ColumnValueKind kind = column_value_kind(column_type);
    if (kind != ColumnValueKind::plain) {
        if (!resolver)
            raise_error("ERR_FEATURE_NOT_AVAILABLE",
                        {{"feature", nb::str("fetching values kept on the server")}});
        value = resolver->resolve(kind, column_type, std::move(value), var);
        // A NULL found only while resolving must also stay out of conv_func: with str as the
        // converter, None would become the text "None".
        if (value.is_none()) return value;
    }
    // Held for the call: the code it runs may change the variable.
    if (const nb::object convert = var.conv_func; !convert.is_none())
        value = call_foreign(convert, {value}, ExitWait::none);
    return value;
}

nb::object apply_outconverter(const CyVar& var, nb::object value, bool honour_convert_nulls) {
    if (var.outconverter.is_none()) return value;
    // None reaches the converter only when the caller's flag and the variable's convert_nulls are
    // both true.
    if (value.is_none() && !(honour_convert_nulls && var.convert_nulls)) return value;
    // Held for the call: the converter may drop the variable's reference to itself.
    const nb::object converter = var.outconverter;
    return call_foreign(converter, {value}, ExitWait::none);
}

}  // namespace nivradb
