// The tokens' bridge to the value codecs: writing a bound value in its bind form and
// building the PUT form of row values.
#pragma once

#include <string>

#include "impl/sqli/sqli.hpp"
#include "impl/sqltype/described_type.hpp"
#include "impl/sqltype/sqltype.hpp"
#include "impl/sqltype/type_codec.hpp"

namespace nivradb {

// Writes one element of SQ_BIND.values (a value codec) into the buffer. Anything that is
// not a value codec raises TypeError "Cannot convert X to nivradb.driver.SQLType".
void pack_bind_value(nb::handle value, SendBuffer& buf);

// Makes the PUT forms of the values of one parameter. The type is chosen by the
// parameter's description: variable-length UDTs travel as LVARCHAR, the boolean UDT as
// BOOLEAN, every other type by sqli_datatye_mapping (the NotSupportedError
// ERR_DATATYPE_NOT_SUPPORTED when it has none, or when its codec has no PUT form). Where the table files the driver's own
// class, the type's codec record writes the image without a codec object; a class filed
// in its place makes its images itself. The choice is made at the first value, so a batch
// does not repeat it for every row.
class PutEncoder {
public:
    // TypeError "Cannot convert X to nivradb.driver.InputField" for anything else.
    // `position` is the parameter's place counted from 1, which an error about a value
    // that cannot be sent names (0: not named).
    explicit PutEncoder(nb::handle input_field, std::size_t position = 0);
    nb::bytes encode(nb::handle value);
    // The same bytes appended to a row image; `row` is the value's row in its batch,
    // which an error about it names (ValuePlace::kNoRow: none). Any refusal of the value
    // is a DB-API error naming the parameter.
    void append(nb::handle value, std::string& image, std::int64_t row = ValuePlace::kNoRow);

private:
    void resolve();

    void append_value(nb::handle value, std::string& image);

    ParamField field_;
    std::size_t position_ = 0;
    bool resolved_ = false;
    const TypeCodec* codec_ = nullptr;  // the record that writes the images, or
    nb::object codec_class_;            // the class whose objects make them
};

}  // namespace nivradb
