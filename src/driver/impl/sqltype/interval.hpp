// INTERVAL values: a timedelta (day to fraction) or the package's IntervalYM (year to
// month), sent as a packed decimal whose digits give every unit a fixed place value:
// years x 10^10, months x 10^8, days x 10^6, hours x 10^4, minutes x 100, seconds x 1.
#pragma once

#include "impl/sqltype/decimal.hpp"

namespace nivradb {

// Qualifiers that a bound interval announces.
constexpr std::uint16_t kIntervalDayQualifier = 0x0D4F;      // DAY(2) TO FRACTION(5)
constexpr std::uint16_t kIntervalLongDayQualifier = 0x144F;  // DAY(9) TO FRACTION(5)
constexpr std::uint16_t kIntervalYearQualifier = 0x0602;     // YEAR(4) TO MONTH
// Base-100 shift that turns a decoded year-to-month number into years x 100 + months.
constexpr std::int32_t kYearMonthExponentAdjust = -4;

class SQLINTERVAL : public SQLDECIMAL {
public:
    explicit SQLINTERVAL(nb::object value = nb::none()) : SQLDECIMAL(std::move(value)) {
        data_type = SQL_TYPE_INTERVAL;
    }
    NIVRADB_CODEC_NAME(SQLINTERVAL)

    void convert_py_to_packet() override;
    nb::bytes get_put_bytes(const ParamField& field) override;
    void fill_frame(BindFrame& frame) const override;

    std::int32_t fraction_digits = 5;  // places to which the fraction of a second is rounded

private:
    // Fills packet and the qualifier word from data; every unit larger than `leading_unit`
    // is counted in that unit (DAY and YEAR lead the qualifiers that a bind announces).
    void encode(int leading_unit);
};

// The packed image of an interval value and, in `qualifier`, the qualifier its frame
// announces; every unit larger than `leading_unit` is counted in that unit.
std::vector<std::uint8_t> interval_image(nb::handle value, int fraction_digits, int leading_unit,
                                         std::uint16_t& qualifier);

// Bind writer of the INTERVAL record.
void bind_interval(nb::handle value, BindFrame& frame, SendBuffer& out);

// The decimal digits (with six fraction digits) and sign of an interval value; raises
// ERR_UNSUPPORTED_PYTHON_TYPE_FOR_DB_TYPE for anything but a timedelta or an IntervalYM.
struct IntervalNumber {
    bool negative = false;
    std::string digits;  // value x 10^6
};
IntervalNumber convert_interval_to_digits(nb::handle value, int fraction_digits, int leading_unit);

// Whether a column of this qualifier holds year-to-month values (decoded with the
// exponent adjust of -4).
bool interval_is_year_month(std::uint32_t length);
// The Python value of a decoded interval number: an IntervalYM, a timedelta or None.
// `units` is the low byte of the column's qualifier; ValueError when it is out of order.
nb::object interval_to_py(const UnpackedDecimal& u, int units, bool year_month);

}  // namespace nivradb
