#include "impl/sqltype/float.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <limits>

#include "impl/utils.hpp"

namespace nivradb {

namespace {

// Infinities and NaN have no place in a bound value; the float NULL image is a NaN.
void check_finite(nb::handle value) {
    if (PyFloat_CheckExact(value.ptr())) {  // the common case, without Python comparisons
        if (!std::isfinite(PyFloat_AS_DOUBLE(value.ptr()))) raise_error("ERR_INVALID_NUMBER");
        return;
    }
    const double inf = std::numeric_limits<double>::infinity();
    for (double bound : {inf, -inf}) {
        nb::object limit = nb::float_(bound);
        const int eq = PyObject_RichCompareBool(value.ptr(), limit.ptr(), Py_EQ);
        if (eq < 0) throw nb::python_error();
        if (eq) raise_error("ERR_INVALID_NUMBER");
    }
    const double d = PyFloat_AsDouble(value.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    if (std::isnan(d)) raise_error("ERR_INVALID_NUMBER");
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
// which reads back as NULL). The image is kept in packet.
template <typename T>
nb::bytes put_float(const nb::object& data, nb::object& packet) {
    if (data.is_none()) {
        const std::array<char, sizeof(T)> ones = [] {
            std::array<char, sizeof(T)> a{};
            a.fill('\xFF');
            return a;
        }();
        packet = nb::bytes(ones.data(), ones.size());
    } else {
        check_finite(data);
        if constexpr (sizeof(T) == sizeof(double))
            packet = double_to_bytes(to_double(data));
        else
            packet = float_to_bytes(to_single(data));
    }
    return nb::borrow<nb::bytes>(packet);
}

}  // namespace

void SQLFLOAT::pack_not_none() {
    check_finite(data);
    const double d = to_double(data);
    write_header();
    out().write_double(d);
}

nb::bytes SQLFLOAT::get_put_bytes(const ParamField&) {
    return put_float<double>(data, packet);
}

void SQLSMALLFLOAT::pack_not_none() {
    check_finite(data);
    const float f = to_single(data);
    write_header();
    out().write_float(f);
}

nb::bytes SQLSMALLFLOAT::get_put_bytes(const ParamField&) {
    return put_float<float>(data, packet);
}

void append_put_double(nb::handle value, std::string& out) {
    std::uint64_t bits = ~std::uint64_t{0};  // the NULL image: all bits set
    if (!value.is_none()) {
        check_finite(value);
        bits = std::bit_cast<std::uint64_t>(to_double(value));
    }
    for (int shift = 56; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((bits >> shift) & 0xFF));
}

}  // namespace nivradb
