// DECIMAL values: exact numbers in the packed decimal form. The DATETIME and INTERVAL codecs
// derive from this one and share its bind frame and its fetch framing.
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
    void convert_packet_to_py() override;
    // Type code, indicator, precision word, then the image with a 16-bit length.
    void pack_not_none() override;
    // Reads the image of a column of encoded length `length`, then converts it.
    void unpack(std::int32_t length) override;
    // The image sized to the parameter's byte count.
    nb::bytes get_put_bytes(const ParamField& field) override;

    std::int32_t exponent_adjust = 0;  // added to the base-100 exponent when decoding
    std::int32_t scale = 0;            // low byte of the column's encoded length
    std::int32_t digit_bytes = 0;      // bytes of the image that unpack read

protected:
    // Takes the column's precision and scale from `length` and reads its image into packet.
    void read_packed(std::int32_t length);
    // Decodes packet with the column's scale and precision.
    UnpackedDecimal unpack_packet() const;
};

// Writes the DECIMAL bind frame of a number, the frame SQLDECIMAL(value) packs, without a
// codec object and without making a Decimal of an int or a float.
void write_decimal_frame(SendBuffer& buf, nb::handle value);

// The PUT image SQLDECIMAL gives a value for a parameter described by `field`, appended to
// a row image; plain numbers are packed without a codec object.
void append_put_decimal(nb::handle value, const ParamField& field, std::string& out);

// An image of exactly `size` bytes for a fixed-size PUT row: a shorter image is padded with
// zero bytes; a longer one may only lose zero bytes, else ERR_DATA_TOO_LONG_FOR_DB_TYPE
// names `type_name`.
nb::bytes fit_image(ByteView image, std::size_t size, const char* type_name);

nb::bytes to_bytes(const std::vector<std::uint8_t>& image);

}  // namespace nivradb
