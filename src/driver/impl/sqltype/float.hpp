// Binary float codecs: FLOAT (IEEE double) and SMALLFLOAT (IEEE single). NaN is the NULL
// image on fetch; infinities and NaN are refused on bind.
#pragma once

#include "impl/sqltype/sqltype.hpp"

namespace nivradb {

class SQLFLOAT : public SQLType {
public:
    explicit SQLFLOAT(nb::object value = nb::none()) : SQLType(std::move(value)) {
        data_type = SQL_TYPE_FLOAT;
    }
    NIVRADB_CODEC_NAME(SQLFLOAT)

    nb::bytes get_put_bytes(const ParamField& field) override;
};

class SQLSMALLFLOAT : public SQLFLOAT {
public:
    explicit SQLSMALLFLOAT(nb::object value = nb::none()) : SQLFLOAT(std::move(value)) {
        data_type = SQL_TYPE_SMALLFLOAT;
    }
    NIVRADB_CODEC_NAME(SQLSMALLFLOAT)

    nb::bytes get_put_bytes(const ParamField& field) override;
};

// Bind writers of the FLOAT and SMALLFLOAT records.
void bind_double(nb::handle value, BindFrame& frame, SendBuffer& out);
void bind_single(nb::handle value, BindFrame& frame, SendBuffer& out);

// The PUT images SQLFLOAT and SQLSMALLFLOAT give a value, appended to a row image without a
// codec object.
void append_put_double(nb::handle value, std::string& out);
void append_put_single(nb::handle value, std::string& out);

}  // namespace nivradb
