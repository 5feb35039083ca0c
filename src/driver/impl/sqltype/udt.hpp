// UDT codecs: the read-only variable- and fixed-length UDT forms, SENDRECV values (large
// object handles and other opaque values sent back to the server) and BOOLEAN.
#pragma once

#include "impl/sqltype/sqltype.hpp"

namespace nivradb {

// Keeps the fetched bytes with their 4-byte length prefix; there is no NULL form.
class SQLUDTVAR : public SQLType {
public:
    explicit SQLUDTVAR(nb::object value = nb::none()) : SQLType(std::move(value)) {
        data_type = SQL_TYPE_UDTVAR;
    }
    NIVRADB_CODEC_NAME(SQLUDTVAR)

    void unpack(std::int32_t length) override;
};

// A null flag byte, then the bytes with their 4-byte length prefix, kept as they are.
class SQLUDTFIXED : public SQLType {
public:
    explicit SQLUDTFIXED(nb::object value = nb::none()) : SQLType(std::move(value)) {
        data_type = SQL_TYPE_UDTFIXED;
    }
    NIVRADB_CODEC_NAME(SQLUDTFIXED)

    std::int32_t null_flag = 0;  // 1 marks NULL
};

class SQLSENDRECV : public SQLUDTFIXED {
public:
    explicit SQLSENDRECV(nb::object value = nb::none()) : SQLUDTFIXED(std::move(value)) {
        data_type = SQL_TYPE_SENDRECV;
    }
    NIVRADB_CODEC_NAME(SQLSENDRECV)

    void fill_frame(BindFrame& frame) const override;
    void adopt_frame(const BindFrame& frame) override;

    std::string udt_name;  // the UDT type name, set by the codec's creator
    std::uint16_t udt_word = 0;
};

// Bind writer of the SENDRECV record: large-object locators and other opaque values.
void bind_sendrecv(nb::handle value, BindFrame& frame, SendBuffer& out);

class SQLBOOL : public SQLUDTFIXED {
public:
    explicit SQLBOOL(nb::object value = nb::none()) : SQLUDTFIXED(std::move(value)) {
        data_type = SQL_TYPE_BOOLEAN;
    }
    NIVRADB_CODEC_NAME(SQLBOOL)

    nb::bytes get_put_bytes(const ParamField& field) override;
};

}  // namespace nivradb
