// Fixed-width integer codecs: 16-, 32- and 64-bit binary integers with their serial and
// cursor variants, and the sign-and-magnitude INT8 and SERIAL8.
#pragma once

#include "impl/sqltype/sqltype.hpp"

namespace nivradb {

// Encoded length word sent with every binary integer.
constexpr std::uint16_t kIntegerPrecision = 0x0A00;
constexpr std::uint16_t kInt8Precision = 0x1300;

class SQLINT : public SQLType {
public:
    explicit SQLINT(nb::object value = nb::none()) : SQLType(std::move(value)) {
        data_type = SQL_TYPE_INTEGER;
        precision = kIntegerPrecision;
    }
    NIVRADB_CODEC_NAME(SQLINT)

    nb::bytes get_put_bytes(const ParamField& field) override;
};

class SQLSERIAL : public SQLINT {
public:
    explicit SQLSERIAL(nb::object value = nb::none()) : SQLINT(std::move(value)) {
        data_type = SQL_TYPE_SERIAL;
    }
    NIVRADB_CODEC_NAME(SQLSERIAL)
};

class SQLSMALLINT : public SQLINT {
public:
    explicit SQLSMALLINT(nb::object value = nb::none()) : SQLINT(std::move(value)) {
        data_type = SQL_TYPE_SMALLINT;
    }
    NIVRADB_CODEC_NAME(SQLSMALLINT)

    nb::bytes get_put_bytes(const ParamField& field) override;
};

class SQLBIGINT : public SQLINT {
public:
    explicit SQLBIGINT(nb::object value = nb::none()) : SQLINT(std::move(value)) {
        data_type = SQL_TYPE_BIGINT;
    }
    NIVRADB_CODEC_NAME(SQLBIGINT)

    nb::bytes get_put_bytes(const ParamField& field) override;
};

class SQLBIGSERIAL : public SQLBIGINT {
public:
    explicit SQLBIGSERIAL(nb::object value = nb::none()) : SQLBIGINT(std::move(value)) {
        data_type = SQL_TYPE_BIGSERIAL;
    }
    NIVRADB_CODEC_NAME(SQLBIGSERIAL)
};

class SQLCURSOR : public SQLBIGINT {
public:
    explicit SQLCURSOR(nb::object value = nb::none()) : SQLBIGINT(std::move(value)) {
        data_type = SQL_TYPE_CURSOR;
    }
    NIVRADB_CODEC_NAME(SQLCURSOR)
};

class SQLINT8 : public SQLINT {
public:
    explicit SQLINT8(nb::object value = nb::none()) : SQLINT(std::move(value)) {
        data_type = SQL_TYPE_INT8;
        precision = kInt8Precision;
    }
    NIVRADB_CODEC_NAME(SQLINT8)

    nb::bytes get_put_bytes(const ParamField& field) override;
};

class SQLSERIAL8 : public SQLINT8 {
public:
    explicit SQLSERIAL8(nb::object value = nb::none()) : SQLINT8(std::move(value)) {
        data_type = SQL_TYPE_SERIAL8;
    }
    NIVRADB_CODEC_NAME(SQLSERIAL8)
};

// Bind writers of the integer records: SMALLINT, INTEGER (and SERIAL), BIGINT (and
// BIGSERIAL and cursor ids), INT8 (and SERIAL8).
void bind_int16(nb::handle value, BindFrame& frame, SendBuffer& out);
void bind_int32(nb::handle value, BindFrame& frame, SendBuffer& out);
void bind_int64(nb::handle value, BindFrame& frame, SendBuffer& out);
void bind_int8(nb::handle value, BindFrame& frame, SendBuffer& out);

// The PUT images that SQLSMALLINT, SQLINT, SQLBIGINT and SQLINT8 give a value, appended to a row
// image without a codec object.
void append_put_smallint(nb::handle value, std::string& out);
void append_put_int(nb::handle value, std::string& out);
void append_put_bigint(nb::handle value, std::string& out);
void append_put_int8(nb::handle value, std::string& out);

// The NULL image of a 32-bit integer column, shared with the date codec.
constexpr std::int32_t kIntNullImage = INT32_MIN;

}  // namespace nivradb
