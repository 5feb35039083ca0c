// DECIMAL values: exact numbers in the packed decimal form. The DATETIME and INTERVAL codecs
// derive from this one and share its bind frame; their values are read and bound by their
// codec records (type_codec.hpp).
#pragma once

#include "impl/sqltype/packed_decimal.hpp"
#include "impl/sqltype/sqltype.hpp"

namespace nivradb {

class SQLDECIMAL : public SQLType {
public:
    explicit SQLDECIMAL(nb::object value = nb::none()) : SQLType(std::move(value)) {
        data_type = SQL_TYPE_DECIMAL;
    }
    NIVRADB_CODEC_NAME(SQLDECIMAL)

    void convert_py_to_packet() override;
    // The image sized to the parameter's byte count.
    nb::bytes get_put_bytes(const ParamField& field) override;
};

// Bind writer of the DECIMAL record: type code, indicator, the precision word the digits
// give, then the packed image with a 16-bit length.
void bind_decimal(nb::handle value, BindFrame& frame, SendBuffer& out);

// The frame of the packed decimal family around an image: the head, then the image with a
// 16-bit length, padded to an even count.
void write_packed_frame(SendBuffer& out, const BindFrame& frame, ByteView image);

// The PUT image SQLDECIMAL gives a value for a parameter described by `field`, appended to
// a row image; plain numbers are packed without a codec object.
void append_put_decimal(nb::handle value, const ParamField& field, std::string& out);

// Whether the DECIMAL form holds a float: its exponent byte spans 10^-130 to below 10^126
// (below 9.9e125 for a negative number). Infinities and NaN count as held, so that they
// meet the DECIMAL form's own refusal.
bool decimal_holds_float(double value);

// An image of exactly `size` bytes for a fixed-size PUT row: a shorter image is padded with
// zero bytes; a longer one may only lose zero bytes, else ERR_DATA_TOO_LONG_FOR_DB_TYPE
// names `type_name`.
nb::bytes fit_image(ByteView image, std::size_t size, const char* type_name);
// The same image appended to a row image.
void append_fitted_image(ByteView image, std::size_t size, const char* type_name, std::string& out);

nb::bytes to_bytes(const std::vector<std::uint8_t>& image);

}  // namespace nivradb
