// BYTE and TEXT codecs: the value travels apart from the row; a bind writes a 64-byte
// descriptor announcing its size, a fetch yields the server's descriptor.
#pragma once

#include "impl/sqltype/sqltype.hpp"

namespace nivradb {

class SQLBYTE : public SQLType {
public:
    explicit SQLBYTE(nb::object value = nb::none()) : SQLType(std::move(value)) {
        data_type = SQL_TYPE_BYTE;
    }
    NIVRADB_CODEC_NAME(SQLBYTE)

    void convert_py_to_packet() override;
    void fill_frame(BindFrame& frame) const override;
    void adopt_frame(const BindFrame& frame) override;

    std::int64_t size = 0;  // byte count of the value, set by the creator before pack
};

class SQLTEXT : public SQLBYTE {
public:
    using SQLBYTE::SQLBYTE;
    NIVRADB_CODEC_NAME(SQLTEXT)
};

// Bind writer of the BYTE and TEXT records: the descriptor announcing frame.size bytes.
void bind_blob_descriptor(nb::handle value, BindFrame& frame, SendBuffer& out);

}  // namespace nivradb
