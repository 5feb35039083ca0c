#include "impl/sqltype/float.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>

#include "impl/utils.hpp"

namespace nivradb {

namespace {

// Infinities and NaN have no place in a bound value; the float NULL image is a NaN.
void check_finite(nb::handle value) {
    if (PyFloat_CheckExact(value.ptr())) {  // the common case, without Python comparisons
        if (!std::isfinite(PyFloat_AS_DOUBLE(value.ptr()))) raise_error("ERR_NUMBER_NOT_FINITE");
        return;
    }
    const double inf = std::numeric_limits<double>::infinity();
    for (double bound : {inf, -inf}) {
        nb::object limit = nb::float_(bound);
        const int eq = PyObject_RichCompareBool(value.ptr(), limit.ptr(), Py_EQ);
        if (eq < 0) throw nb::python_error();
        if (eq) raise_error("ERR_NUMBER_NOT_FINITE");
    }
    const double d = PyFloat_AsDouble(value.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    if (std::isnan(d)) raise_error("ERR_NUMBER_NOT_FINITE");
}

double to_double(nb::handle value) {
    const double d = PyFloat_AsDouble(value.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return d;
}

// Narrows to single precision; a finite value beyond its range would become an infinity,
// which the server would store in place of the number, so it is refused.
float to_single(nb::handle value) {
    const auto f = static_cast<float>(to_double(value));
    if (std::isinf(f)) raise_error("ERR_INVALID_NUMBER");
    return f;
}

// The PUT image of a float value: the IEEE image of width T, all bits set for None (a NaN,
// which reads back as NULL).
template <typename T>
void append_put_float(nb::handle value, std::string& out) {
    using Bits = std::conditional_t<sizeof(T) == sizeof(double), std::uint64_t, std::uint32_t>;
    Bits bits = ~Bits{0};
    if (!value.is_none()) {
        check_finite(value);
        if constexpr (sizeof(T) == sizeof(double))
            bits = std::bit_cast<Bits>(to_double(value));
        else
            bits = std::bit_cast<Bits>(to_single(value));
    }
    for (int shift = 8 * (sizeof(T) - 1); shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((bits >> shift) & 0xFF));
}

// The same image, kept in packet.
template <typename T>
nb::bytes put_float(const nb::object& data, nb::object& packet) {
    std::string image;
    append_put_float<T>(data, image);
    packet = nb::bytes(image.data(), image.size());
    return nb::borrow<nb::bytes>(packet);
}

}  // namespace

// Bind frames: the value is checked and converted before the head is written.
void bind_double(nb::handle value, BindFrame& frame, SendBuffer& out) {
    check_finite(value);
    const double d = to_double(value);
    write_frame_head(out, frame);
    out.write_double(d);
}

void bind_single(nb::handle value, BindFrame& frame, SendBuffer& out) {
    check_finite(value);
    const float f = to_single(value);
    write_frame_head(out, frame);
    out.write_float(f);
}

nb::bytes SQLFLOAT::get_put_bytes(const ParamField&) {
    return put_float<double>(data, packet);
}

nb::bytes SQLSMALLFLOAT::get_put_bytes(const ParamField&) {
    return put_float<float>(data, packet);
}

void append_put_double(nb::handle value, std::string& out) {
    append_put_float<double>(value, out);
}

void append_put_single(nb::handle value, std::string& out) {
    append_put_float<float>(value, out);
}

}  // namespace nivradb
