// Character codecs: CHAR and VARCHAR families (16-bit length or the column's fixed length)
// and the LVARCHAR family (32-bit length, sent with a UDT type name).
#pragma once

#include "impl/sqltype/sqltype.hpp"

namespace nivradb {

// Bind writers of the CHAR family (type code, indicator, precision, then the bytes with a
// 16-bit length) and of the LVARCHAR family (type code, UDT word and name, indicator,
// precision, then the bytes with a 32-bit length).
void bind_char(nb::handle value, BindFrame& frame, SendBuffer& out);
void bind_lvarchar(nb::handle value, BindFrame& frame, SendBuffer& out);

// The PUT images that SQLVARCHAR and SQLCHAR give a value, appended to a row image without
// a codec object; text is encoded with `encoding`.
void append_put_varchar(nb::handle value, std::string& out, const std::string& encoding = "utf-8");
void append_put_char(nb::handle value, const ParamField& field, std::string& out,
                     const std::string& encoding = "utf-8");

class SQLCHAR : public SQLType {
public:
    explicit SQLCHAR(nb::object value = nb::none()) : SQLType(std::move(value)) {
        data_type = SQL_TYPE_CHAR;
    }
    NIVRADB_CODEC_NAME(SQLCHAR)

    void convert_py_to_packet() override;
    nb::bytes get_put_bytes(const ParamField& field) override;
};

class SQLNCHAR : public SQLCHAR {
public:
    explicit SQLNCHAR(nb::object value = nb::none()) : SQLCHAR(std::move(value)) {
        data_type = SQL_TYPE_NCHAR;
    }
    NIVRADB_CODEC_NAME(SQLNCHAR)
};

class SQLVARCHAR : public SQLCHAR {
public:
    explicit SQLVARCHAR(nb::object value = nb::none()) : SQLCHAR(std::move(value)) {
        data_type = SQL_TYPE_VARCHAR;
    }
    NIVRADB_CODEC_NAME(SQLVARCHAR)

    nb::bytes get_put_bytes(const ParamField& field) override;
};

class SQLNVARCHAR : public SQLVARCHAR {
public:
    explicit SQLNVARCHAR(nb::object value = nb::none()) : SQLVARCHAR(std::move(value)) {
        data_type = SQL_TYPE_NVARCHAR;
    }
    NIVRADB_CODEC_NAME(SQLNVARCHAR)
};

class SQLVARCHAR2 : public SQLVARCHAR {
public:
    explicit SQLVARCHAR2(nb::object value = nb::none()) : SQLVARCHAR(std::move(value)) {
        data_type = SQL_TYPE_VARCHAR2;
    }
    NIVRADB_CODEC_NAME(SQLVARCHAR2)
};

class SQLNVARCHAR2 : public SQLVARCHAR2 {
public:
    explicit SQLNVARCHAR2(nb::object value = nb::none()) : SQLVARCHAR2(std::move(value)) {
        data_type = SQL_TYPE_NVARCHAR2;
    }
    NIVRADB_CODEC_NAME(SQLNVARCHAR2)
};

class SQLLVARCHAR : public SQLType {
public:
    explicit SQLLVARCHAR(nb::object value = nb::none()) : SQLType(std::move(value)) {
        data_type = SQL_TYPE_LVARCHAR;
    }
    NIVRADB_CODEC_NAME(SQLLVARCHAR)

    void convert_py_to_packet() override;
    nb::bytes get_put_bytes(const ParamField& field) override;
    void fill_frame(BindFrame& frame) const override;

    std::string udt_name = "lvarchar";  // the UDT type name sent before the value
    std::uint16_t udt_word = 0;         // written between the type code and the UDT name
    std::int32_t null_flag = 0;         // 1 marks NULL
};

class SQLCLOB2 : public SQLLVARCHAR {
public:
    using SQLLVARCHAR::SQLLVARCHAR;
    NIVRADB_CODEC_NAME(SQLCLOB2)
};

class SQLJSON : public SQLLVARCHAR {
public:
    using SQLLVARCHAR::SQLLVARCHAR;
    NIVRADB_CODEC_NAME(SQLJSON)
};

// Raw bytes sent as a SENDRECV value of type "raw"; fetched bytes are not decoded.
class SQLRAW : public SQLLVARCHAR {
public:
    explicit SQLRAW(nb::object value = nb::none()) : SQLLVARCHAR(std::move(value)) {
        data_type = SQL_TYPE_SENDRECV;
        udt_name = "raw";
    }
    NIVRADB_CODEC_NAME(SQLRAW)
};

}  // namespace nivradb
