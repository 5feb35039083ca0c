#include "impl/sqltype/rows.hpp"

#include "impl/module_state.hpp"
#include "impl/sqltype/datetime_api.hpp"
#include "impl/sqltype/type_codes.hpp"
#include "impl/utils.hpp"

namespace nivradb {

// ---------------------------------------------------------------------------------------
// RowReader

void RowReader::image_too_short() {
    raise_error("ERR_INVALID_REPLY",
                {{"detail", nb::str("row image shorter than its column descriptions")}});
}

ByteView RowReader::take_padded(std::size_t n) {
    const ByteView v = take(n);
    if (n & 1) {
        if (pos_ == image_.size() && (image_.size() & 1))
            ++pos_;
        else
            take(1);
    }
    return v;
}

namespace {

// The name of a date, time or interval type whose values Python's datetime may not hold,
// with the article a message puts before it ("an INTERVAL"), or nullptr.
const char* temporal_type_with_article(std::uint16_t col_type) {
    switch (col_type) {
        case SQL_TYPE_DATE:
            return "a DATE";
        case SQL_TYPE_DATETIME:
            return "a DATETIME";
        case SQL_TYPE_TIMESTAMP_TZ:
            return "a TIMESTAMP WITH TIME ZONE";
        case SQL_TYPE_INTERVAL:
            return "an INTERVAL";
        default:
            return nullptr;
    }
}

// Whether the values of a column are all of types that the cycle collector does not track.
bool column_values_untracked(const ColumnDesc& col) {
    switch (value_kind(col.col_type, col.extended_id)) {
        case ValueKind::integer:
        case ValueKind::binary_float:
        case ValueKind::character:
        case ValueKind::date:
        case ValueKind::datetime:
            return true;
        case ValueKind::decimal:
            // An int or a float, or a Decimal of the type in use (a pure-Python one is
            // tracked).
            return col.decimal_as_binary_float ||
                   !PyType_IS_GC(reinterpret_cast<PyTypeObject*>(state().py_type_decimal.ptr()));
        default:
            return false;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// RowDecoder

RowDecoder::RowDecoder(const std::vector<ColumnDesc>& columns, std::vector<nb::object> names)
    : names_(std::move(names)) {
    columns_.reserve(columns.size());
    untracked_values_ = true;
    for (const ColumnDesc& col : columns) {
        columns_.push_back({col, row_decoder_for(col)});
        untracked_values_ = untracked_values_ && column_values_untracked(col);
    }
}

nb::object RowDecoder::column_label(std::size_t i) const {
    if (i < names_.size() && names_[i].is_valid() && PyUnicode_Check(names_[i].ptr()))
        return format_text("column {}", shown_text(names_[i], true));
    return checked(PyUnicode_FromFormat("column %zu", i + 1));
}

void RowDecoder::raise_column_error(std::size_t i, nb::python_error& e,
                                    const std::string& encoding) const {
    // Text that arrived whole but does not decode leaves the reply in step: a DataError,
    // and the session goes on.
    if (e.matches(PyExc_UnicodeDecodeError)) raise_undecodable_text(e, column_label(i), encoding);
    const char* type_name = temporal_type_with_article(columns_[i].desc.col_type);
    if (!type_name || !(e.matches(PyExc_ValueError) || e.matches(PyExc_OverflowError))) throw;
    nb::object detail =
        checked(PyUnicode_FromFormat("%U holds %s value that Python cannot represent (%S)",
                                     column_label(i).ptr(), type_name, e.value().ptr()));
    raise_error_from(e, "ERR_INVALID_REPLY", {{"detail", detail}});
}

nb::tuple RowDecoder::decode(ByteView image, const std::string& encoding) const {
    RowReader in(image);
    nb::object row = checked(PyTuple_New(static_cast<Py_ssize_t>(columns_.size())));
    std::size_t i = 0;
    try {
        for (; i < columns_.size(); ++i) {
            const Column& c = columns_[i];
            nb::object value = c.read(in, c.desc, encoding);
            PyTuple_SET_ITEM(row.ptr(), static_cast<Py_ssize_t>(i), value.release().ptr());
        }
    } catch (nb::python_error& e) {
        raise_column_error(i, e, encoding);
    }
    return nb::borrow<nb::tuple>(row);
}

void RowDecoder::decode_into(ByteView image, const std::string& encoding,
                             std::vector<nb::object>& out) const {
    out.resize(columns_.size());
    decode_to(image, encoding, out.data());
}

void RowDecoder::decode_to(ByteView image, const std::string& encoding, nb::object* out) const {
    RowReader in(image);
    // Held apart from the vector: a decoder's calls leave the compiler no proof that the
    // vector's size stays put, and it would load it again for every column.
    const Column* const columns = columns_.data();
    const std::size_t count = columns_.size();
    std::size_t i = 0;
    try {
        for (; i < count; ++i) {
            const Column& c = columns[i];
            out[i] = c.read(in, c.desc, encoding);
        }
    } catch (nb::python_error& e) {
        raise_column_error(i, e, encoding);
    }
}

nb::tuple convert_sqtuple_to_pytuple(ByteView image, const std::vector<ColumnDesc>& columns,
                                     const std::string& encoding) {
    return RowDecoder(columns).decode(image, encoding);
}

}  // namespace nivradb
