#include "impl/sqltype/interval.hpp"

#include <algorithm>
#include <cstdio>

#include "impl/instance_checks.hpp"
#include "impl/module_state.hpp"
#include "impl/sqltype/datetime.hpp"
#include "impl/sqltype/datetime_api.hpp"
#include "impl/utils.hpp"

namespace nivradb {

namespace {

constexpr long long kSecondsPerDay = 86400;
constexpr long long kMicrosPerSecond = 1000000;
constexpr long long kMaxTimedeltaDays = 999999999;

bool is_interval_ym(nb::handle value) {
    nb::handle cls = state().py_type_interval_ym;
    if (!cls.is_valid() || cls.is_none()) return false;
    return is_instance_of(value, cls);
}

std::int32_t int32_attr(nb::handle obj, const char* name) {
    const long long r = int_attr(obj, name);
    if (r < INT32_MIN || r > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int32_t");
        throw nb::python_error();
    }
    return static_cast<std::int32_t>(r);
}

// Parses a digit string into a non-negative integer; false when it does not fit 18 digits.
bool parse_digits(const std::string& digits, long long& out) {
    out = 0;
    std::size_t i = digits.find_first_not_of('0');
    if (i == std::string::npos) return true;
    if (digits.size() - i > 18) return false;
    for (; i < digits.size(); ++i) out = out * 10 + (digits[i] - '0');
    return true;
}

[[noreturn]] void interval_out_of_range() {
    PyErr_SetString(PyExc_OverflowError, "interval value out of range");
    throw nb::python_error();
}

IntervalNumber year_month_digits(nb::handle value, int leading_unit) {
    const long long total =
        12LL * int32_attr(value, "years") + static_cast<long long>(int32_attr(value, "months"));
    const long long magnitude = total < 0 ? -total : total;
    IntervalNumber n;
    n.negative = total < 0;
    char buf[64];
    if (leading_unit == UNIT_MONTH)
        std::snprintf(buf, sizeof buf, "%lld00000000000000", magnitude);
    else
        std::snprintf(buf, sizeof buf, "%lld%02lld00000000000000", magnitude / 12, magnitude % 12);
    n.digits = buf;
    return n;
}

IntervalNumber day_time_digits(nb::handle value, int fraction_digits, int leading_unit) {
    const PyObject* v = value.ptr();
    const long long days = PyDateTime_DELTA_GET_DAYS(v);
    const long long seconds = PyDateTime_DELTA_GET_SECONDS(v);
    const long long micros = PyDateTime_DELTA_GET_MICROSECONDS(v);
    // A timedelta keeps seconds and microseconds non-negative; only its days carry a sign.
    IntervalNumber n;
    n.negative = days < 0;
    long long whole, fraction;
    if (n.negative) {
        whole = -(days * kSecondsPerDay + seconds) - (micros > 0 ? 1 : 0);
        fraction = micros > 0 ? kMicrosPerSecond - micros : 0;
    } else {
        whole = days * kSecondsPerDay + seconds;
        fraction = micros;
    }
    // Round the fraction half up to the qualifier's places; a carry goes into the seconds,
    // so no unit ever reaches its next unit's size.
    const int places = std::clamp(fraction_digits, 0, 6);
    long long unit = 1;
    for (int i = places; i < 6; ++i) unit *= 10;
    const long long rest = fraction % unit;
    fraction -= rest;
    if (2 * rest >= unit) fraction += unit;
    if (fraction >= kMicrosPerSecond) {
        fraction -= kMicrosPerSecond;
        ++whole;
    }
    // The leading unit takes all of the larger units, as interval_to_py reads it back.
    char buf[64];
    switch (leading_unit) {
        case UNIT_HOUR:
            std::snprintf(buf, sizeof buf, "%lld%02lld%02lld%06lld", whole / 3600,
                          whole % 3600 / 60, whole % 60, fraction);
            break;
        case UNIT_MINUTE:
            std::snprintf(buf, sizeof buf, "%lld%02lld%06lld", whole / 60, whole % 60, fraction);
            break;
        case UNIT_SECOND:
            std::snprintf(buf, sizeof buf, "%lld%06lld", whole, fraction);
            break;
        default: {
            const long long in_day = whole % kSecondsPerDay;
            std::snprintf(buf, sizeof buf, "%lld%02lld%02lld%02lld%06lld", whole / kSecondsPerDay,
                          in_day / 3600, in_day % 3600 / 60, in_day % 60, fraction);
            break;
        }
    }
    n.digits = buf;
    return n;
}

}  // namespace

IntervalNumber convert_interval_to_digits(nb::handle value, int fraction_digits, int leading_unit) {
    if (is_interval_ym(value)) return year_month_digits(value, leading_unit);
    require_datetime_api();
    if (PyDelta_Check(value.ptr())) return day_time_digits(value, fraction_digits, leading_unit);
    raise_error("ERR_UNSUPPORTED_PYTHON_TYPE_FOR_DB_TYPE",
                {{"py_type_name", nb::str(Py_TYPE(value.ptr())->tp_name)},
                 {"db_type_name", nb::str("INTERVAL")}});
}

std::vector<std::uint8_t> interval_image(nb::handle value, int fraction_digits, int leading_unit,
                                         std::uint16_t& qualifier) {
    require_datetime_api();
    if (PyDelta_Check(value.ptr())) {
        const int days = PyDateTime_DELTA_GET_DAYS(value.ptr());
        qualifier = (days > -100 && days < 100) ? kIntervalDayQualifier : kIntervalLongDayQualifier;
    } else if (is_interval_ym(value)) {
        qualifier = kIntervalYearQualifier;
    } else {
        raise_error("ERR_UNSUPPORTED_PYTHON_TYPE_FOR_DB_TYPE",
                    {{"py_type_name", nb::str(Py_TYPE(value.ptr())->tp_name)},
                     {"db_type_name", nb::str("INTERVAL")}});
    }
    const IntervalNumber n = convert_interval_to_digits(value, fraction_digits, leading_unit);
    return pack_decimal(n.negative, n.digits, -6).image;
}

void SQLINTERVAL::convert_py_to_packet() {
    encode(UNIT_YEAR);
}

void SQLINTERVAL::encode(int leading_unit) {
    if (data.is_none()) {
        packet = nb::bytes("\0", 1);
        return;
    }
    std::uint16_t qualifier = 0;
    packet = to_bytes(interval_image(data, fraction_digits, leading_unit, qualifier));
    precision = qualifier;
}

void SQLINTERVAL::fill_frame(BindFrame& frame) const {
    SQLType::fill_frame(frame);
    frame.fraction_digits = fraction_digits;
}

// The qualifier goes in the precision word; every unit counts from YEAR or DAY.
void bind_interval(nb::handle value, BindFrame& frame, SendBuffer& out) {
    std::uint16_t qualifier = 0;
    const std::vector<std::uint8_t> image =
        interval_image(value, frame.fraction_digits, UNIT_YEAR, qualifier);
    frame.precision = qualifier;
    bind_packed_image(image, frame, out);
}

bool interval_is_year_month(std::uint32_t length) {
    // A qualifier that starts at YEAR or MONTH is a year-to-month interval. The digit count
    // cannot tell the two kinds apart: a test for fewer than 7 digits (length below 0x700)
    // would read an HOUR(2) TO MINUTE value (0x0468, 4 digits) as years and months, and a
    // YEAR(5) TO MONTH value (0x0702, 7 digits) as days and seconds, both wrong values. The
    // start unit in bits 4-7 says which kind the column holds.
    return ((length & 0xF0) >> 4) <= UNIT_MONTH;
}

nb::object interval_to_py(const UnpackedDecimal& u, int units, bool year_month) {
    if (!qualifier_in_order(units)) raise_qualifier_out_of_order(units);
    if (u.is_null) return nb::none();
    long long whole;
    if (!parse_digits(u.integer_digits, whole)) interval_out_of_range();
    const int start_unit = units >> 4;
    const long long sign = u.negative ? -1 : 1;

    if (year_month) {
        // years x 100 + months; a MONTH-leading column carries months only.
        long long years, months;
        if (start_unit == UNIT_MONTH) {
            years = whole / 12;
            months = whole % 12;
        } else {
            years = whole / 100;
            months = whole % 100;
        }
        if (years > INT32_MAX) interval_out_of_range();
        nb::handle cls = state().py_type_interval_ym;
        nb::dict kwargs;
        kwargs["years"] = nb::int_(sign * years);
        kwargs["months"] = nb::int_(sign * months);
        return call_foreign(cls, nb::tuple(), kwargs, ExitWait::none);
    }

    // The leading unit takes every digit above its place; the later units two digits each.
    long long days = 0, hours = 0, minutes = 0, seconds = 0;
    switch (start_unit) {
        case UNIT_HOUR:
            hours = whole / 10000;
            minutes = whole / 100 % 100;
            seconds = whole % 100;
            break;
        case UNIT_MINUTE:
            minutes = whole / 100;
            seconds = whole % 100;
            break;
        case UNIT_SECOND:
            seconds = whole;
            break;
        default:
            if (start_unit > UNIT_SECOND) break;  // a fraction only
            days = whole / 1000000;
            hours = whole / 10000 % 100;
            minutes = whole / 100 % 100;
            seconds = whole % 100;
            break;
    }

    // Microseconds from the fraction, rounded half to even past the sixth digit.
    std::string frac = u.fraction_digits;
    long long micros = 0;
    for (std::size_t i = 0; i < 6; ++i)
        micros = micros * 10 + (i < frac.size() ? frac[i] - '0' : 0);
    if (frac.size() > 6) {
        const std::string rest = frac.substr(6);
        const int first = rest[0] - '0';
        const bool beyond = rest.find_first_not_of('0', 1) != std::string::npos;
        if (first > 5 || (first == 5 && (beyond || (micros & 1)))) ++micros;
    }
    long long total = days * kSecondsPerDay + hours * 3600 + minutes * 60 + seconds;
    if (micros >= kMicrosPerSecond) {
        micros -= kMicrosPerSecond;
        ++total;
    }
    const long long day_count = total / kSecondsPerDay;
    if (day_count > kMaxTimedeltaDays) {
        PyErr_Format(PyExc_OverflowError, "days=%lld; must have magnitude <= %lld",
                     sign * day_count, kMaxTimedeltaDays);
        throw nb::python_error();
    }
    require_datetime_api();
    return checked(PyDelta_FromDSU(static_cast<int>(sign * day_count),
                                   static_cast<int>(sign * (total % kSecondsPerDay)),
                                   static_cast<int>(sign * micros)));
}

nb::bytes SQLINTERVAL::get_put_bytes(const ParamField& field) {
    if (!qualifier_in_order(static_cast<int>(field.length & 0xFF)))
        raise_unusable_qualifier("INTERVAL", field.length);
    // Round the fraction to the parameter's own fraction width (none without FRACTION).
    const int end_unit = static_cast<int>(field.length & 0x0F);
    fraction_digits = end_unit > UNIT_SECOND ? end_unit - UNIT_SECOND : 0;
    // A column led by HOUR, MINUTE, SECOND or MONTH holds the larger units in its leading one.
    encode(static_cast<int>((field.length & 0xF0) >> 4));
    return fit_image(packet_view(packet), packed_byte_count(field.length), "INTERVAL");
}

}  // namespace nivradb
