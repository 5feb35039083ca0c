// Readies the codec classes in their fixed order and builds sqli_datatye_mapping, the
// table from server type code to codec class.
#include <array>

#include "impl/bindings.hpp"
#include "impl/sqltype/byte.hpp"
#include "impl/sqltype/character.hpp"
#include "impl/sqltype/float.hpp"
#include "impl/sqltype/integer.hpp"
#include "impl/sqltype/udt.hpp"

namespace nivradb {

void bind_codec_base(nb::module_& m);  // SQLType (sqltype.cpp)
void bind_null_codec(nb::module_& m, InputFieldReader read_input_field);  // SQLNULL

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
    bind_null_codec(m, read_input_field);
}

namespace {

struct CodecEntry {
    std::uint16_t code;
    const char* class_name;
};

// The table's entries in the order they are filed. SQLRAW has no entry: row decoding
// reaches it by the extended id of a UDT column.
constexpr std::array<CodecEntry, 31> kCodecTable{{
    {SQL_TYPE_CHAR, "SQLCHAR"},
    {SQL_TYPE_NCHAR, "SQLNCHAR"},
    {SQL_TYPE_VARCHAR, "SQLVARCHAR"},
    {SQL_TYPE_NVARCHAR, "SQLNVARCHAR"},
    {SQL_TYPE_VARCHAR2, "SQLVARCHAR2"},
    {SQL_TYPE_NVARCHAR2, "SQLNVARCHAR2"},
    {SQL_TYPE_INTEGER, "SQLINT"},
    {SQL_TYPE_SERIAL, "SQLSERIAL"},
    {SQL_TYPE_SMALLINT, "SQLSMALLINT"},
    {SQL_TYPE_INT8, "SQLINT8"},
    {SQL_TYPE_BIGINT, "SQLBIGINT"},
    {SQL_TYPE_SERIAL8, "SQLSERIAL8"},
    {SQL_TYPE_BIGSERIAL, "SQLBIGSERIAL"},
    {SQL_TYPE_DATE, "SQLDATE"},
    {SQL_TYPE_FLOAT, "SQLFLOAT"},
    {SQL_TYPE_SMALLFLOAT, "SQLSMALLFLOAT"},
    {SQL_TYPE_DECIMAL, "SQLDECIMAL"},
    {SQL_TYPE_DATETIME, "SQLDTIME"},
    {SQL_TYPE_TIMESTAMP_TZ, "SQLTIMESTAMP_TZ"},
    {SQL_TYPE_INTERVAL, "SQLINTERVAL"},
    {SQL_TYPE_UDTFIXED, "SQLUDTFIXED"},
    {SQL_TYPE_BOOLEAN, "SQLBOOL"},
    {SQL_TYPE_SENDRECV, "SQLSENDRECV"},
    {SQL_TYPE_LVARCHAR, "SQLLVARCHAR"},
    {SQL_TYPE_UDTVAR, "SQLUDTVAR"},
    {SQL_TYPE_CURSOR, "SQLCURSOR"},
    {SQL_TYPE_BYTE, "SQLBYTE"},
    {SQL_TYPE_TEXT, "SQLTEXT"},
    {SQL_TYPE_JSON, "SQLJSON"},
    {SQL_TYPE_CLOB2, "SQLCLOB2"},
    {SQL_TYPE_NULL, "SQLNULL"},
}};

}  // namespace

void setup_codec_table(nb::module_& m) {
    nb::dict table;
    for (const CodecEntry& entry : kCodecTable)
        table[nb::int_(entry.code)] = m.attr(entry.class_name);
    m.attr("sqli_datatye_mapping") = table;
}

}  // namespace nivradb
