/*
 * Maps each codec class to a constant record of its wire code and, where the class has them, its
 * decoders, PUT writer, bind writer and object factory. Most decoders are templates over their
 * source, so a value in a row image and one in a receive buffer are read by the same code. Columns
 * get their decoder from row_decoder_for, codec objects find their record by class name and read
 * through decode_from_buffer, and PUT images are chosen by wire code. A decoder must consume its
 * whole value, NULL included, because the next read starts where it stops.
 */
#include "impl/sqltype/type_codec.hpp"

#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

#include "impl/sqltype/byte.hpp"
#include "impl/sqltype/character.hpp"
#include "impl/sqltype/datetime.hpp"
#include "impl/sqltype/datetime_api.hpp"
#include "impl/sqltype/decimal.hpp"
#include "impl/sqltype/float.hpp"
#include "impl/sqltype/integer.hpp"
#include "impl/sqltype/interval.hpp"
#include "impl/sqltype/packed_decimal.hpp"
#include "impl/sqltype/timestamp_tz.hpp"
#include "impl/sqltype/udt.hpp"
#include "impl/utils.hpp"

namespace nivradb {

namespace {

// ---------------------------------------------------------------------------------------
// Value decoders, each one template over its source (RowReader or BufferSource).

nb::object py_bytes(ByteView v) {
    return checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.data()),
                                             static_cast<Py_ssize_t>(v.size())));
}

nb::object py_text(ByteView v, const std::string& encoding) {
    // The usual codec straight away, without the interpreter's lookup of its name.
    if (std::string_view(encoding) == std::string_view("utf-8"))
        return checked(PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(v.data()),
                                            static_cast<Py_ssize_t>(v.size()), "strict"));
    return checked(decoded_or_null(reinterpret_cast<const char*>(v.data()),
                                   static_cast<Py_ssize_t>(v.size()), encoding.c_str(), "strict"));
}

// A character value: a zero byte followed only by white space is NULL; otherwise the whole
// value, trailing blanks included, is text.
nb::object char_value(ByteView v, const std::string& encoding) {
    // For three bytes 00 20 20 the scan stops at end == 1 on the zero byte and the value is None.
    // Three blanks bring end to 0 and stay a text of three blanks, and so does an empty value stay
    // an empty text. The scan only decides about NULL; py_text gets the uncut view.
    std::size_t end = v.size();
    while (end > 0) {
        const auto c = std::to_integer<unsigned char>(v[end - 1]);
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\x0b' && c != '\x0c') break;
        --end;
    }
    if (end == 1 && v[0] == std::byte{0}) return nb::none();
    return py_text(v, encoding);
}

template <typename Source>
nb::object decode_char(Source& in, const ColumnDesc& col, const std::string& enc) {
    // The width comes from the column description, as the value itself carries no length;
    // decode_varchar reads a 16-bit length in front of the bytes instead.
    return char_value(in.take(col.length), enc);
}

template <typename Source>
nb::object decode_varchar(Source& in, const ColumnDesc&, const std::string& enc) {
    const auto n = in.template read<std::uint16_t>();
    return char_value(in.take(n), enc);
}

// The fixed-width integers: the type's smallest value is the NULL image.
template <typename T, typename Source>
nb::object decode_integer(Source& in, const ColumnDesc&, const std::string&) {
    // For a 16-bit column -32768 gives None and -32767 is the smallest number that can arrive.
    const auto v = in.template read<T>();
    return v == std::numeric_limits<T>::min() ? nb::none() : checked(PyLong_FromLongLong(v));
}

// INT8: a 16-bit sign (0 is NULL, -1 negative), then the magnitude low 32 bits first.
template <typename Source>
nb::object decode_int8(Source& in, const ColumnDesc&, const std::string&) {
    // Sign and magnitude are both read before the NULL test, so the source stands behind the value
    // even when the sign says NULL.
    const auto sign = in.template read<std::int16_t>();
    const auto raw = in.template read<std::uint64_t>();
    // Swaps the two 32-bit halves: a raw value of 0x0000000500000001 becomes 0x0000000100000005,
    // which is 4294967301.
    const std::uint64_t magnitude = (raw << 32) | (raw >> 32);
    if (sign == 0) return nb::none();
    nb::object value = checked(PyLong_FromUnsignedLongLong(magnitude));
    // The magnitude is made as an unsigned number and negated in Python, so no magnitude can
    // overflow a signed 64-bit integer on the way. A sign other than 0 and -1 counts as positive.
    return sign == -1 ? checked(PyNumber_Negative(value.ptr())) : value;
}

// The binary floats: a NaN is the NULL image.
template <typename Source>
nb::object decode_float(Source& in, const ColumnDesc&, const std::string&) {
    // The bits are read as an integer and reinterpreted, not converted, so infinities and negative
    // zero come through as sent. NaN must be tested with isnan, as it compares unequal to itself.
    const double v = std::bit_cast<double>(in.template read<std::uint64_t>());
    return std::isnan(v) ? nb::none() : checked(PyFloat_FromDouble(v));
}

template <typename Source>
nb::object decode_smallfloat(Source& in, const ColumnDesc&, const std::string&) {
    // Tested for NaN as a float, then widened to double, which is exact: the Python float may show
    // more digits than the server's text form, but it is the same number.
    const float v = std::bit_cast<float>(in.template read<std::uint32_t>());
    return std::isnan(v) ? nb::none() : checked(PyFloat_FromDouble(v));
}

template <typename Source>
nb::object decode_date(Source& in, const ColumnDesc&, const std::string&) {
    const auto v = in.template read<std::int32_t>();
    return v == INT32_MIN ? nb::none() : date_of_day_number(v);
}

// The packed decimal image of a column, read as its encoded length says.
template <typename Source>
UnpackedDecimal decode_packed(Source& in, const ColumnDesc& col, int exponent_adjust) {
    // The encoded length serves twice: packed_byte_count turns it into the number of bytes to
    // take, and the unpacker gets it unchanged to interpret them.
    return unpack_decimal_of_length(in.take(packed_byte_count(col.length)), col.length,
                                    exponent_adjust);
}

template <typename Source>
nb::object decode_decimal(Source& in, const ColumnDesc& col, const std::string&) {
    return decimal_image_to_py(in.take(packed_byte_count(col.length)), col.length);
}

// Powers of ten that a double holds exactly.
constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
// Up to 2 to the power 53, that is 9007199254740992, every integer has an exact double; beyond it
// neighbouring integers start to share one.
constexpr std::uint64_t kLargestExactInteger = std::uint64_t{1} << 53;

// Integers of at most 18 digits: made as ints without text.
constexpr std::uint64_t kLargestPlainInteger = 999'999'999'999'999'999ULL;

// The digits of `a` then `b` as an integer, when it is at most `limit`.
bool digits_value(std::string_view a, std::string_view b, std::uint64_t limit,
                  std::uint64_t& value) {
    // The limit is tested after each digit, which also rules out overflow: with a limit of at most
    // 18 digits the value before a step is below 10^18, so the step gives less than 10^19 and fits
    // in 64 bits. After a false result the value is only a partial one.
    value = 0;
    for (const std::string_view part : {a, b}) {
        for (const char c : part) {
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
            if (value > limit) return false;
        }
    }
    return true;
}

// The coefficient `n` with `fraction_digits` digits after the point (negated with
// `negative`) as the number-to-float converter makes it, when no text is needed: an int of
// at most 18 digits, or a float of an exact coefficient and an exact power of ten (both
// exact doubles, so the quotient is the correctly rounded value: the same double as
// parsing the digits' text gives). Null otherwise.
nb::object number_without_text(bool negative, std::uint64_t n, std::size_t fraction_digits) {
    // For example n = 12345 with 2 fraction digits is 12345.0 / 100.0, giving 123.45, and n = 7
    // with none is the int 7. A negative zero becomes the int 0 without fraction digits, but -0.0
    // with them.
    if (fraction_digits == 0) {
        if (n > kLargestPlainInteger) return {};
        const auto v = static_cast<long long>(n);
        return checked(PyLong_FromLongLong(negative ? -v : v));
    }
    // The table ends at 1e22, so 23 or more fraction digits are refused, as is a coefficient that
    // a double cannot hold exactly. The caller then goes on to its next, slower way.
    if (fraction_digits >= std::size(kExactPowersOfTen) || n > kLargestExactInteger) return {};
    const double v = static_cast<double>(n) / kExactPowersOfTen[fraction_digits];
    return checked(PyFloat_FromDouble(negative ? -v : v));
}

// A DECIMAL value as the number-to-float fetch converter makes it: an int without
// fraction digits, else a float.
nb::object decode_decimal_as_float(RowReader& in, const ColumnDesc& col, const std::string&) {
    // Tries three ways from fast to general: the coefficient as one machine word, the unpacked
    // digits gathered into an integer, and last the digits as text. The image is taken from the
    // reader once and kept, since the later ways read the same bytes again.
    const ByteView image = in.take(packed_byte_count(col.length));
    WordDecimal word;
    if (unpack_word_decimal(image, scale_of_length(col.length), word)) {
        if (word.is_null) return nb::none();
        if (nb::object v = number_without_text(word.negative, word.coefficient,
                                               static_cast<std::size_t>(word.fraction_digits)))
            return v;
    }
    const UnpackedDecimal u = unpack_decimal_of_length(image, col.length, 0);
    if (u.is_null) return nb::none();
    // Without fraction digits the result is an int, so 18 digits may pass; with them it is a
    // float, and the coefficient must stay exact as a double.
    const std::uint64_t limit =
        u.fraction_digits.empty() ? kLargestPlainInteger : kLargestExactInteger;
    if (std::uint64_t n; digits_value(u.integer_digits, u.fraction_digits, limit, n)) {
        if (nb::object v = number_without_text(u.negative, n, u.fraction_digits.size())) return v;
    }
    std::string text;
    // The 3 extra places are for the sign, a leading zero and the point. A negative value with no
    // integer digits and the fraction digits 05 gives "-0.05".
    text.reserve(u.integer_digits.size() + u.fraction_digits.size() + 3);
    if (u.negative) text.push_back('-');
    if (u.integer_digits.empty()) text.push_back('0');
    text += u.integer_digits;
    // Reached by integers of more than 18 digits, which Python parses at full precision.
    if (u.fraction_digits.empty()) return checked(PyLong_FromString(text.c_str(), nullptr, 10));
    text.push_back('.');
    text += u.fraction_digits;
    const double v = PyOS_string_to_double(text.c_str(), nullptr, nullptr);
    // -1.0 is both the error mark and a possible value, so only a pending Python error tells the
    // two apart.
    if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return checked(PyFloat_FromDouble(v));
}

template <typename Source>
nb::object decode_datetime(Source& in, const ColumnDesc& col, const std::string&) {
    // The low byte of the encoded length goes to datetime_fields_of along with the digits. An
    // empty result stands for NULL and gives None; a value gets no time zone.
    const auto fields = datetime_fields_of(decode_packed(in, col, 0), col.length & 0xFF);
    return fields ? make_datetime(*fields, nb::none()) : nb::none();
}

template <typename Source>
nb::object decode_timestamp_tz(Source& in, const ColumnDesc& col, const std::string&) {
    // The packed image comes first and the two offset bytes after it. They are read before the
    // value is tested for NULL, otherwise the next column would start two bytes early.
    const UnpackedDecimal u = decode_packed(in, col, 0);
    const auto hours = in.template read<std::uint8_t>();
    const auto minutes = in.template read<std::int8_t>();
    const auto fields = datetime_fields_of(u, col.length & 0xFF);
    // Hours 0x25 with minutes 30 mean 5:30 west of UTC, an offset of -19800 seconds. The offset of
    // a NULL is never turned into a zone, so its bytes cannot raise an error.
    return fields ? aware_datetime(*fields, decode_tz_offset(hours, minutes)) : nb::none();
}

template <typename Source>
nb::object decode_interval(Source& in, const ColumnDesc& col, const std::string&) {
    // The length decides the kind of interval before anything is unpacked, because year-month
    // values need their exponent adjusted while the digits are being split.
    const bool year_month = interval_is_year_month(col.length);
    return interval_to_py(decode_packed(in, col, year_month ? kYearMonthExponentAdjust : 0),
                          static_cast<int>(col.length & 0xFF), year_month);
}

// The LVARCHAR form: an 8-bit null flag (1 is NULL), a 32-bit length and the bytes.
template <typename Source>
ByteView take_flagged(Source& in, bool& is_null) {
    // The length and the bytes are consumed even when the flag says NULL, so the source ends up at
    // the next value. Flags other than 1 count as a value.
    is_null = in.template read<std::int8_t>() == 1;
    const auto n = in.template read<std::uint32_t>();
    return in.take(n);
}

template <typename Source>
nb::object decode_lvarchar(Source& in, const ColumnDesc&, const std::string& enc) {
    bool is_null;
    const ByteView v = take_flagged(in, is_null);
    return is_null ? nb::none() : py_text(v, enc);
}

template <typename Source>
nb::object decode_raw(Source& in, const ColumnDesc&, const std::string&) {
    bool is_null;
    const ByteView v = take_flagged(in, is_null);
    return is_null ? nb::none() : py_bytes(v);
}

// The fixed UDT form: a null flag, then the bytes, kept with their 4-byte length prefix.
// `last` receives the value's last byte (the prefix's last byte for an empty value).
template <typename Source>
nb::object take_udt_fixed(Source& in, bool& is_null, std::uint8_t& last) {
    // Shares the wire layout of take_flagged but differs in the result: a value of 3 bytes gives a
    // bytes object of 7, the length prefix being part of it.
    is_null = in.template read<std::int8_t>() == 1;
    const auto n = in.template read<std::uint32_t>();
    const ByteView body = in.take(n);
    // The empty case is split off because back() of an empty view is undefined.
    last = n == 0 ? 0 : std::to_integer<std::uint8_t>(body.back());
    if (is_null) return nb::none();
    // Allocated without content and filled below before anyone else can see it, which saves
    // building the prefix and the body separately and joining them.
    nb::object out = checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n) + 4));
    auto* p = reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(out.ptr()));
    // The prefix is written high byte first: n = 258 gives 00 00 01 02.
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(n >> (24 - 8 * i));
    if (n) std::memcpy(p + 4, body.data(), n);
    return out;
}

template <typename Source>
nb::object decode_sendrecv(Source& in, const ColumnDesc&, const std::string&) {
    bool is_null;
    std::uint8_t last;
    return take_udt_fixed(in, is_null, last);
}

template <typename Source>
nb::object decode_boolean(Source& in, const ColumnDesc&, const std::string&) {
    bool is_null;
    std::uint8_t last;
    // Only the flag and the last byte matter here, and the bytes object made on the way is
    // dropped. A body of 00 01 is therefore True, an empty one False, and a last byte of 2 or more
    // raises.
    take_udt_fixed(in, is_null, last);
    if (is_null) return nb::none();
    if (last > 1) raise_error("ERR_INVALID_VALUE_FOR_DB_TYPE", {{"type_name", nb::str("BOOLEAN")}});
    return nb::bool_(last == 1);
}

// BYTE and TEXT columns carry their blob descriptor, padded to even length.
template <typename Source>
nb::object decode_blob_descriptor(Source& in, const ColumnDesc& col, const std::string&) {
    return py_bytes(in.take_padded(col.length));
}

// Stands in as the decoder of a column that has none, so the error comes when a value of that
// column is decoded and not when the result is described. It never returns; the return type only
// fits it to the decoder signature.
nb::object unsupported_type(RowReader&, const ColumnDesc& col, const std::string&) {
    raise_error("ERR_DATATYPE_NOT_SUPPORTED", {{"data_type", nb::int_(col.col_type)}});
}

// The family name is passed in by the caller and the extended id by the column, so the error tells
// which UDT was met.
[[noreturn]] void unsupported_udt(const ColumnDesc& col, const char* family) {
    raise_error("ERR_EXTEND_TYPE_NOT_SUPPORTED",
                {{"extend_id", nb::int_(static_cast<std::int32_t>(col.extended_id))},
                 {"data_type", nb::str(family)}});
}

nb::object unsupported_udt_var(RowReader&, const ColumnDesc& col, const std::string&) {
    unsupported_udt(col, "SQLUDTVAR");
}

nb::object unsupported_udt_fixed(RowReader&, const ColumnDesc& col, const std::string&) {
    unsupported_udt(col, "SQLUDTFIXED");
}

// ---------------------------------------------------------------------------------------
// PUT images

// A type whose PUT image its codec class makes.
template <typename Codec>
void put_through_codec(nb::handle value, const ParamField& field, std::string& out) {
    // A short-lived codec object makes the image, so its type's rules for None and for lengths
    // apply here as well; the object gets its own reference to the value.
    Codec codec(nb::borrow(value));
    const nb::bytes image = codec.get_put_bytes(field);
    // Appended with an explicit size, as images may contain zero bytes.
    out.append(image.c_str(), image.size());
}

// This and the wrappers below fit the append functions to the signature of a record's put entry;
// those that drop the parameter description serve types whose image does not depend on it.
void put_smallint(nb::handle value, const ParamField&, std::string& out) {
    append_put_smallint(value, out);
}
void put_int(nb::handle value, const ParamField&, std::string& out) {
    append_put_int(value, out);
}
void put_bigint(nb::handle value, const ParamField&, std::string& out) {
    append_put_bigint(value, out);
}
void put_int8(nb::handle value, const ParamField&, std::string& out) {
    append_put_int8(value, out);
}
void put_date(nb::handle value, const ParamField&, std::string& out) {
    append_put_date(value, out);
}
void put_double(nb::handle value, const ParamField&, std::string& out) {
    append_put_double(value, out);
}
void put_single(nb::handle value, const ParamField&, std::string& out) {
    append_put_single(value, out);
}
void put_varchar(nb::handle value, const ParamField&, std::string& out) {
    append_put_varchar(value, out);
}
// Hands the description on, unlike the wrappers above.
void put_char(nb::handle value, const ParamField& field, std::string& out) {
    append_put_char(value, field, out);
}

// ---------------------------------------------------------------------------------------
// Codec objects made from a value

template <typename Shell>
nb::object make_shell(nb::object value, const BindFrame& frame) {
    // The value goes in first, then adopt_frame copies what only the frame knows, such as a UDT
    // name. The cast moves the finished object into a new Python one, so the local shell must not
    // be used afterwards.
    Shell shell(std::move(value));
    shell.adopt_frame(frame);
    return nb::cast(std::move(shell), nb::rv_policy::move);
}

// ---------------------------------------------------------------------------------------
// The table

// A record whose decoder is the template `Decode` made for both sources.
#define NIVRADB_DECODER(decode) \
    .decode_row = &decode<RowReader>, .decode_buffer = &decode<BufferSource>
// Needed beside NIVRADB_DECODER because decode_integer takes the integer type ahead of the source
// as a template argument.
#define NIVRADB_INT_DECODER(T) \
    .decode_row = &decode_integer<T, RowReader>, .decode_buffer = &decode_integer<T, BufferSource>
// NIVRADB_CLASS(CHAR) gives the code SQL_TYPE_CHAR and the name "SQLCHAR". Records whose class
// name does not follow their code's name, such as SQLINT for SQL_TYPE_INTEGER, spell these entries
// out.
#define NIVRADB_CLASS(cls) .code = SQL_TYPE_##cls, .class_name = "SQL" #cls, .filed = true

// The same four ids that SQLNULL::null_type_code sends as SENDRECV; the two lists have to agree
// for values and NULLs of these types to use one code.
constexpr std::array<std::uint16_t, 4> kLargeObjectIds{XID_BLOB, XID_CLOB, XID_NCLOB, XID_LONG};

// In the order the classes are filed in sqli_datatye_mapping.
constexpr TypeCodec kTypeCodecs[] = {
    {NIVRADB_CLASS(CHAR), NIVRADB_DECODER(decode_char), .put = put_char, .bind = bind_char,
     .make_shell = make_shell<SQLCHAR>},
    {NIVRADB_CLASS(NCHAR), NIVRADB_DECODER(decode_char), .put = put_char, .bind = bind_char,
     .make_shell = make_shell<SQLNCHAR>},
    {NIVRADB_CLASS(VARCHAR), NIVRADB_DECODER(decode_varchar), .put = put_varchar, .bind = bind_char,
     .make_shell = make_shell<SQLVARCHAR>},
    {NIVRADB_CLASS(NVARCHAR), NIVRADB_DECODER(decode_varchar), .put = put_varchar,
     .bind = bind_char, .make_shell = make_shell<SQLNVARCHAR>},
    {NIVRADB_CLASS(VARCHAR2), NIVRADB_DECODER(decode_varchar), .put = put_varchar,
     .bind = bind_char, .make_shell = make_shell<SQLVARCHAR2>},
    {NIVRADB_CLASS(NVARCHAR2), NIVRADB_DECODER(decode_varchar), .put = put_varchar,
     .bind = bind_char, .make_shell = make_shell<SQLNVARCHAR2>},
    {.code = SQL_TYPE_INTEGER,
     .class_name = "SQLINT",
     .filed = true,
     NIVRADB_INT_DECODER(std::int32_t),
     .put = put_int,
     .bind = bind_int32,
     .make_shell = make_shell<SQLINT>,
     .bind_precision = kIntegerPrecision},
    {NIVRADB_CLASS(SERIAL), NIVRADB_INT_DECODER(std::int32_t), .put = put_int, .bind = bind_int32,
     .make_shell = make_shell<SQLSERIAL>, .bind_precision = kIntegerPrecision},
    {NIVRADB_CLASS(SMALLINT), NIVRADB_INT_DECODER(std::int16_t), .put = put_smallint,
     .bind = bind_int16, .make_shell = make_shell<SQLSMALLINT>,
     .bind_precision = kIntegerPrecision},
    {NIVRADB_CLASS(INT8), NIVRADB_DECODER(decode_int8), .put = put_int8, .bind = bind_int8,
     .make_shell = make_shell<SQLINT8>, .bind_precision = kInt8Precision},
    {NIVRADB_CLASS(BIGINT), NIVRADB_INT_DECODER(std::int64_t), .put = put_bigint,
     .bind = bind_int64, .make_shell = make_shell<SQLBIGINT>, .bind_precision = kIntegerPrecision},
    {NIVRADB_CLASS(SERIAL8), NIVRADB_DECODER(decode_int8), .put = put_int8, .bind = bind_int8,
     .make_shell = make_shell<SQLSERIAL8>, .bind_precision = kInt8Precision},
    {NIVRADB_CLASS(BIGSERIAL), NIVRADB_INT_DECODER(std::int64_t), .put = put_bigint,
     .bind = bind_int64, .make_shell = make_shell<SQLBIGSERIAL>,
     .bind_precision = kIntegerPrecision},
    {NIVRADB_CLASS(DATE), NIVRADB_DECODER(decode_date), .put = put_date, .bind = bind_date,
     .make_shell = make_shell<SQLDATE>, .bind_precision = kIntegerPrecision},
    {NIVRADB_CLASS(FLOAT), NIVRADB_DECODER(decode_float), .put = put_double, .bind = bind_double,
     .make_shell = make_shell<SQLFLOAT>},
    {NIVRADB_CLASS(SMALLFLOAT), NIVRADB_DECODER(decode_smallfloat), .put = put_single,
     .bind = bind_single, .make_shell = make_shell<SQLSMALLFLOAT>},
    {NIVRADB_CLASS(DECIMAL), NIVRADB_DECODER(decode_decimal), .put = append_put_decimal,
     .bind = bind_decimal, .make_shell = make_shell<SQLDECIMAL>},
    {.code = SQL_TYPE_DATETIME,
     .class_name = "SQLDTIME",
     .filed = true,
     NIVRADB_DECODER(decode_datetime),
     .put = put_through_codec<SQLDTIME>,
     .bind = bind_datetime,
     .make_shell = make_shell<SQLDTIME>,
     .bind_precision = kDatetimeQualifier},
    {NIVRADB_CLASS(TIMESTAMP_TZ), NIVRADB_DECODER(decode_timestamp_tz),
     .put = put_through_codec<SQLTIMESTAMP_TZ>, .bind = bind_timestamp_tz,
     .make_shell = make_shell<SQLTIMESTAMP_TZ>, .bind_precision = kDatetimeQualifier},
    {NIVRADB_CLASS(INTERVAL), NIVRADB_DECODER(decode_interval),
     .put = put_through_codec<SQLINTERVAL>, .bind = bind_interval,
     .make_shell = make_shell<SQLINTERVAL>},
    {NIVRADB_CLASS(UDTFIXED), NIVRADB_DECODER(decode_sendrecv),
     .make_shell = make_shell<SQLUDTFIXED>},
    {.code = SQL_TYPE_BOOLEAN,
     .class_name = "SQLBOOL",
     .filed = true,
     .udt_code = SQL_TYPE_UDTFIXED,
     .udt_ids = {XID_BOOLEAN},
     NIVRADB_DECODER(decode_boolean),
     .put = put_through_codec<SQLBOOL>,
     .make_shell = make_shell<SQLBOOL>},
    {NIVRADB_CLASS(SENDRECV), .udt_code = SQL_TYPE_UDTFIXED, .udt_ids = kLargeObjectIds,
     NIVRADB_DECODER(decode_sendrecv), .bind = bind_sendrecv,
     .make_shell = make_shell<SQLSENDRECV>},
    {NIVRADB_CLASS(LVARCHAR), .udt_code = SQL_TYPE_UDTVAR, .udt_ids = {XID_LVARCHAR},
     NIVRADB_DECODER(decode_lvarchar), .put = put_through_codec<SQLLVARCHAR>, .bind = bind_lvarchar,
     .make_shell = make_shell<SQLLVARCHAR>, .udt_name = "lvarchar"},
    // The generic variable UDT form is read by its class alone (indicator and precision
    // first); a column of an unknown variable UDT is not decoded.
    {NIVRADB_CLASS(UDTVAR), .make_shell = make_shell<SQLUDTVAR>},
    {NIVRADB_CLASS(CURSOR), NIVRADB_INT_DECODER(std::int64_t), .put = put_bigint,
     .bind = bind_int64, .make_shell = make_shell<SQLCURSOR>, .bind_precision = kIntegerPrecision},
    {NIVRADB_CLASS(BYTE), NIVRADB_DECODER(decode_blob_descriptor), .bind = bind_blob_descriptor,
     .make_shell = make_shell<SQLBYTE>},
    {NIVRADB_CLASS(TEXT), NIVRADB_DECODER(decode_blob_descriptor), .bind = bind_blob_descriptor,
     .make_shell = make_shell<SQLTEXT>},
    {NIVRADB_CLASS(JSON), .udt_code = SQL_TYPE_UDTVAR, .udt_ids = {XID_JSON},
     NIVRADB_DECODER(decode_lvarchar), .put = put_through_codec<SQLJSON>, .bind = bind_lvarchar,
     .make_shell = make_shell<SQLJSON>, .udt_name = "lvarchar"},
    {NIVRADB_CLASS(CLOB2), .udt_code = SQL_TYPE_UDTVAR, .udt_ids = {XID_CLOB2},
     NIVRADB_DECODER(decode_lvarchar), .put = put_through_codec<SQLCLOB2>, .bind = bind_lvarchar,
     .make_shell = make_shell<SQLCLOB2>, .udt_name = "lvarchar"},
    // NULL binds are written for the parameter's description (write_null_frame).
    {.code = SQL_TYPE_NULL, .class_name = "SQLNULL", .filed = true},
    // Raw bytes: reached by their UDT id only; the class's own code is the SENDRECV one.
    {.code = SQL_TYPE_SENDRECV,
     .class_name = "SQLRAW",
     .filed = false,
     .udt_code = SQL_TYPE_UDTVAR,
     .udt_ids = {XID_RAW},
     NIVRADB_DECODER(decode_raw),
     .bind = bind_lvarchar,
     .make_shell = make_shell<SQLRAW>,
     .udt_name = "raw"},
};

#undef NIVRADB_DECODER
#undef NIVRADB_INT_DECODER
#undef NIVRADB_CLASS

const TypeCodec* udt_codec(std::uint16_t udt_code, std::uint32_t extended_id) {
    // Id 0 has to be refused first: shorter udt_ids lists are filled up with zeros, so it would
    // match the first record of the family instead of none.
    if (extended_id == 0) return nullptr;
    for (const TypeCodec& c : kTypeCodecs)
        if (c.udt_code == udt_code)
            for (const std::uint16_t id : c.udt_ids)
                if (id == extended_id) return &c;
    return nullptr;
}

[[noreturn]] void not_implemented() {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw nb::python_error();
}

}  // namespace

// Gives the frame for a bind made without a codec object. Everything not set here keeps the
// BindFrame default, such as an indicator of 0 and the utf-8 encoding.
BindFrame bind_frame_of(const TypeCodec& codec) {
    BindFrame frame;
    frame.code = codec.code;
    frame.precision = codec.bind_precision;
    // A string_view must not be made from a null pointer, so a record without a UDT name leaves
    // the view empty.
    if (codec.udt_name) frame.udt_name = codec.udt_name;
    return frame;
}

std::span<const TypeCodec> type_codecs() {
    return kTypeCodecs;
}

// Finds filed records only. SQLRAW has the SENDRECV code too but is not filed, so that code leads
// to SQLSENDRECV alone.
const TypeCodec* type_codec(std::uint16_t code) {
    for (const TypeCodec& c : kTypeCodecs)
        if (c.filed && c.code == code) return &c;
    return nullptr;
}

// Always returns a decoder: for an unsupported type it is one that raises, so the caller needs no
// null test.
TypeCodec::RowDecode row_decoder_for(const ColumnDesc& col) {
    switch (col.col_type) {
        case SQL_TYPE_UDTVAR:
        case SQL_TYPE_UDTFIXED: {
            // UDT columns are chosen by extended id and never by their code alone. An unknown
            // fixed UDT is thus refused, although the SQLUDTFIXED record has a decoder for codec
            // objects.
            const TypeCodec* c = udt_codec(col.col_type, col.extended_id);
            if (c && c->decode_row) return c->decode_row;
            return col.col_type == SQL_TYPE_UDTVAR ? unsupported_udt_var : unsupported_udt_fixed;
        }
        case SQL_TYPE_DECIMAL:
            // This decoder exists for rows only and replaces the Decimal one when the column
            // description asks for it; otherwise DECIMAL takes the common path below.
            if (col.decimal_as_binary_float) return decode_decimal_as_float;
            break;
        default:
            break;
    }
    const TypeCodec* c = type_codec(col.col_type);
    // Also the NULL type: no column carries a value of it.
    return c && c->decode_row ? c->decode_row : unsupported_type;
}

// Searches unfiled records as well, which is how SQLRAW objects get their own decoder and not that
// of SQLSENDRECV. The match is on the full class name, and null tells the caller that the class
// has no record.
const TypeCodec* type_codec_of_class(std::string_view class_name) {
    for (const TypeCodec& c : kTypeCodecs)
        if (class_name == c.class_name) return &c;
    return nullptr;
}

nb::object decode_from_buffer(const TypeCodec& codec, RecvBuffer& buf, std::int32_t length,
                              const std::string& encoding) {
    // SQLUDTVAR and SQLNULL have records without a decoder and end here.
    if (!codec.decode_buffer) not_implemented();
    BufferSource in(buf);
    ColumnDesc col;
    col.col_type = codec.code;
    // The column length is an unsigned 32-bit field handed over as a signed one.
    col.length = static_cast<std::uint32_t>(length);
    return codec.decode_buffer(in, col, encoding);
}

nb::bytes put_image(std::uint16_t code, nb::handle value, const ParamField& field) {
    const TypeCodec* c = type_codec(code);
    // Some filed types have no PUT writer, among them BYTE, TEXT and SENDRECV; they raise before
    // the value is looked at, just as an unknown code does.
    if (!c || !c->put) not_implemented();
    std::string image;
    // The writer appends to the string, so several values can share one buffer elsewhere; here it
    // starts empty and holds a single image.
    c->put(value, field, image);
    return nb::bytes(image.data(), image.size());
}

}  // namespace nivradb
