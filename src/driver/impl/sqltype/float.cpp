#include "impl/sqltype/float.hpp"

#include <array>
#include <cmath>
#include <limits>

#include "impl/utils.hpp"

namespace nivradb {

namespace {

// Infinities and NaN have no place in a bound value; the float NULL image is a NaN.
void check_finite(nb::handle value) {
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

nb::object float_or_null(double d) {
    if (std::isnan(d)) return nb::none();
    return nb::steal(PyFloat_FromDouble(d));
}

nb::bytes all_ones(std::size_t n) {
    const std::array<char, 8> ones{'\xFF', '\xFF', '\xFF', '\xFF', '\xFF', '\xFF', '\xFF', '\xFF'};
    return nb::bytes(ones.data(), n);
}

}  // namespace

void SQLFLOAT::pack_not_none() {
    check_finite(data);
    const double d = to_double(data);
    write_header();
    out().write_double(d);
}

void SQLFLOAT::unpack(std::int32_t) {
    data = float_or_null(in().read_double());
}

nb::bytes SQLFLOAT::get_put_bytes(const ParamField&) {
    if (data.is_none()) {
        packet = all_ones(sizeof(double));
    } else {
        check_finite(data);
        packet = double_to_bytes(to_double(data));
    }
    return nb::borrow<nb::bytes>(packet);
}

void SQLSMALLFLOAT::pack_not_none() {
    check_finite(data);
    const float f = to_single(data);
    write_header();
    out().write_float(f);
}

void SQLSMALLFLOAT::unpack(std::int32_t) {
    data = float_or_null(static_cast<double>(in().read_float()));
}

nb::bytes SQLSMALLFLOAT::get_put_bytes(const ParamField&) {
    if (data.is_none()) {
        packet = all_ones(sizeof(float));
    } else {
        check_finite(data);
        packet = float_to_bytes(to_single(data));
    }
    return nb::borrow<nb::bytes>(packet);
}

}  // namespace nivradb
