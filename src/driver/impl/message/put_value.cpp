// The values of PUT row images. A PUT row carries each value in its column's own form, so
// the client makes the conversion that the server makes of a bound value on the other
// paths: the value is first typed as the bind path types it (the parameter's step), and
// that bound value is then converted into the described column type. A value stored on
// the other paths is stored alike here, or refused naming its parameter and row.
#include <cmath>
#include <string_view>

#include "impl/message/param_codec.hpp"
#include "impl/module/attributes.hpp"
#include "impl/module_state.hpp"
#include "impl/sqltype/datetime_api.hpp"
#include "impl/sqltype/type_codes.hpp"
#include "impl/utils.hpp"

namespace nivradb {

namespace {

constexpr const char* kRoundHalfAwayFromZero = "ROUND_HALF_UP";

nb::object call_method(nb::handle object, const char* name) {
    return call_foreign_method(object, name, ExitWait::none);
}

bool is_finite_decimal(nb::handle number) {
    return nb::cast<bool>(call_method(number, "is_finite"));
}

// Whether a plain number (an int, a float or a Decimal) is neither NaN nor infinite.
bool is_finite_number(nb::handle number) {
    if (PyLong_Check(number.ptr())) return true;
    if (PyFloat_Check(number.ptr())) return std::isfinite(PyFloat_AS_DOUBLE(number.ptr()));
    return is_finite_decimal(number);
}

// The most digits before the point that an integer column holds (BIGINT: 19).
constexpr long long kMostIntegerDigits = 19;

// A finite Decimal rounded to an int half away from zero, as the server rounds a number
// into an integer column. A number no integer column holds is refused before it is made an
// int: one of a million digits (1E+999999) would take minutes to make.
nb::object rounded_int(nb::handle number, const ParamField& field) {
    const long long adjusted = nb::cast<long long>(call_method(number, "adjusted"));
    if (adjusted >= kMostIntegerDigits)  // the first digit's place, from 0
        raise_error("ERR_VALUE_OUT_OF_RANGE",
                    {{"type_name", nb::str(described_type_text(field).c_str())}});
    nb::object whole = call_with_keyword(number.attr("to_integral_value"), "rounding",
                                         nb::str(kRoundHalfAwayFromZero));
    return checked(PyNumber_Long(whole.ptr()));
}

// A number that is not an int, into an integer column.
nb::object integer_of_number(nb::handle number, const ParamField& field) {
    if (PyLong_Check(number.ptr())) return nb::borrow(number);
    if (!PyFloat_Check(number.ptr()) &&
        !PyObject_TypeCheck(number.ptr(),
                            reinterpret_cast<PyTypeObject*>(state().py_type_decimal.ptr())))
        return index_of(number);  // another integral type
    nb::object decimal = decimal_of_number(number);
    if (!is_finite_decimal(decimal)) raise_error("ERR_NUMBER_NOT_FINITE");
    return rounded_int(decimal, field);
}

// The blanks the server takes around number text.
constexpr std::string_view kBlanks = " \t\n\v\f\r";

bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

// Skips ASCII digits from `at`; returns how many there were.
std::size_t skip_digits(std::string_view text, std::size_t& at) {
    const std::size_t from = at;
    while (at < text.size() && is_ascii_digit(text[at])) ++at;
    return at - from;
}

// Whether `text` (its blanks around it cut) spells a number as the server reads one: one
// sign, ASCII digits with at most one point and a digit on one side of it at least, then
// an exponent (E or e, a sign, digits). No digit separators, radix prefixes or names of
// the infinities and NaN, which Decimal would also take.
bool is_number_text(std::string_view text) {
    std::size_t at = 0;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    std::size_t digits = skip_digits(text, at);
    if (at < text.size() && text[at] == '.') {
        ++at;
        digits += skip_digits(text, at);
    }
    if (digits == 0) return false;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
        if (skip_digits(text, at) == 0) return false;
    }
    return at == text.size();
}

// Text bound into a number column: the number it spells, blanks around it allowed, as the
// server reads it. Anything else is ERR_INVALID_NUMBER.
nb::object number_of_text(nb::handle value, const std::string& encoding) {
    nb::object text;
    if (PyBytes_Check(value.ptr())) {
        PyObject* decoded =
            decoded_or_null(PyBytes_AS_STRING(value.ptr()), PyBytes_GET_SIZE(value.ptr()),
                            encoding.c_str(), "strict");
        if (!decoded) {
            nb::python_error cause;
            raise_error_from(cause, "ERR_INVALID_NUMBER");
        }
        text = nb::steal(decoded);
    } else {
        text = checked(PyUnicode_FromObject(value.ptr()));  // a subclass's own methods aside
    }
    // The server reads ASCII digits only; Decimal would also take other scripts' digits.
    if (!PyUnicode_IS_ASCII(text.ptr())) raise_error("ERR_INVALID_NUMBER");
    Py_ssize_t size = 0;
    const char* chars = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!chars) throw nb::python_error();
    std::string_view number_text(chars, static_cast<std::size_t>(size));
    const std::size_t first = number_text.find_first_not_of(kBlanks);
    number_text =
        first == std::string_view::npos
            ? std::string_view{}
            : number_text.substr(first, number_text.find_last_not_of(kBlanks) + 1 - first);
    if (!is_number_text(number_text)) raise_error("ERR_INVALID_NUMBER");
    nb::object number;
    try {
        number = call_foreign(state().py_type_decimal,
                              {nb::str(number_text.data(), number_text.size())}, ExitWait::none);
    } catch (nb::python_error& cause) {
        if (!cause.matches(PyExc_ArithmeticError) && !cause.matches(PyExc_ValueError)) throw;
        raise_error_from(cause, "ERR_INVALID_NUMBER");
    }
    return number;
}

// The text of a number in a character column: the digits of an integer. The text form of
// other numbers (scale, exponent, leading zero) is the server's own, so they are refused.
nb::object text_of_number(nb::handle number, const ParamField& field) {
    if (PyLong_CheckExact(number.ptr())) return checked(PyObject_Str(number.ptr()));
    raise_error("ERR_UNSUPPORTED_PYTHON_TYPE_FOR_DB_TYPE",
                {{"py_type_name", nb::str(Py_TYPE(number.ptr())->tp_name)},
                 {"db_type_name", nb::str(described_type_text(field).c_str())}});
}

// A value bound as a TIMESTAMP WITH TIME ZONE, as the DATETIME or DATE column that the
// server converts it into holds it: an aware datetime as its UTC time. What the bind path
// sends with the offset +00:00 (a date, a naive datetime, a zone without an offset for the
// value) is already that time and goes as it is.
nb::object utc_naive(nb::handle moment) {
    require_datetime_api();
    PyObject* v = moment.ptr();
    if (!PyDateTime_Check(v) || PyDateTime_DATE_GET_TZINFO(v) == Py_None) return nb::borrow(v);
    const nb::object offset = call_foreign_method(v, "utcoffset", ExitWait::none);
    if (offset.is_none()) return nb::borrow(v);
    nb::object in_utc =
        call_foreign_method(v, "astimezone", {nb::handle(PyDateTime_TimeZone_UTC)}, ExitWait::none);
    return call_with_keyword(in_utc.attr("replace"), "tzinfo", nb::none());
}

}  // namespace

nb::object ParamCodec::put_value(nb::handle value, const BindTypingContext& ctx,
                                 std::int64_t row) const {
    if (value.is_none()) return nb::none();
    const ValuePlace place{position_, row, true, held_type(value)};
    return naming_parameter(place, field_, [&] { return column_value(value, ctx); });
}

nb::object ParamCodec::column_value(nb::handle value, const BindTypingContext& ctx) const {
    const ValueKind column = value_kind(field_.data_type, field_.extended_id);
    PyObject* v = value.ptr();
    // The common case, a value of the column's own kind, goes on at once.
    if ((column == ValueKind::integer && PyLong_CheckExact(v)) ||
        (column == ValueKind::character && PyUnicode_CheckExact(v)))
        return nb::borrow(value);

    bool numeric = false;
    nb::object bound = nb::borrow(value);
    switch (step_) {
        case Step::unsupported:
            raise_error("ERR_DATATYPE_NOT_SUPPORTED", {{"data_type", nb::int_(nivra_type_num_)}});
        case Step::truth_int:
            bound = nb::int_(truth_of(value) ? 1 : 0);
            numeric = true;
            break;
        case Step::integer:
        case Step::number:
            bound = plain_number(value);
            numeric = true;
            break;
        case Step::as_is:
            if (record_->code == SQL_TYPE_FLOAT) {
                bound = plain_number(value);
                numeric = true;
            } else if (record_->code == SQL_TYPE_TIMESTAMP_TZ &&
                       (column == ValueKind::datetime || column == ValueKind::date)) {
                // The server keeps the instant: an aware datetime is stored as its UTC time,
                // in a DATE column as the day of that time.
                return utc_naive(value);
            }
            break;
        case Step::text:
            if (column == ValueKind::integer)
                return rounded_int(number_of_text(value, ctx.client_locale), field_);
            if (column == ValueKind::decimal) return number_of_text(value, ctx.client_locale);
            if (column == ValueKind::binary_float)
                return checked(PyNumber_Float(number_of_text(value, ctx.client_locale).ptr()));
            return bound;
        default:
            return bound;
    }
    if (!numeric) return bound;
    switch (column) {
        case ValueKind::integer:
            return integer_of_number(bound, field_);
        case ValueKind::binary_float:
            // The other paths send a number typed so in its DECIMAL form, which holds no
            // NaN or infinity: the same refusal here, before the column's own form.
            if (step_ == Step::number && !is_finite_number(bound))
                raise_error("ERR_NUMBER_NOT_FINITE");
            return bound;
        case ValueKind::character:
            return text_of_number(bound, field_);
        default:
            return bound;
    }
}

}  // namespace nivradb
