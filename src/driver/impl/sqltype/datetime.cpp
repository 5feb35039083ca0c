#include "impl/sqltype/datetime.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

#include "impl/sqltype/datetime_api.hpp"
#include "impl/sqltype/described_type.hpp"
#include "impl/utils.hpp"

namespace nivradb {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
constexpr long long days_from_civil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

struct Civil {
    long long year;
    unsigned month, day;
};

// The date of a day number since 1970-01-01 from year 1 to 9999, with multiplications and
// shifts only: days are counted from a March 1st far enough back to keep every step
// unsigned, through centuries, years of the century and days of the year (which begins in
// March), whose month and day come from one linear map.
constexpr std::uint32_t kShiftEras = 82;  // 400-year eras moved back
constexpr std::uint32_t kShiftDays = 719468 + 146097 * kShiftEras;
constexpr std::uint32_t kShiftYears = 400 * kShiftEras;

constexpr Civil civil_from_days(long long z) {
    const std::uint32_t n = static_cast<std::uint32_t>(z) + kShiftDays;
    const std::uint32_t n1 = 4 * n + 3;
    const std::uint32_t century = n1 / 146097;
    const std::uint32_t day_of_century = n1 % 146097 / 4;
    const std::uint64_t p2 = std::uint64_t{2939745} * (4 * day_of_century + 3);
    const auto year_of_century = static_cast<std::uint32_t>(p2 >> 32);
    const std::uint32_t day_of_year = static_cast<std::uint32_t>(p2) / 2939745 / 4;
    const std::uint32_t n3 = 2141 * day_of_year + 197913;
    const std::uint32_t january_or_february = day_of_year >= 306;
    return {
        static_cast<long long>(100 * century + year_of_century + january_or_february) - kShiftYears,
        n3 / 65536 - 12 * january_or_february, n3 % 65536 / 2141 + 1};
}

constexpr long long kDayOne = days_from_civil(1900, 1, 1);  // day number 1
constexpr long long kFirstDay = days_from_civil(1, 1, 1);
constexpr long long kLastDay = days_from_civil(9999, 12, 31);

constexpr bool civil_round_trip(long long y, unsigned m, unsigned d) {
    const Civil c = civil_from_days(days_from_civil(y, m, d));
    return c.year == y && c.month == m && c.day == d;
}
static_assert(civil_round_trip(1, 1, 1) && civil_round_trip(9999, 12, 31) &&
              civil_round_trip(1970, 1, 1) && civil_round_trip(2000, 2, 29) &&
              civil_round_trip(1900, 3, 1) && civil_round_trip(2024, 12, 31));

// The exponent byte of a positive packed number with `pairs` digit pairs before the point.
constexpr std::uint8_t kPositiveExponent = 0x80;
constexpr std::uint8_t kExponentBias = 0x40;
constexpr std::uint8_t exponent_byte(int pairs) {
    return static_cast<std::uint8_t>(kPositiveExponent | (kExponentBias + pairs));
}
static_assert(exponent_byte(7) == 0xC7);  // YEAR TO SECOND: seven pairs before the point

// The digit pairs of a DATETIME number from the year to the fraction of a second: the
// year takes two, every other field one, the fraction three.
constexpr std::size_t kYearPairs = 2;
constexpr std::size_t kAllPairs = 10;

// The first pair of a unit among those ten.
constexpr std::size_t first_pair_of(int unit) {
    return unit == UNIT_YEAR ? 0 : static_cast<std::size_t>(unit / 2) + 1;
}

constexpr std::size_t last_pair_of(int unit) {
    return unit == UNIT_YEAR ? kYearPairs - 1 : first_pair_of(unit);
}

// The fields that come before a qualifier's start unit read as those of 1900-01-01 00:00,
// the DATE origin.
constexpr int kOriginYear = 1900;

// The names of the qualifier units by their codes; the odd codes below SECOND name none.
constexpr std::array<const char*, 16> kUnitNames{
    "YEAR",        nullptr,       "MONTH",       nullptr,      "DAY",    nullptr,
    "HOUR",        nullptr,       "MINUTE",      nullptr,      "SECOND", "FRACTION(1)",
    "FRACTION(2)", "FRACTION(3)", "FRACTION(4)", "FRACTION(5)"};

std::string unit_text(int unit) {
    const char* name = kUnitNames[static_cast<std::size_t>(unit & 0x0F)];
    return name ? std::string(name) : "unit " + std::to_string(unit & 0x0F);
}

// The integer digits that a DATETIME number may carry from its start unit to the second
// (two per unit); a start at YEAR takes any, whose year the datetime range then bounds.
constexpr std::size_t kUnlimitedDigits = SIZE_MAX;
constexpr std::size_t integer_digits_allowed(int start_unit) {
    if (start_unit == UNIT_YEAR) return kUnlimitedDigits;
    if (start_unit > UNIT_SECOND) return 0;
    return static_cast<std::size_t>(UNIT_SECOND - start_unit) + 2;
}

std::size_t significant_digits(const std::string& digits) {
    const std::size_t first = digits.find_first_not_of('0');
    return first == std::string::npos ? 0 : digits.size() - first;
}

int two_digits(const std::string& digits, std::size_t from_right) {
    // Digits right of the string's start that are missing count as zeros.
    const auto at = [&](std::size_t k) -> int {
        return k < digits.size() ? digits[digits.size() - 1 - k] - '0' : 0;
    };
    return at(from_right) + 10 * at(from_right + 1);
}

}  // namespace

std::string qualifier_text(int units) {
    return unit_text(units >> 4) + " TO " + unit_text(units);
}

void raise_qualifier_out_of_order(int units) {
    const std::string text = "its qualifier " + qualifier_text(units) + " starts after it ends";
    PyErr_SetString(PyExc_ValueError, text.c_str());
    throw nb::python_error();
}

void raise_unusable_qualifier(const char* type_name, std::uint32_t length) {
    char name[32];
    std::snprintf(name, sizeof name, "%s(0x%04X)", type_name, length & 0xFFFF);
    raise_error("ERR_DATATYPE_NOT_SUPPORTED", {{"data_type", nb::str(name)}});
}

bool usable_put_qualifier(int units) {
    const int start = (units >> 4) & 0x0F, end = units & 0x0F;
    // A start unit from YEAR to SECOND, an end unit from it to FRACTION(5).
    const bool valid_start = start <= UNIT_SECOND && !(start & 1);
    const bool valid_end = qualifier_in_order(units) && (end > UNIT_SECOND || !(end & 1));
    return valid_start && valid_end;
}

int qualifier_digits(int units) {
    const int start = (units >> 4) & 0x0F, end = units & 0x0F;
    const int whole_units = (std::min(end, static_cast<int>(UNIT_SECOND)) - start) / 2 + 1;
    const int year_extra = start == UNIT_YEAR ? 2 : 0;
    return 2 * whole_units + year_extra + std::max(0, end - UNIT_SECOND);
}

void check_put_digits(const ParamField& field, std::size_t position) {
    const int units = static_cast<int>(field.length & 0xFF);
    if (!usable_put_qualifier(units)) return;  // refused as a type the PUT cannot write
    const int described = static_cast<int>((field.length >> 8) & 0xFF);
    const int spelled = qualifier_digits(units);
    if (described == spelled) return;
    // A packed image takes a byte for its exponent and one per two digits.
    const auto image_bytes = [](int digits) {
        const int bytes = (digits + 1) / 2 + 1;
        return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    };
    const std::string type = described_type_text(field);
    const std::string detail = "a " + type + " " + qualifier_text(units) +
                               " parameter described with " + std::to_string(described) +
                               " digits (" + image_bytes(described) + "), where its units spell " +
                               std::to_string(spelled) + " (" + image_bytes(spelled) + ")";
    if (position == 0) raise_error("ERR_INVALID_REPLY", {{"detail", make_str(detail)}});
    raise_error("ERR_INVALID_REPLY", {{"detail", make_str(detail)},
                                      {"parameter", nb::int_(position)},
                                      {"described_as", make_str(type)}});
}

nb::object make_datetime(const DatetimeFields& f, nb::handle tzinfo) {
    require_datetime_api();
    const int year = f.year > 999999 ? 999999 : static_cast<int>(f.year);
    return checked(PyDateTimeAPI->DateTime_FromDateAndTime(year, f.month, f.day, f.hour, f.minute,
                                                           f.second, f.microsecond, tzinfo.ptr(),
                                                           PyDateTimeAPI->DateTimeType));
}

// ---------------------------------------------------------------------------------------
// SQLDATE

nb::object date_of_day_number(std::int32_t n) {
    const long long z = kDayOne + static_cast<long long>(n) - 1;
    if (z < kFirstDay || z > kLastDay) {
        PyErr_SetString(PyExc_OverflowError, "date value out of range");
        throw nb::python_error();
    }
    const Civil c = civil_from_days(z);
    require_datetime_api();
    // A datetime at midnight: every value of a DATE column passes here.
    return checked(PyDateTimeAPI->DateTime_FromDateAndTime(
        static_cast<int>(c.year), static_cast<int>(c.month), static_cast<int>(c.day), 0, 0, 0, 0,
        Py_None, PyDateTimeAPI->DateTimeType));
}

std::int32_t day_number_of(nb::handle value) {
    require_datetime_api();
    if (PyDate_Check(value.ptr())) {
        const PyObject* v = value.ptr();
        return static_cast<std::int32_t>(days_from_civil(PyDateTime_GET_YEAR(v),
                                                         PyDateTime_GET_MONTH(v),
                                                         PyDateTime_GET_DAY(v)) -
                                         kDayOne + 1);
    }
    // Anything else that can be subtracted from a date.
    nb::object day_one = checked(PyDate_FromDate(1900, 1, 1));
    nb::object diff = checked(PyNumber_Subtract(value.ptr(), day_one.ptr()));
    const long long days = int_attr(diff, "days") + 1;
    // INT32_MIN is the NULL image of the day number; no date has it.
    if (days <= INT32_MIN || days > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        throw nb::python_error();
    }
    return static_cast<std::int32_t>(days);
}

// The day number is worked out before the head is written.
void bind_date(nb::handle value, BindFrame& frame, SendBuffer& out) {
    const std::int32_t day = day_number_of(value);
    write_frame_head(out, frame);
    out.write_int32(day);
}

nb::bytes SQLDATE::get_put_bytes(const ParamField&) {
    const std::int32_t value = data.is_none() ? kIntNullImage : day_number_of(data);
    data = nb::int_(value);
    return int_to_bytes(value, 4);
}

void append_put_date(nb::handle value, std::string& out) {
    const auto day =
        static_cast<std::uint32_t>(value.is_none() ? kIntNullImage : day_number_of(value));
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((day >> shift) & 0xFF));
}

// ---------------------------------------------------------------------------------------
// SQLDTIME

DatetimeFields bound_datetime_fields(nb::handle value, int fraction_digits) {
    require_datetime_api();
    DatetimeFields f;
    PyObject* v = value.ptr();
    if (PyDate_Check(v)) {
        f.year = PyDateTime_GET_YEAR(v);
        f.month = PyDateTime_GET_MONTH(v);
        f.day = PyDateTime_GET_DAY(v);
        if (PyDateTime_Check(v)) {
            f.hour = PyDateTime_DATE_GET_HOUR(v);
            f.minute = PyDateTime_DATE_GET_MINUTE(v);
            f.second = PyDateTime_DATE_GET_SECOND(v);
            f.microsecond = PyDateTime_DATE_GET_MICROSECOND(v);
        }
    } else {
        // Any object with integer year, month and day attributes.
        f.year = int_attr(value, "year");
        const long long month = int_attr(value, "month"), day = int_attr(value, "day");
        if (f.year < 0 || f.year > 9999 || month < 0 || month > 99 || day < 0 || day > 99)
            throw nb::value_error("date fields out of range");
        f.month = static_cast<int>(month);
        f.day = static_cast<int>(day);
    }
    if (fraction_digits <= 0) {
        f.microsecond = 0;
    } else if (fraction_digits <= 5) {
        int unit = 1;
        for (int i = fraction_digits; i < 6; ++i) unit *= 10;
        f.microsecond = unit * (f.microsecond / unit);
    }
    return f;
}

std::vector<std::uint8_t> datetime_image(nb::handle value, int fraction_digits) {
    const DatetimeFields f = bound_datetime_fields(value, fraction_digits);
    char digits[48];
    const int n = std::snprintf(digits, sizeof digits, "%lld%02d%02d%02d%02d%02d%06d", f.year,
                                f.month, f.day, f.hour, f.minute, f.second, f.microsecond);
    return pack_decimal(false, std::string_view(digits, static_cast<std::size_t>(n)), -6).image;
}

void SQLDTIME::convert_py_to_packet() {
    if (data.is_none()) {
        packet = nb::bytes("\0", 1);
        return;
    }
    packet = to_bytes(datetime_image(data, fraction_digits));
}

void SQLDTIME::fill_frame(BindFrame& frame) const {
    SQLType::fill_frame(frame);
    frame.fraction_digits = fraction_digits;
}

void bind_packed_image(const std::vector<std::uint8_t>& image, BindFrame& frame, SendBuffer& out) {
    if (frame.image) *frame.image = to_bytes(image);
    write_packed_frame(out, frame,
                       {reinterpret_cast<const std::byte*>(image.data()), image.size()});
}

void bind_datetime(nb::handle value, BindFrame& frame, SendBuffer& out) {
    bind_packed_image(datetime_image(value, frame.fraction_digits), frame, out);
}

std::optional<DatetimeFields> datetime_fields_of(const UnpackedDecimal& u, int units) {
    if (!qualifier_in_order(units)) raise_qualifier_out_of_order(units);
    if (u.is_null) return std::nullopt;
    const std::string& digits = u.integer_digits;
    const int start_unit = (units >> 4) & 0x0F;
    if (significant_digits(digits) > integer_digits_allowed(start_unit)) {
        const std::string text = "its digits reach above the start unit " + unit_text(start_unit) +
                                 " of its qualifier " + qualifier_text(units);
        PyErr_SetString(PyExc_ValueError, text.c_str());
        throw nb::python_error();
    }
    DatetimeFields f;
    f.second = two_digits(digits, 0);
    f.minute = two_digits(digits, 2);
    f.hour = two_digits(digits, 4);
    f.day = two_digits(digits, 6);
    f.month = two_digits(digits, 8);
    for (std::size_t i = 0; i + 10 < digits.size(); ++i) {
        f.year = f.year * 10 + (digits[i] - '0');
        if (f.year > 999999) break;  // far outside the datetime range; refused below
    }
    int weight = 100000;
    for (std::size_t i = 0; i < u.fraction_digits.size() && weight > 0; ++i, weight /= 10)
        f.microsecond += (u.fraction_digits[i] - '0') * weight;
    // A column that ends before the month or the day carries no such field: read it as the
    // first month or day instead of refusing the value.
    const int end_unit = units & 0x0F;
    if (end_unit < UNIT_MONTH && f.month == 0) f.month = 1;
    if (end_unit < UNIT_DAY && f.day == 0) f.day = 1;
    // A column that starts after the year carries no such fields at all.
    if (start_unit > UNIT_YEAR) f.year = kOriginYear;
    if (start_unit > UNIT_MONTH) f.month = 1;
    if (start_unit > UNIT_DAY) f.day = 1;
    return f;
}

std::size_t SQLDTIME::prepare_put(const ParamField& field) {
    const int units = static_cast<int>(field.length & 0xFF);
    const int start = units >> 4, end = units & 0x0F;
    if (!usable_put_qualifier(units)) raise_unusable_qualifier("DATETIME", field.length);
    check_put_digits(field);
    fraction_digits = end - UNIT_SECOND;
    start_unit = start;
    // The pairs from the start unit to the end unit: the fraction's digits take a pair
    // per two, the year two.
    const std::size_t whole_pairs =
        last_pair_of(std::min(end, static_cast<int>(UNIT_SECOND))) + 1 - first_pair_of(start);
    const std::size_t fraction_pairs =
        end > UNIT_SECOND ? static_cast<std::size_t>(end - UNIT_SECOND + 1) / 2 : 0;
    return 1 + whole_pairs + fraction_pairs;
}

std::vector<std::uint8_t> SQLDTIME::fixed_image() const {
    const DatetimeFields f = bound_datetime_fields(data, fraction_digits);
    if (f.year > 9999) throw nb::value_error("year out of range");
    const std::array<int, 10> pairs{static_cast<int>(f.year / 100),
                                    static_cast<int>(f.year % 100),
                                    f.month,
                                    f.day,
                                    f.hour,
                                    f.minute,
                                    f.second,
                                    f.microsecond / 10000,
                                    f.microsecond / 100 % 100,
                                    f.microsecond % 100};
    // The pairs from the start unit on, all of them present up to the second (also a
    // leading zero), so that a PUT column's bytes are always the image's first ones.
    const std::size_t first = first_pair_of(start_unit);
    const std::size_t before_point = last_pair_of(UNIT_SECOND) + 1 - first;
    std::vector<std::uint8_t> image;
    image.reserve(kDatetimeImageSize);
    image.push_back(exponent_byte(static_cast<int>(before_point)));
    for (std::size_t i = first; i < kAllPairs; ++i)
        image.push_back(static_cast<std::uint8_t>(pairs[i]));
    return image;
}

nb::bytes SQLDTIME::get_put_bytes(const ParamField& field) {
    const std::size_t size = prepare_put(field);
    if (data.is_none()) {
        packet = nb::bytes("\0", 1);
        return to_bytes(std::vector<std::uint8_t>(size, 0));
    }
    // The full image stays in packet; the column takes its first `size` bytes.
    std::vector<std::uint8_t> image = fixed_image();
    packet = to_bytes(image);
    image.resize(size);
    return to_bytes(image);
}

}  // namespace nivradb
