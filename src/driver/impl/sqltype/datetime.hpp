// DATE and DATETIME values. A DATE travels as a day number (day 1 is 1900-01-01) through the
// 32-bit integer codec; a DATETIME as the packed decimal number whose digits spell the
// fields from the year to the fraction of a second.
#pragma once

#include <optional>
#include <string>

#include "impl/sqltype/decimal.hpp"
#include "impl/sqltype/integer.hpp"

namespace nivradb {

// Qualifier units: the start unit sits in bits 4-7 of a qualifier's low byte, the end unit
// in bits 0-3.
enum QualifierUnit : int {
    UNIT_YEAR = 0,
    UNIT_MONTH = 2,
    UNIT_DAY = 4,
    UNIT_HOUR = 6,
    UNIT_MINUTE = 8,
    UNIT_SECOND = 10,
    UNIT_FRACTION1 = 11,
    UNIT_FRACTION5 = 15,
};

// Whether a qualifier's start unit (bits 4-7 of its low byte `units`) does not come after
// its end unit (bits 0-3). No DATETIME or INTERVAL type has one that does: a PUT refuses
// such a parameter, and a value described so is a malformed reply.
constexpr bool qualifier_in_order(int units) {
    return ((units >> 4) & 0x0F) <= (units & 0x0F);
}

// The units of a qualifier's low byte as a message names them: "SECOND TO YEAR".
std::string qualifier_text(int units);

// ValueError naming the qualifier, for a value described with units out of order (the row
// decoders report it as a malformed reply naming the column).
[[noreturn]] void raise_qualifier_out_of_order(int units);

// ERR_DATATYPE_NOT_SUPPORTED for a PUT parameter of `type_name` ("DATETIME", "INTERVAL")
// described with a qualifier no such type has; the type shows with its qualifier word in
// hexadecimal, "DATETIME(0x0EA0)".
[[noreturn]] void raise_unusable_qualifier(const char* type_name, std::uint32_t length);

// Whether a DATETIME PUT parameter's qualifier (the low byte `units`) is one a column has:
// a start unit from YEAR to SECOND, an end unit from it to FRACTION(5).
bool usable_put_qualifier(int units);

// The digits that a value of the in-order qualifier `units` (its low byte) spells: four
// for a year, two for each further unit up to the second, one per digit of the fraction.
int qualifier_digits(int units);

// ERR_INVALID_REPLY for a DATETIME or TIMESTAMP WITH TIME ZONE parameter of a PUT batch
// whose described length contradicts itself: its digit count (the high byte) is not the
// one that its units (the low byte, a usable qualifier) spell, so that the image sized
// from the units would not be as long as the description announces. `position` names the
// parameter (counted from 1; 0: not named). A qualifier no column has passes: the PUT
// refuses it as a type it cannot write.
void check_put_digits(const ParamField& field, std::size_t position = 0);

// YEAR TO FRACTION(5): the qualifier that every bound DATETIME announces.
constexpr std::uint16_t kDatetimeQualifier = 0x130F;
// Bytes of a YEAR TO FRACTION(5) image: the exponent byte and ten digit pairs.
constexpr std::size_t kDatetimeImageSize = 11;

class SQLDATE : public SQLINT {
public:
    explicit SQLDATE(nb::object value = nb::none()) : SQLINT(std::move(value)) {
        data_type = SQL_TYPE_DATE;
    }
    NIVRADB_CODEC_NAME(SQLDATE)

    nb::bytes get_put_bytes(const ParamField& field) override;
};

// Bind writer of the DATE record: the head, then the day number.
void bind_date(nb::handle value, BindFrame& frame, SendBuffer& out);

// The day number of a date or datetime (its time of day is dropped), or of anything that
// can be subtracted from a date: what SQLDATE binds.
std::int32_t day_number_of(nb::handle value);

// The PUT image SQLDATE gives a value, appended to a row image without a codec object.
void append_put_date(nb::handle value, std::string& out);

// The fields of a date-time value, microsecond included.
struct DatetimeFields {
    long long year = 0;
    int month = 0, day = 0, hour = 0, minute = 0, second = 0, microsecond = 0;
};

class SQLDTIME : public SQLDECIMAL {
public:
    explicit SQLDTIME(nb::object value = nb::none()) : SQLDECIMAL(std::move(value)) {
        data_type = SQL_TYPE_DATETIME;
        precision = kDatetimeQualifier;
    }
    NIVRADB_CODEC_NAME(SQLDTIME)

    void convert_py_to_packet() override;
    nb::bytes get_put_bytes(const ParamField& field) override;
    void fill_frame(BindFrame& frame) const override;

    std::int32_t fraction_digits = 5;  // digits of the fraction of a second that are sent
    int start_unit = UNIT_YEAR;        // the first unit of a PUT image

protected:
    // Sets fraction_digits and start_unit from a PUT column's qualifier (any start unit
    // from YEAR to SECOND) and gives the byte count of the DATETIME part of its image: the
    // fields from the start unit to the end unit.
    std::size_t prepare_put(const ParamField& field);
    // The image of data from the start unit to FRACTION(5), with every pair before the
    // point present (also a leading zero, a year below 100), so that a PUT column's bytes
    // are always its first ones.
    std::vector<std::uint8_t> fixed_image() const;
};

// The fields of a date-time value with the microsecond cut to `fraction_digits`.
DatetimeFields bound_datetime_fields(nb::handle value, int fraction_digits);

// The packed YEAR TO FRACTION(5) image of a date-time value, as a bind sends it.
std::vector<std::uint8_t> datetime_image(nb::handle value, int fraction_digits);

// Bind writers of the DATETIME record, and the frame of the packed decimal family around
// an image (kept as the codec object's packet where one is made).
void bind_datetime(nb::handle value, BindFrame& frame, SendBuffer& out);
void bind_packed_image(const std::vector<std::uint8_t>& image, BindFrame& frame, SendBuffer& out);

// The fields of a decoded DATETIME number (nullopt for NULL); `units` is the low byte of
// the column's qualifier. ValueError for a qualifier out of order, or for digits above the
// qualifier's start unit (which the fields would drop).
std::optional<DatetimeFields> datetime_fields_of(const UnpackedDecimal& u, int units);

// A naive datetime at midnight of a day number; OverflowError outside years 1 to 9999.
nb::object date_of_day_number(std::int32_t n);

// A datetime from its fields; tzinfo may be None.
nb::object make_datetime(const DatetimeFields& f, nb::handle tzinfo);

}  // namespace nivradb
