// DECIMAL values: exact numbers in the packed decimal form. The DATETIME and INTERVAL codecs
// derive from this one and share its bind frame; their values are read by their codec
// records (type_codec.hpp).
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
    // Type code, indicator, precision word, then the image with a 16-bit length.
    void pack_not_none() override;
    // The image sized to the parameter's byte count.
    nb::bytes get_put_bytes(const ParamField& field) override;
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
