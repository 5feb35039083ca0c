// The tokens' bridge to the value codecs: writing a bound value in its bind form and
// building the PUT form of row values.
#pragma once

#include <string>

#include "impl/sqli/sqli.hpp"
#include "impl/sqltype/sqltype.hpp"

namespace nivradb {

// Writes one element of SQ_BIND.values (a value codec) into the buffer. Anything that is
// not a value codec raises TypeError "Cannot convert X to nivradb.driver.SQLType".
void pack_bind_value(nb::handle value, SendBuffer& buf);

// Makes the PUT forms of the values of one parameter. The codec is chosen by the
// parameter's type: variable-length UDTs travel as LVARCHAR, the boolean UDT as BOOLEAN,
// every other type by sqli_datatye_mapping (KeyError when it has none). The description and
// the codec class are worked out once, so a batch does not repeat them for every row.
class PutEncoder {
public:
    // TypeError "Cannot convert X to nivradb.driver.InputField" for anything else.
    explicit PutEncoder(nb::handle input_field);
    nb::bytes encode(nb::handle value);
    // The same bytes appended to a row image. Where the table maps the type to one of the
    // driver's own codec classes for integers, floats, dates, text and decimals, the image
    // is written without a codec object.
    void append(nb::handle value, std::string& image);

private:
    // How the values of the parameter are encoded.
    enum class Form : std::uint8_t {
        unknown,  // the codec class is not looked up yet
        codec,    // through a codec object of the mapped class
        smallint,
        integer,
        bigint,
        date,
        double_float,
        character,
        varchar,
        decimal,
    };
    // Looks the codec class up in the table and works out the form.
    void resolve();

    ParamField field_;
    nb::object codec_class_;  // looked up at the first value of a mapped type
    Form form_ = Form::unknown;
};

}  // namespace nivradb
