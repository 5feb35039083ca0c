// One codec record per server type, all filed in one table: the type's code and the Python
// class that shows it, its value decoder over either source (a row image or the receive
// buffer), its bind frame and its PUT image. Row decoding, binds (with or without codec
// objects), the codec classes and PUT batches all reach a type's bytes through its record,
// so no two implementations of a type exist.
//
// The decoders are a pair of function pointers made from one template, so a value read
// from a row image and one read from the receive buffer run the same code.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "impl/common.hpp"
#include "impl/sqltype/sqltype.hpp"
#include "impl/sqltype/value_source.hpp"

namespace nivradb {

// What value decoding reads of a column description.
struct ColumnDesc {
    std::uint16_t col_type = 0;
    std::uint32_t extended_id = 0;
    std::uint32_t length = 0;  // encoded length: size, precision and scale, or qualifier
    // A DECIMAL column fetched as a binary float: gives at once what the number-to-float
    // fetch converter makes of the value (an int when it has no fraction digits, else a
    // float), without building a Decimal. The caller then applies no converter to it. It is
    // set by the driver's own fetch only and never changes a value the caller sees.
    bool decimal_as_binary_float = false;
};

struct TypeCodec {
    // Reads one value; `encoding` decodes the character types and is ignored by the rest.
    using RowDecode = nb::object (*)(RowReader& in, const ColumnDesc& col,
                                     const std::string& encoding);
    using BufferDecode = nb::object (*)(BufferSource& in, const ColumnDesc& col,
                                        const std::string& encoding);
    // Appends the value's bytes inside a PUT row image for a parameter described by `field`.
    using PutAppend = void (*)(nb::handle value, const ParamField& field, std::string& out);
    // Makes the codec object of the record's class holding `value`, with the settings only
    // a frame carries (a UDT name, a size): what the protocol trace shows of a bound value.
    using MakeShell = nb::object (*)(nb::object value, const BindFrame& frame);

    std::uint16_t code = 0;            // the type code the class is filed under
    const char* class_name = nullptr;  // the codec class of the type
    bool filed = false;  // filed in sqli_datatye_mapping (SQLRAW is reached by its UDT id)
    // For the types that UDT columns carry: the UDT code (40 or 41) and the extended type
    // ids that select this record; 0 where unused.
    std::uint16_t udt_code = 0;
    std::array<std::uint16_t, 4> udt_ids{};
    RowDecode decode_row = nullptr;        // nullptr: values of the type are not decoded
    BufferDecode decode_buffer = nullptr;  // nullptr likewise
    PutAppend put = nullptr;               // nullptr: the type has no PUT image of its own
    BindWrite bind = nullptr;              // nullptr: values of the type are not bound
    MakeShell make_shell = nullptr;        // nullptr: no codec object is made from a value
    std::uint16_t bind_precision = 0;      // precision word a bind frame announces by default
    const char* udt_name = nullptr;        // UDT name a bind frame sends by default
};

// A bind frame with the record's own head words and UDT name.
BindFrame bind_frame_of(const TypeCodec& codec);

// Every record, in the order the classes are filed.
std::span<const TypeCodec> type_codecs();

// The record filed under `code` (a class's data type), or nullptr.
const TypeCodec* type_codec(std::uint16_t code);

// The decoder of a described column's values: by its type code, for the UDT codes by the
// extended type id. Columns no record decodes get a decoder that raises
// ERR_DATATYPE_NOT_SUPPORTED (ERR_EXTEND_TYPE_NOT_SUPPORTED for an unknown UDT).
TypeCodec::RowDecode row_decoder_for(const ColumnDesc& col);

// The record of the codec class named `class_name`, or nullptr.
const TypeCodec* type_codec_of_class(std::string_view class_name);

// Reads one value of the record's type from the receive buffer, for a column of encoded
// length `length`; NotImplementedError for a type without a decoder.
nb::object decode_from_buffer(const TypeCodec& codec, RecvBuffer& buf, std::int32_t length,
                              const std::string& encoding);

// The PUT image of the type `code` of one value; NotImplementedError for a type without
// one.
nb::bytes put_image(std::uint16_t code, nb::handle value, const ParamField& field);

}  // namespace nivradb
