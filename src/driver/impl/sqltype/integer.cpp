#include "impl/sqltype/integer.hpp"

#include <array>
#include <limits>
#include <string>
#include <type_traits>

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
constexpr std::int16_t kInt8Null = 0;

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

// INT8 and SERIAL8: a 16-bit sign (-1, 1; 0 is NULL), then the magnitude as an 8-byte
// serial, low 32-bit half first.
void bind_int8(nb::handle value, BindFrame& frame, SendBuffer& out) {
    write_frame_head(out, frame);
    out.write_int16(is_negative(value) ? kInt8Negative : kInt8Positive);
    nb::object magnitude = as_py_int(absolute(value));
    const unsigned long long m = PyLong_AsUnsignedLongLong(magnitude.ptr());
    if (m == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_Clear();
            too_large("uint64_t");
        }
        throw nb::python_error();
    }
    out.write_serial8(static_cast<std::int64_t>(m));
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
    std::array<std::byte, 10> image{};
    if (!data.is_none()) {
        const bool negative = is_negative(data);
        const auto m = static_cast<std::uint64_t>(to_int64(absolute(data), "int64_t"));
        const std::uint16_t sign = negative ? 0xFFFF : 0x0001;
        image[0] = static_cast<std::byte>(sign >> 8);
        image[1] = static_cast<std::byte>(sign & 0xFF);
        // Serial form: the low 32-bit half first, each half big-endian.
        const std::uint64_t serial = (m << 32) | (m >> 32);
        for (std::size_t i = 0; i < 8; ++i)
            image[2 + i] = static_cast<std::byte>(serial >> (56 - 8 * i));
    }
    packet = make_bytes(image);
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

}  // namespace nivradb
