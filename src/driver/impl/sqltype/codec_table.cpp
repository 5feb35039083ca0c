// Readies the codec classes in their fixed order and builds sqli_datatye_mapping, the
// table from server type code to codec class, from the codec records.
#include <array>

#include "impl/bindings.hpp"
#include "impl/sqltype/byte.hpp"
#include "impl/sqltype/character.hpp"
#include "impl/sqltype/float.hpp"
#include "impl/sqltype/integer.hpp"
#include "impl/sqltype/type_codec.hpp"
#include "impl/sqltype/udt.hpp"

namespace nivradb {

void bind_codec_base(nb::module_& m);  // SQLType (sqltype.cpp)
void bind_null_codec(nb::module_& m, InputFieldReader read_input_field);  // SQLNULL

// Each bind_codec call names a class and its base, and the base is always bound on an earlier
// line: nanobind has to know a base type before a class that derives from it. SQLCURSOR, for
// example, can stand anywhere after SQLBIGINT. Keep this order when adding a codec.
void bind_codec_classes(nb::module_& m, InputFieldReader read_input_field) {
    bind_codec_base(m);
    bind_codec<SQLCHAR, SQLType>(m, "SQLCHAR");
    bind_codec<SQLNCHAR, SQLCHAR>(m, "SQLNCHAR");
    bind_codec<SQLVARCHAR, SQLCHAR>(m, "SQLVARCHAR");
    bind_codec<SQLNVARCHAR, SQLVARCHAR>(m, "SQLNVARCHAR");
    bind_codec<SQLVARCHAR2, SQLVARCHAR>(m, "SQLVARCHAR2");
    bind_codec<SQLNVARCHAR2, SQLVARCHAR2>(m, "SQLNVARCHAR2");
    bind_codec<SQLINT, SQLType>(m, "SQLINT");
    bind_codec<SQLSERIAL, SQLINT>(m, "SQLSERIAL");
    bind_codec<SQLSMALLINT, SQLINT>(m, "SQLSMALLINT");
    bind_codec<SQLINT8, SQLINT>(m, "SQLINT8");
    bind_codec<SQLBIGINT, SQLINT>(m, "SQLBIGINT");
    bind_codec<SQLSERIAL8, SQLINT8>(m, "SQLSERIAL8");
    bind_codec<SQLBIGSERIAL, SQLBIGINT>(m, "SQLBIGSERIAL");
    bind_date_codecs(m);
    bind_codec<SQLFLOAT, SQLType>(m, "SQLFLOAT");
    bind_codec<SQLSMALLFLOAT, SQLFLOAT>(m, "SQLSMALLFLOAT");
    bind_decimal_codecs(m);
    bind_codec<SQLUDTFIXED, SQLType>(m, "SQLUDTFIXED");
    bind_codec<SQLBOOL, SQLUDTFIXED>(m, "SQLBOOL");
    bind_codec<SQLSENDRECV, SQLUDTFIXED>(m, "SQLSENDRECV");
    bind_codec<SQLLVARCHAR, SQLType>(m, "SQLLVARCHAR");
    bind_codec<SQLUDTVAR, SQLType>(m, "SQLUDTVAR");
    bind_codec<SQLCURSOR, SQLBIGINT>(m, "SQLCURSOR");
    bind_codec<SQLBYTE, SQLType>(m, "SQLBYTE");
    bind_codec<SQLTEXT, SQLBYTE>(m, "SQLTEXT");
    bind_codec<SQLJSON, SQLLVARCHAR>(m, "SQLJSON");
    bind_codec<SQLCLOB2, SQLLVARCHAR>(m, "SQLCLOB2");
    bind_codec<SQLRAW, SQLLVARCHAR>(m, "SQLRAW");
    // Of the calls here, this alone needs read_input_field, which is passed through unchanged.
    bind_null_codec(m, read_input_field);
}

// Run this after bind_codec_classes: the classes are looked up on the module by name, and a record
// whose class is not bound yet ends in an AttributeError.
void setup_codec_table(nb::module_& m) {
    nb::dict table;
    // Records not marked as filed get no entry. If two filed records shared a code, the later one
    // would replace the earlier.
    for (const TypeCodec& codec : type_codecs())
        if (codec.filed) table[nb::int_(codec.code)] = m.attr(codec.class_name);
    // Published only once complete, so a failed lookup above leaves the attribute unset.
    m.attr("sqli_datatye_mapping") = table;
}

}  // namespace nivradb
