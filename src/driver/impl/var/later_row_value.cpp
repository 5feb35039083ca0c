#include "impl/var/later_row_value.hpp"

#include <cmath>
#include <vector>

#include "impl/module_state.hpp"
#include "impl/sqltype/datetime_api.hpp"
#include "impl/sqltype/db_type.hpp"
#include "impl/utils.hpp"
#include "impl/var/var.hpp"

namespace nivradb {

namespace {

// A number as the text that spells its value: an integer (a bool, an IntEnum) as its
// digits, a float as the shortest text that reads back as it, a Decimal as its own text (a
// subclass as the Decimal it holds). NaN and the infinities spell no number.
nb::object number_text(nb::handle value) {
    PyObject* v = value.ptr();
    if (is_integral(value)) {
        return checked(PyObject_Str(index_of(value).ptr()));
    }
    if (PyFloat_Check(v)) {
        const double d = PyFloat_AsDouble(v);
        if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
        if (!std::isfinite(d)) raise_error("ERR_NUMBER_NOT_FINITE");
        nb::object plain = checked(PyFloat_FromDouble(d));
        return checked(PyObject_Repr(plain.ptr()));
    }
    nb::handle decimal_type = state().py_type_decimal;
    nb::object exact = Py_TYPE(v) == reinterpret_cast<PyTypeObject*>(decimal_type.ptr())
                           ? nb::borrow(value)
                           : call_foreign(decimal_type, {value}, ExitWait::none);
    const int finite =
        PyObject_IsTrue(call_foreign_method(exact, "is_finite", ExitWait::none).ptr());
    if (finite < 0) throw nb::python_error();
    if (!finite) raise_error("ERR_NUMBER_NOT_FINITE");
    return checked(PyObject_Str(exact.ptr()));
}

// The date and time type that holds both the variable's values and `value`, or an unset
// object: a datetime among dates, an aware datetime among naive ones or dates. The wider
// type keeps the earlier values as they are (a date stays the day at midnight, a naive
// datetime the time it reads).
nb::object wider_datetime_type(const DbType& type, nb::handle value) {
    require_datetime_api();
    PyObject* v = value.ptr();
    if (!PyDateTime_Check(v)) return {};
    const bool aware = PyDateTime_DATE_GET_TZINFO(v) != Py_None;
    if (type.num == DB_TYPE_NUM_DATE)
        return module_attr(aware ? "DB_TYPE_TIMESTAMP_TZ" : "DB_TYPE_TIMESTAMP");
    if (type.num == DB_TYPE_NUM_TIMESTAMP && aware) return module_attr("DB_TYPE_TIMESTAMP_TZ");
    return {};
}

// Numbers among text go as text: the rows before `row_num` that hold numbers now hold
// their text, and the variable is text. Nothing changes when a number cannot be text.
void make_text_variable(CyVar& var, std::uint32_t row_num) {
    std::vector<nb::object> texts(row_num);
    for (std::uint32_t i = 0; i < row_num; ++i) {
        nb::object stored = var.get_scalar_value(i);
        texts[i] = stored.is_none() ? stored : number_text(stored);
    }
    for (std::uint32_t i = 0; i < row_num; ++i) var.set_scalar_value(i, texts[i]);
    var.dbtype = module_attr("DB_TYPE_VARCHAR");
}

// The Python type of the first value the rows before `row_num` hold.
nb::object first_type_name(const CyVar& var, std::uint32_t row_num) {
    for (std::uint32_t i = 0; i < row_num; ++i) {
        nb::object stored = var.get_scalar_value(i);
        if (!stored.is_none()) return type_name_of(stored);
    }
    return type_name_of(nb::none());
}

}  // namespace

nb::object fit_later_row_value(CyVar& var, nb::handle value, std::uint32_t row_num) {
    const DbType& type = as_db_type(var.dbtype);
    if (nb::object wider = wider_datetime_type(type, value); wider.is_valid()) {
        var.dbtype = wider;
        return nb::borrow(value);
    }
    if (type.num == DB_TYPE_NUM_VARCHAR && is_number(value)) return number_text(value);
    if (type.num == DB_TYPE_NUM_NUMBER && PyUnicode_Check(value.ptr())) {
        make_text_variable(var, row_num);
        return nb::borrow(value);
    }
    raise_error("ERR_BATCH_VALUE_OF_OTHER_TYPE",
                {{"py_type_name", type_name_of(value)},
                 {"first_type_name", first_type_name(var, row_num)},
                 {"db_type_name", type.name}});
}

}  // namespace nivradb
