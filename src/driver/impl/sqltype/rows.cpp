#include "impl/sqltype/rows.hpp"

#include <bit>
#include <climits>
#include <cmath>
#include <cstring>

#include "impl/sqltype/datetime.hpp"
#include "impl/sqltype/datetime_api.hpp"
#include "impl/sqltype/interval.hpp"
#include "impl/sqltype/packed_decimal.hpp"
#include "impl/sqltype/sqltype.hpp"
#include "impl/sqltype/timestamp_tz.hpp"
#include "impl/utils.hpp"

namespace nivradb {

// ---------------------------------------------------------------------------------------
// RowReader

ByteView RowReader::take(std::size_t n) {
    if (pos_ > image_.size() || n > image_.size() - pos_)
        raise_error("ERR_INVALID_REPLY",
                    {{"detail", nb::str("row image shorter than its column descriptions")}});
    ByteView v = image_.subspan(pos_, n);
    pos_ += n;
    return v;
}

void RowReader::skip_pad() {
    if (pos_ == image_.size() && (image_.size() & 1)) {
        ++pos_;
        return;
    }
    take(1);
}

template <typename T>
T RowReader::read() {
    const ByteView v = take(sizeof(T));
    T value;
    std::memcpy(&value, v.data(), sizeof(T));
    if constexpr (sizeof(T) > 1) {
        if constexpr (std::endian::native == std::endian::little) value = byteswap(value);
    }
    return value;
}

namespace {

using Column = ColumnDesc;

nb::object py_bytes(ByteView v) {
    return checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.data()),
                                             static_cast<Py_ssize_t>(v.size())));
}

nb::object py_text(ByteView v, const std::string& encoding) {
    // The usual codec straight away, without the interpreter's lookup of its name.
    if (encoding == "utf-8")
        return checked(PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(v.data()),
                                            static_cast<Py_ssize_t>(v.size()), "strict"));
    return checked(PyUnicode_Decode(reinterpret_cast<const char*>(v.data()),
                                    static_cast<Py_ssize_t>(v.size()), encoding.c_str(), "strict"));
}

// A character value: a zero byte followed only by white space is NULL; otherwise the whole
// value, trailing blanks included, is text.
nb::object char_value(ByteView v, const std::string& encoding) {
    std::size_t end = v.size();
    while (end > 0) {
        const auto c = std::to_integer<unsigned char>(v[end - 1]);
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\x0b' && c != '\x0c') break;
        --end;
    }
    if (end == 1 && v[0] == std::byte{0}) return nb::none();
    return py_text(v, encoding);
}

nb::object read_char(RowReader& in, const Column& col, const std::string& enc) {
    return char_value(in.take(col.length), enc);
}

nb::object read_varchar(RowReader& in, const Column&, const std::string& enc) {
    return char_value(in.take(in.read<std::uint16_t>()), enc);
}

nb::object read_int(RowReader& in, const Column&, const std::string&) {
    const auto v = in.read<std::int32_t>();
    return v == INT32_MIN ? nb::none() : checked(PyLong_FromLong(v));
}

nb::object read_smallint(RowReader& in, const Column&, const std::string&) {
    const auto v = in.read<std::int16_t>();
    return v == INT16_MIN ? nb::none() : checked(PyLong_FromLong(v));
}

nb::object read_bigint(RowReader& in, const Column&, const std::string&) {
    const auto v = in.read<std::int64_t>();
    return v == INT64_MIN ? nb::none() : checked(PyLong_FromLongLong(v));
}

// INT8: a 16-bit sign (0 is NULL, -1 negative), then the magnitude low 32 bits first.
nb::object read_int8(RowReader& in, const Column&, const std::string&) {
    const auto sign = in.read<std::int16_t>();
    const auto raw = in.read<std::uint64_t>();
    const std::uint64_t magnitude = (raw << 32) | (raw >> 32);
    if (sign == 0) return nb::none();
    nb::object value = checked(PyLong_FromUnsignedLongLong(magnitude));
    return sign == -1 ? checked(PyNumber_Negative(value.ptr())) : value;
}

nb::object read_float(RowReader& in, const Column&, const std::string&) {
    const double v = std::bit_cast<double>(in.read<std::uint64_t>());
    return std::isnan(v) ? nb::none() : checked(PyFloat_FromDouble(v));
}

nb::object read_smallfloat(RowReader& in, const Column&, const std::string&) {
    const float v = std::bit_cast<float>(in.read<std::uint32_t>());
    return std::isnan(v) ? nb::none() : checked(PyFloat_FromDouble(v));
}

nb::object read_date(RowReader& in, const Column&, const std::string&) {
    const auto v = in.read<std::int32_t>();
    return v == INT32_MIN ? nb::none() : date_of_day_number(v);
}

UnpackedDecimal read_packed(RowReader& in, const Column& col, int exponent_adjust) {
    const ByteView image = in.take(packed_byte_count(col.length));
    return unpack_decimal(image, static_cast<int>(col.length & 0xFF),
                          static_cast<std::uint16_t>(col.length >> 8), exponent_adjust);
}

nb::object read_decimal(RowReader& in, const Column& col, const std::string&) {
    return decimal_to_py(read_packed(in, col, 0));
}

// Powers of ten that a double holds exactly.
constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr std::uint64_t kLargestExactInteger = std::uint64_t{1} << 53;

// The digits of `a` then `b` as an integer, when it is at most `limit`.
bool digits_value(std::string_view a, std::string_view b, std::uint64_t limit,
                  std::uint64_t& value) {
    value = 0;
    for (const std::string_view part : {a, b}) {
        for (const char c : part) {
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
            if (value > limit) return false;
        }
    }
    return true;
}

nb::object read_decimal_as_float(RowReader& in, const Column& col, const std::string&) {
    const UnpackedDecimal u = read_packed(in, col, 0);
    if (u.is_null) return nb::none();
    std::uint64_t n = 0;
    if (u.fraction_digits.empty()) {
        // An int; one of 18 digits or fewer is built without text.
        if (digits_value(u.integer_digits, {}, 999'999'999'999'999'999ULL, n)) {
            const auto v = static_cast<long long>(n);
            return checked(PyLong_FromLongLong(u.negative ? -v : v));
        }
    } else if (u.fraction_digits.size() < std::size(kExactPowersOfTen) &&
               digits_value(u.integer_digits, u.fraction_digits, kLargestExactInteger, n)) {
        // Both operands are exact doubles, so the quotient is the correctly rounded value:
        // the same double as parsing the digits' text gives.
        const double v = static_cast<double>(n) / kExactPowersOfTen[u.fraction_digits.size()];
        return checked(PyFloat_FromDouble(u.negative ? -v : v));
    }
    std::string text;
    text.reserve(u.integer_digits.size() + u.fraction_digits.size() + 3);
    if (u.negative) text.push_back('-');
    if (u.integer_digits.empty()) text.push_back('0');
    text += u.integer_digits;
    if (u.fraction_digits.empty()) return checked(PyLong_FromString(text.c_str(), nullptr, 10));
    text.push_back('.');
    text += u.fraction_digits;
    const double v = PyOS_string_to_double(text.c_str(), nullptr, nullptr);
    if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return checked(PyFloat_FromDouble(v));
}

nb::object read_datetime(RowReader& in, const Column& col, const std::string&) {
    const auto fields = datetime_fields_of(read_packed(in, col, 0), col.length & 0xFF);
    return fields ? make_datetime(*fields, nb::none()) : nb::none();
}

nb::object read_timestamp_tz(RowReader& in, const Column& col, const std::string&) {
    const UnpackedDecimal u = read_packed(in, col, 0);
    const auto hours = in.read<std::uint8_t>();
    const auto minutes = in.read<std::int8_t>();
    const auto fields = datetime_fields_of(u, col.length & 0xFF);
    return fields ? aware_datetime(*fields, decode_tz_offset(hours, minutes)) : nb::none();
}

nb::object read_interval(RowReader& in, const Column& col, const std::string&) {
    const bool year_month = interval_is_year_month(col.length);
    return interval_to_py(read_packed(in, col, year_month ? -4 : 0),
                          static_cast<int>(col.length & 0xFF), year_month);
}

// The LVARCHAR form: an 8-bit null flag (1 is NULL), a 32-bit length and the bytes.
ByteView read_lvarchar_bytes(RowReader& in, bool& is_null) {
    is_null = in.read<std::int8_t>() == 1;
    return in.take(in.read<std::uint32_t>());
}

nb::object read_lvarchar(RowReader& in, const Column&, const std::string& enc) {
    bool is_null;
    const ByteView v = read_lvarchar_bytes(in, is_null);
    return is_null ? nb::none() : py_text(v, enc);
}

nb::object read_raw(RowReader& in, const Column&, const std::string&) {
    bool is_null;
    const ByteView v = read_lvarchar_bytes(in, is_null);
    return is_null ? nb::none() : py_bytes(v);
}

// The fixed UDT form keeps its 4 length bytes in front of the value.
ByteView read_udt_fixed(RowReader& in, bool& is_null) {
    is_null = in.read<std::int8_t>() == 1;
    const ByteView prefix = in.take(4);
    const std::uint32_t n = (std::to_integer<std::uint32_t>(prefix[0]) << 24) |
                            (std::to_integer<std::uint32_t>(prefix[1]) << 16) |
                            (std::to_integer<std::uint32_t>(prefix[2]) << 8) |
                            std::to_integer<std::uint32_t>(prefix[3]);
    const ByteView body = in.take(n);
    return {prefix.data(), prefix.size() + body.size()};
}

nb::object read_sendrecv(RowReader& in, const Column&, const std::string&) {
    bool is_null;
    const ByteView v = read_udt_fixed(in, is_null);
    return is_null ? nb::none() : py_bytes(v);
}

nb::object read_boolean(RowReader& in, const Column&, const std::string&) {
    bool is_null;
    const ByteView v = read_udt_fixed(in, is_null);
    if (is_null) return nb::none();
    const auto last = std::to_integer<std::uint8_t>(v.back());
    if (last > 1) raise_error("ERR_INVALID_VALUE_FOR_DB_TYPE", {{"type_name", nb::str("BOOLEAN")}});
    return nb::bool_(last == 1);
}

// BYTE and TEXT columns carry their blob descriptor, padded to even length.
nb::object read_blob_descriptor(RowReader& in, const Column& col, const std::string&) {
    const ByteView v = in.take(col.length);
    if (col.length & 1) in.skip_pad();
    return py_bytes(v);
}

nb::object unsupported_type(RowReader&, const Column& col, const std::string&) {
    raise_error("ERR_DATATYPE_NOT_SUPPORTED", {{"data_type", nb::int_(col.col_type)}});
}

[[noreturn]] void unsupported_udt(const Column& col, const char* family) {
    raise_error("ERR_EXTEND_TYPE_NOT_SUPPORTED",
                {{"extend_id", nb::int_(static_cast<std::int32_t>(col.extended_id))},
                 {"data_type", nb::str(family)}});
}

nb::object unsupported_udt_var(RowReader&, const Column& col, const std::string&) {
    unsupported_udt(col, "SQLUDTVAR");
}

nb::object unsupported_udt_fixed(RowReader&, const Column& col, const std::string&) {
    unsupported_udt(col, "SQLUDTFIXED");
}

struct Choice {
    RowDecoder::Reader read;
    bool text;
};

Choice choose(const ColumnDesc& col) {
    switch (col.col_type) {
        case SQL_TYPE_UDTVAR:
            switch (col.extended_id) {
                case XID_LVARCHAR:
                case XID_JSON:
                case XID_CLOB2:
                    return {read_lvarchar, true};
                case XID_RAW:
                    return {read_raw, false};
                default:
                    return {unsupported_udt_var, false};
            }
        case SQL_TYPE_UDTFIXED:
            switch (col.extended_id) {
                case XID_BOOLEAN:
                    return {read_boolean, false};
                case XID_BLOB:
                case XID_CLOB:
                case XID_NCLOB:
                case XID_LONG:
                    return {read_sendrecv, false};
                default:
                    return {unsupported_udt_fixed, false};
            }
        case SQL_TYPE_CHAR:
        case SQL_TYPE_NCHAR:
            return {read_char, true};
        case SQL_TYPE_VARCHAR:
        case SQL_TYPE_NVARCHAR:
        case SQL_TYPE_VARCHAR2:
        case SQL_TYPE_NVARCHAR2:
            return {read_varchar, true};
        case SQL_TYPE_INTEGER:
        case SQL_TYPE_SERIAL:
            return {read_int, true};
        case SQL_TYPE_SMALLINT:
            return {read_smallint, true};
        case SQL_TYPE_INT8:
        case SQL_TYPE_SERIAL8:
            return {read_int8, true};
        case SQL_TYPE_BIGINT:
        case SQL_TYPE_BIGSERIAL:
        case SQL_TYPE_CURSOR:
            return {read_bigint, true};
        case SQL_TYPE_DATE:
            return {read_date, true};
        case SQL_TYPE_FLOAT:
            return {read_float, true};
        case SQL_TYPE_SMALLFLOAT:
            return {read_smallfloat, true};
        case SQL_TYPE_DECIMAL:
            return {col.decimal_as_binary_float ? read_decimal_as_float : read_decimal, true};
        case SQL_TYPE_DATETIME:
            return {read_datetime, true};
        case SQL_TYPE_TIMESTAMP_TZ:
            return {read_timestamp_tz, true};
        case SQL_TYPE_INTERVAL:
            return {read_interval, true};
        case SQL_TYPE_BOOLEAN:
            return {read_boolean, true};
        case SQL_TYPE_SENDRECV:
            return {read_sendrecv, true};
        case SQL_TYPE_LVARCHAR:
        case SQL_TYPE_JSON:
        case SQL_TYPE_CLOB2:
            return {read_lvarchar, true};
        case SQL_TYPE_BYTE:
        case SQL_TYPE_TEXT:
            return {read_blob_descriptor, true};
        default:
            // Also the NULL type 9: no column carries a value of it.
            return {unsupported_type, false};
    }
}

const std::string kDefaultEncoding = "utf-8";

// The name of a date or time type whose values Python's datetime may not hold, or nullptr.
const char* temporal_type_name(std::uint16_t col_type) {
    switch (col_type) {
        case SQL_TYPE_DATE:
            return "DATE";
        case SQL_TYPE_DATETIME:
            return "DATETIME";
        case SQL_TYPE_TIMESTAMP_TZ:
            return "TIMESTAMP WITH TIME ZONE";
        default:
            return nullptr;
    }
}

}  // namespace

RowDecoder::RowDecoder(const std::vector<ColumnDesc>& columns, std::vector<nb::object> names)
    : names_(std::move(names)) {
    columns_.reserve(columns.size());
    for (const ColumnDesc& col : columns) {
        const Choice c = choose(col);
        columns_.push_back({col, c.read, c.text});
    }
}

void RowDecoder::raise_column_error(std::size_t i, nb::python_error& e) const {
    const char* type_name = temporal_type_name(columns_[i].desc.col_type);
    if (!type_name || !(e.matches(PyExc_ValueError) || e.matches(PyExc_OverflowError))) throw;
    nb::object column;
    if (i < names_.size() && names_[i].is_valid() && PyUnicode_Check(names_[i].ptr()))
        column = checked(PyUnicode_FromFormat("column %R", names_[i].ptr()));
    else
        column = checked(PyUnicode_FromFormat("column %zu", i + 1));
    nb::object detail =
        checked(PyUnicode_FromFormat("%U holds a %s value that Python cannot represent (%S)",
                                     column.ptr(), type_name, e.value().ptr()));
    raise_error("ERR_INVALID_REPLY", {{"detail", detail}});
}

nb::tuple RowDecoder::decode(ByteView image, const std::string& encoding) const {
    RowReader in(image);
    nb::object row = checked(PyTuple_New(static_cast<Py_ssize_t>(columns_.size())));
    std::size_t i = 0;
    try {
        for (; i < columns_.size(); ++i) {
            const Column& c = columns_[i];
            nb::object value = c.read(in, c.desc, c.text ? encoding : kDefaultEncoding);
            PyTuple_SET_ITEM(row.ptr(), static_cast<Py_ssize_t>(i), value.release().ptr());
        }
    } catch (nb::python_error& e) {
        raise_column_error(i, e);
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
    std::size_t i = 0;
    try {
        for (; i < columns_.size(); ++i) {
            const Column& c = columns_[i];
            out[i] = c.read(in, c.desc, c.text ? encoding : kDefaultEncoding);
        }
    } catch (nb::python_error& e) {
        raise_column_error(i, e);
    }
}

nb::tuple convert_sqtuple_to_pytuple(ByteView image, const std::vector<ColumnDesc>& columns,
                                     const std::string& encoding) {
    return RowDecoder(columns).decode(image, encoding);
}

}  // namespace nivradb
