#include "impl/sqltype/integer.hpp"

#include <array>
#include <limits>
#include <string>
#include <type_traits>

#include "impl/sqltype/byte_sink.hpp"

namespace nivradb {

namespace {

[[noreturn]] void too_large(const char* c_type) {
    PyErr_Format(PyExc_OverflowError, "value too large to convert to %s", c_type);
    throw nb::python_error();
}

// The value as a Python int by the host's integer conversion: ints (and bools) as they
// are, other numbers with an integer conversion (float, Decimal) truncated toward zero.
nb::object as_py_int(nb::handle value) {
    PyObject* v = value.ptr();
    if (PyLong_Check(v)) return nb::borrow(value);
    const PyNumberMethods* nm = Py_TYPE(v)->tp_as_number;
    if (!nm || (!nm->nb_int && !nm->nb_index)) {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        throw nb::python_error();
    }
    PyObject* result = PyNumber_Long(v);
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

std::int64_t to_int64(nb::handle value, const char* c_type) {
    nb::object integer = as_py_int(value);
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
    if (overflow) too_large(c_type);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

// A bound value of type T. The type's smallest value is the column's NULL image: the
// server would store it as NULL, so it is refused like any value out of range.
template <typename T>
T to_bound_integer(nb::handle value, const char* c_type) {
    const std::int64_t v = to_int64(value, c_type);
    if (v <= std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) too_large(c_type);
    return static_cast<T>(v);
}

// The value a PUT row holds for a bound value; None gives the type's NULL image.
template <typename T>
T put_integer_value(nb::handle data, const char* c_type) {
    return data.is_none() ? std::numeric_limits<T>::min() : to_bound_integer<T>(data, c_type);
}

template <typename T>
void append_put_integer(nb::handle value, const char* c_type, std::string& out) {
    const auto v = static_cast<std::make_unsigned_t<T>>(put_integer_value<T>(value, c_type));
    for (int shift = 8 * (sizeof(T) - 1); shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// The value's bytes in a PUT row; None gives the type's NULL image, kept in data.
template <typename T>
nb::bytes put_integer(nb::object& data, const char* c_type) {
    std::string image;
    append_put_integer<T>(data, c_type, image);
    if (data.is_none()) data = nb::int_(static_cast<std::int64_t>(std::numeric_limits<T>::min()));
    return nb::bytes(image.data(), image.size());
}

nb::object absolute(nb::handle value) {
    PyObject* result = PyNumber_Absolute(value.ptr());
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

bool is_negative(nb::handle value) {
    nb::object zero = nb::int_(0);
    const int lt = PyObject_RichCompareBool(value.ptr(), zero.ptr(), Py_LT);
    if (lt < 0) throw nb::python_error();
    return lt == 1;
}

constexpr std::int16_t kInt8Negative = -1;
constexpr std::int16_t kInt8Positive = 1;
constexpr std::size_t kInt8ImageSize = 10;  // the sign word and the 8-byte serial

}  // namespace

// ---------------------------------------------------------------------------------------
// Bind frames: the head, then the value. The head is written before the value is
// converted, so a value out of range leaves the head behind.

namespace {

template <typename T>
void bind_integer(nb::handle value, BindFrame& frame, SendBuffer& out, const char* c_type) {
    write_frame_head(out, frame);
    const T v = to_bound_integer<T>(value, c_type);
    if constexpr (sizeof(T) == 2)
        out.write_int16(v);
    else if constexpr (sizeof(T) == 4)
        out.write_int32(v);
    else
        out.write_int64(v);
}

}  // namespace

void bind_int16(nb::handle value, BindFrame& frame, SendBuffer& out) {
    bind_integer<std::int16_t>(value, frame, out, "int16_t");
}

void bind_int32(nb::handle value, BindFrame& frame, SendBuffer& out) {
    bind_integer<std::int32_t>(value, frame, out, "int32_t");
}

void bind_int64(nb::handle value, BindFrame& frame, SendBuffer& out) {
    bind_integer<std::int64_t>(value, frame, out, "int64_t");
}

namespace {

// INT8 and SERIAL8: a 16-bit sign (-1, 1; 0 is NULL), then the magnitude as an 8-byte
// serial, low 32-bit half first. The one writer of those bytes, for the bind frame and the
// PUT image alike; None gives the NULL image, ten zero bytes. The bind form takes a
// magnitude up to the unsigned 64-bit limit (`signed_magnitude` false), the PUT image one
// up to the signed limit.
template <typename Sink>
void write_int8_bytes(nb::handle value, bool signed_magnitude, Sink& out) {
    if (value.is_none()) {
        out.fill(kInt8ImageSize, 0);
        return;
    }
    const auto write_sign = [&out](bool negative) {
        const auto sign = static_cast<std::uint16_t>(negative ? kInt8Negative : kInt8Positive);
        const std::array<std::uint8_t, 2> bytes{static_cast<std::uint8_t>(sign >> 8),
                                                static_cast<std::uint8_t>(sign & 0xFF)};
        out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    };
    std::uint64_t m = 0;
    int overflow = 0;
    const bool exact = PyLong_CheckExact(value.ptr());
    const long long plain = exact ? PyLong_AsLongLongAndOverflow(value.ptr(), &overflow) : 0;
    if (exact && !overflow) {
        // An int within 64 bits, a batch's usual value: no Python arithmetic.
        if (plain == -1 && PyErr_Occurred()) throw nb::python_error();
        write_sign(plain < 0);
        m = plain < 0 ? 0 - static_cast<std::uint64_t>(plain) : static_cast<std::uint64_t>(plain);
        if (signed_magnitude && m > static_cast<std::uint64_t>(INT64_MAX)) too_large("int64_t");
    } else {
        write_sign(is_negative(value));
        nb::object magnitude = as_py_int(absolute(value));
        if (signed_magnitude) {
            m = static_cast<std::uint64_t>(to_int64(magnitude, "int64_t"));
        } else {
            m = PyLong_AsUnsignedLongLong(magnitude.ptr());
            if (m == static_cast<std::uint64_t>(-1) && PyErr_Occurred()) {
                if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
                    PyErr_Clear();
                    too_large("uint64_t");
                }
                throw nb::python_error();
            }
        }
    }
    // Serial form: the low 32-bit half first, each half big-endian.
    const std::uint64_t serial = (m << 32) | (m >> 32);
    std::array<std::uint8_t, 8> serial_bytes;
    for (std::size_t i = 0; i < serial_bytes.size(); ++i)
        serial_bytes[i] = static_cast<std::uint8_t>(serial >> (56 - 8 * i));
    out.append(reinterpret_cast<const char*>(serial_bytes.data()), serial_bytes.size());
}

}  // namespace

// The head is written first, then the value's bytes straight into the buffer: a magnitude
// out of range leaves the head and the sign behind, as any failed bind write does.
void bind_int8(nb::handle value, BindFrame& frame, SendBuffer& out) {
    write_frame_head(out, frame);
    SendSink sink(out);
    write_int8_bytes(value, false, sink);
}

// ---------------------------------------------------------------------------------------
// PUT images of the codec objects

nb::bytes SQLINT::get_put_bytes(const ParamField&) {
    return put_integer<std::int32_t>(data, "int32_t");
}

nb::bytes SQLSMALLINT::get_put_bytes(const ParamField&) {
    return put_integer<std::int16_t>(data, "int16_t");
}

nb::bytes SQLBIGINT::get_put_bytes(const ParamField&) {
    return put_integer<std::int64_t>(data, "int64_t");
}

nb::bytes SQLINT8::get_put_bytes(const ParamField&) {
    std::string image;
    StringSink sink(image);
    write_int8_bytes(data, true, sink);
    packet = nb::bytes(image.data(), image.size());
    return nb::borrow<nb::bytes>(packet);
}

// ---------------------------------------------------------------------------------------
// PUT images without a codec object

void append_put_smallint(nb::handle value, std::string& out) {
    append_put_integer<std::int16_t>(value, "int16_t", out);
}

void append_put_int(nb::handle value, std::string& out) {
    append_put_integer<std::int32_t>(value, "int32_t", out);
}

void append_put_bigint(nb::handle value, std::string& out) {
    append_put_integer<std::int64_t>(value, "int64_t", out);
}

void append_put_int8(nb::handle value, std::string& out) {
    StringSink sink(out);
    write_int8_bytes(value, true, sink);
}

}  // namespace nivradb
