// Value codecs: one SQLType subclass per server data type carries one value between
// Python and its wire form.
//
// Calling order:
//  - bind:  make the codec with the value, set write_buf, call pack(); pack() writes the
//           NULL frame (pack_none) or calls pack_not_none(), which hands the value and the
//           codec's fields to the bind writer of the class's codec record.
//  - PUT:   make the codec with the value, call get_put_bytes(field): the value's bytes
//           inside a PUT row image (each codec has its own image of None).
//  - fetch: make the codec without a value, set read_buf (and encoding for text), call
//           unpack(length) with the column's encoded length, then take data. The value is
//           read by the decoder of the class's codec record (type_codec.hpp), the one that
//           row decoding uses too.
// Failures are Python exceptions thrown as C++ exceptions (nb::python_error and the
// nanobind builtin exception types); a failing pack leaves what it wrote in write_buf.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "impl/common.hpp"
#include "impl/module_state.hpp"
#include "impl/sqltype/type_codes.hpp"
#include "impl/wire/packet.hpp"

namespace nivradb {

// What a codec reads of a described statement parameter: the encoded length (PUT
// images) and the type and UDT names under which a NULL is bound.
struct ParamField {
    std::uint32_t length = 0;
    std::int32_t data_type = 0;
    std::int32_t extended_id = 0;
    std::string owner_name;
    std::string extended_name;
};

// One value's bind frame as a codec record's bind writer makes it. The head words come
// from a codec object's fields or, where no object is made, from the record's defaults;
// the packed decimal family announces its digits in the precision word, which the writer
// sets.
struct BindFrame {
    std::uint16_t code = 0;
    std::uint16_t indicator = 0;
    std::uint16_t precision = 0;
    std::string_view encoding = "utf-8";  // codec of text values
    std::string_view udt_name;            // UDT forms: the type name sent before the value
    std::uint16_t udt_word = 0;           // UDT forms: written between type code and name
    std::int64_t size = 0;                // BYTE and TEXT: the size the descriptor announces
    std::int32_t fraction_digits = 5;     // DATETIME and INTERVAL: fraction digits sent
    // A codec object keeps the value's unframed wire bytes and the value as bound (a
    // number as its Decimal) here; null where nothing keeps them.
    nb::object* image = nullptr;
    nb::object* bound = nullptr;
};

// The head of a UDT form's bind frame: type code, UDT word, type name, indicator and
// precision; the value's bytes follow.
inline void write_udt_head(const BindFrame& frame, SendBuffer& out) {
    out.write_uint16(frame.code);
    out.write_uint16(frame.udt_word);
    out.write_bytes_with_length16(
        {reinterpret_cast<const std::byte*>(frame.udt_name.data()), frame.udt_name.size()});
    out.write_uint16(frame.indicator);
    out.write_uint16(frame.precision);
}

// Writes the bind frame of a value that is not None.
using BindWrite = void (*)(nb::handle value, BindFrame& frame, SendBuffer& out);

// Writes the data type, indicator and precision words: the head of most bind frames.
void write_frame_head(SendBuffer& out, const BindFrame& frame);

struct TypeCodec;

class SQLType {
public:
    explicit SQLType(nb::object value = nb::none()) : data(std::move(value)) {}
    virtual ~SQLType() = default;
    SQLType(const SQLType&) = default;
    SQLType(SQLType&&) = default;
    SQLType& operator=(const SQLType&) = default;
    SQLType& operator=(SQLType&&) = default;

    // Turns data into the unframed wire bytes in packet.
    virtual void convert_py_to_packet();
    // Writes the bind frame of data into write_buf: pack_none for None, else pack_not_none.
    virtual void pack();
    // The NULL bind frame: the 16-bit type code, then FF FF 00 00.
    virtual void pack_none();
    // The bind frame of a value, by the bind writer of the class's codec record.
    virtual void pack_not_none();
    // Reads one value from read_buf into data, by the decoder of the class's codec record.
    virtual void unpack(std::int32_t length);
    // The value's bytes inside a PUT row image.
    virtual nb::bytes get_put_bytes(const ParamField& field);

    // The class name as Python shows it.
    virtual const char* type_name() const { return "SQLType"; }
    // The text form in the protocol trace: the class and the value, two indented lines.
    virtual nb::str str() const;

    // The bind frame's settings that the codec's fields give.
    virtual void fill_frame(BindFrame& frame) const;
    // Takes the settings that only a frame carries (a UDT name, a size) from one made
    // without a codec object.
    virtual void adopt_frame(const BindFrame&) {}

    nb::object packet = nb::none();
    nb::object data;
    std::uint16_t indicator = 0;
    std::uint16_t precision = 0;
    std::uint16_t data_type = 0;
    std::string encoding = "utf-8";
    SendBuffer* write_buf = nullptr;  // set by the caller before pack; not owned
    RecvBuffer* read_buf = nullptr;   // set by the caller before unpack; not owned

protected:
    SendBuffer& out() const;
    RecvBuffer& in() const;
    // The codec record of the class; NotImplementedError when it has none.
    const TypeCodec& record() const;

private:
    mutable const TypeCodec* record_ = nullptr;
};

// Writes the NULL bind frame for a parameter of a described type and returns the type
// code it is sent under; ERR_EXTEND_TYPE_NOT_SUPPORTED, with nothing written, for a
// fixed-length UDT whose extended id has no NULL form.
std::uint16_t write_null_frame(const ParamField& field, SendBuffer& out);

// Binds a NULL for a parameter of a described type; data plays no part in what it writes.
class SQLNULL : public SQLType {
public:
    explicit SQLNULL(ParamField field);

    // The type code under which a NULL is sent for a parameter of this data type and
    // extended id; ERR_EXTEND_TYPE_NOT_SUPPORTED for a fixed-length UDT whose extended id
    // has no NULL form.
    static std::uint16_t null_type_code(std::int32_t data_type, std::int32_t extended_id);
    // The same for the codec's parameter.
    virtual std::uint16_t get_data_type() const;

    void pack() override;
    const char* type_name() const override { return "SQLNULL"; }
    nb::str str() const override;

private:
    ParamField field_;
};

// Declares the class name of a codec subclass.
#define NIVRADB_CODEC_NAME(cls)              \
    const char* type_name() const override { \
        return #cls;                         \
    }

// Helpers for codecs.
// Text encoded with `encoding` (strict); the result must be bytes. A character the encoding
// cannot carry raises the DataError ERR_UNENCODABLE_TEXT.
nb::bytes encode_text(nb::handle text, std::string_view encoding);
// Bytes decoded with `encoding` (strict).
nb::object decode_text(ByteView bytes, const std::string& encoding);
// The data of a bytes object held in packet (empty for None).
ByteView packet_view(const nb::object& packet);

// Readies one codec class with its base and its one optional constructor argument `data`.
template <typename T, typename Base>
nb::class_<T, Base> bind_codec(nb::module_& m, const char* name) {
    return nb::class_<T, Base>(m, name).def(nb::init<nb::object>(),
                                            nb::arg("data").none() = nb::none());
}

// Readying hooks of the codec families built in their own files, called by
// bind_codec_classes at their places in the readying order.
void bind_date_codecs(nb::module_& m);     // SQLDATE (base SQLINT)
void bind_decimal_codecs(nb::module_& m);  // SQLDECIMAL, SQLDTIME, SQLTIMESTAMP_TZ, SQLINTERVAL

}  // namespace nivradb
