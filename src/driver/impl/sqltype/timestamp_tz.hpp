// TIMESTAMP WITH TIME ZONE values: the DATETIME image of the wall-clock fields followed by two
// bytes of UTC offset (whole hours with a sign bit, then minutes).
#pragma once

#include <array>

#include "impl/sqltype/datetime.hpp"

namespace nivradb {

class SQLTIMESTAMP_TZ : public SQLDTIME {
public:
    explicit SQLTIMESTAMP_TZ(nb::object value = nb::none()) : SQLDTIME(std::move(value)) {
        data_type = SQL_TYPE_TIMESTAMP_TZ;
    }
    NIVRADB_CODEC_NAME(SQLTIMESTAMP_TZ)

    void convert_py_to_packet() override;
    nb::bytes get_put_bytes(const ParamField& field) override;
};

// The two offset bytes of a value: +00:00 for anything but an aware datetime.
std::array<std::uint8_t, 2> tz_offset_bytes(nb::handle value);

// Bind writer of the TIMESTAMP WITH TIME ZONE record: the DATETIME frame whose image ends
// in the offset bytes.
void bind_timestamp_tz(nb::handle value, BindFrame& frame, SendBuffer& out);

// Seconds east of UTC of the two offset bytes: hours (bit 0x20 set west of UTC), minutes.
int decode_tz_offset(std::uint8_t hours, std::int8_t minutes);
// An aware datetime with a fixed zone of `tz_offset` seconds.
nb::object aware_datetime(const DatetimeFields& fields, int tz_offset);

}  // namespace nivradb
