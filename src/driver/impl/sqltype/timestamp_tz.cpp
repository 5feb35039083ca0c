#include "impl/sqltype/timestamp_tz.hpp"

#include <cstring>

#include "impl/sqltype/datetime_api.hpp"
#include "impl/utils.hpp"

namespace nivradb {

namespace {

constexpr std::uint8_t kWestOfUtc = 0x20;  // sign bit of the hours byte
constexpr std::uint8_t kHoursMask = 0x1F;

}  // namespace

std::array<std::uint8_t, 2> tz_offset_bytes(nb::handle value) {
    require_datetime_api();
    if (!PyDateTime_Check(value.ptr())) return {0, 0};
    // A naive value, or a zone that gives no offset for it, is sent as +00:00.
    if (PyDateTime_DATE_GET_TZINFO(value.ptr()) == Py_None) return {0, 0};
    nb::object offset = call_foreign_method(value, "utcoffset", ExitWait::none);
    if (offset.is_none()) return {0, 0};
    if (!PyDelta_Check(offset.ptr())) throw nb::type_error("utcoffset() must return a timedelta");
    const PyObject* o = offset.ptr();
    // Whole seconds, truncated toward zero; seconds of the offset are not carried.
    long long micro = (static_cast<long long>(PyDateTime_DELTA_GET_DAYS(o)) * 86400 +
                       PyDateTime_DELTA_GET_SECONDS(o)) *
                          1000000LL +
                      PyDateTime_DELTA_GET_MICROSECONDS(o);
    const long long seconds = micro / 1000000;
    const long long a = seconds < 0 ? -seconds : seconds;
    auto hours = static_cast<std::uint8_t>(a / 3600);
    const auto minutes = static_cast<std::uint8_t>(a % 3600 / 60);
    if (seconds < 0) hours |= kWestOfUtc;
    return {hours, minutes};
}

namespace {

// The DATETIME image followed by the two offset bytes.
std::vector<std::uint8_t> timestamp_tz_image(nb::handle value, int fraction_digits) {
    std::vector<std::uint8_t> image = datetime_image(value, fraction_digits);
    const auto tz = tz_offset_bytes(value);
    image.push_back(tz[0]);
    image.push_back(tz[1]);
    return image;
}

}  // namespace

void SQLTIMESTAMP_TZ::convert_py_to_packet() {
    if (data.is_none()) {
        packet = nb::bytes("\0", 1);
        return;
    }
    packet = to_bytes(timestamp_tz_image(data, fraction_digits));
}

void bind_timestamp_tz(nb::handle value, BindFrame& frame, SendBuffer& out) {
    bind_packed_image(timestamp_tz_image(value, frame.fraction_digits), frame, out);
}

int decode_tz_offset(std::uint8_t h, std::int8_t m) {
    const bool west = h & kWestOfUtc;
    const int hours = west ? (h & kHoursMask) : static_cast<std::int8_t>(h);
    const int offset = m * 60 + hours * 3600;
    return west ? -offset : offset;
}

nb::object aware_datetime(const DatetimeFields& fields, int tz_offset) {
    require_datetime_api();
    nb::object delta = checked(PyDelta_FromDSU(0, tz_offset, 0));
    nb::object zone = checked(PyTimeZone_FromOffset(delta.ptr()));
    return make_datetime(fields, zone);
}

nb::bytes SQLTIMESTAMP_TZ::get_put_bytes(const ParamField& field) {
    const std::size_t size = prepare_put(field);
    if (data.is_none()) {
        packet = nb::bytes("\0", 1);
        return to_bytes(std::vector<std::uint8_t>(size + 2, 0));
    }
    // The full image stays in packet; the column takes its first bytes and the offset.
    std::vector<std::uint8_t> image = fixed_image();
    const auto tz = tz_offset_bytes(data);
    image.push_back(tz[0]);
    image.push_back(tz[1]);
    packet = to_bytes(image);
    image.erase(image.begin() + static_cast<std::ptrdiff_t>(size),
                image.end() - static_cast<std::ptrdiff_t>(tz.size()));
    return to_bytes(image);
}

}  // namespace nivradb
