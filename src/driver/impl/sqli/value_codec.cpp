#include "impl/sqli/value_codec.hpp"

#include "impl/sqli/describe.hpp"
#include "impl/sqltype/character.hpp"
#include "impl/sqltype/datetime.hpp"
#include "impl/sqltype/decimal.hpp"
#include "impl/sqltype/float.hpp"
#include "impl/sqltype/integer.hpp"
#include "impl/sqltype/udt.hpp"
#include "impl/utils.hpp"

namespace nivradb {

void pack_bind_value(nb::handle value, SendBuffer& buf) {
    SQLType* codec = nullptr;
    if (!nb::try_cast<SQLType*>(value, codec) || !codec)
        raise_cannot_convert(value, "nivradb.driver.SQLType");
    codec->write_buf = &buf;
    codec->pack();
}

namespace {

// The description of an InputField, read by the describe family's reader.
ParamField param_field_of(nb::handle input_field) {
    std::optional<ParamField> field = read_input_field(input_field);
    if (!field) raise_cannot_convert(input_field, "nivradb.driver.InputField");
    return std::move(*field);
}

}  // namespace

PutEncoder::PutEncoder(nb::handle input_field) : field_(param_field_of(input_field)) {}

void PutEncoder::resolve() {
    nb::object table = module_attr("sqli_datatye_mapping");
    nb::int_ key(field_.data_type);
    PyObject* cls = PyDict_GetItemWithError(table.ptr(), key.ptr());  // borrowed
    if (!cls) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key.ptr());
        throw nb::python_error();
    }
    codec_class_ = nb::borrow(cls);
    // The driver's own classes by identity: a class put in the table in their place (a
    // subclass among them) keeps its codec objects.
    const auto is = [cls](nb::handle type) { return type.is_valid() && type.ptr() == cls; };
    form_ = Form::codec;
    if (is(nb::type<SQLINT>()) || is(nb::type<SQLSERIAL>()))
        form_ = Form::integer;
    else if (is(nb::type<SQLSMALLINT>()))
        form_ = Form::smallint;
    else if (is(nb::type<SQLBIGINT>()) || is(nb::type<SQLBIGSERIAL>()))
        form_ = Form::bigint;
    else if (is(nb::type<SQLDATE>()))
        form_ = Form::date;
    else if (is(nb::type<SQLFLOAT>()))
        form_ = Form::double_float;
    else if (is(nb::type<SQLCHAR>()) || is(nb::type<SQLNCHAR>()))
        form_ = Form::character;
    else if (is(nb::type<SQLVARCHAR>()) || is(nb::type<SQLNVARCHAR>()) ||
             is(nb::type<SQLVARCHAR2>()) || is(nb::type<SQLNVARCHAR2>()))
        form_ = Form::varchar;
    else if (is(nb::type<SQLDECIMAL>()))
        form_ = Form::decimal;
}

nb::bytes PutEncoder::encode(nb::handle value) {
    if (field_.data_type == SQL_TYPE_UDTVAR) {
        SQLLVARCHAR codec(nb::borrow(value));
        return codec.get_put_bytes(field_);
    }
    if (field_.data_type == SQL_TYPE_UDTFIXED && field_.extended_id == XID_BOOLEAN) {
        SQLBOOL codec(nb::borrow(value));
        return codec.get_put_bytes(field_);
    }
    if (!codec_class_.is_valid()) resolve();
    nb::object codec = codec_class_(value);
    return nb::cast<SQLType&>(codec).get_put_bytes(field_);
}

void PutEncoder::append(nb::handle value, std::string& image) {
    const bool udt = field_.data_type == SQL_TYPE_UDTVAR ||
                     (field_.data_type == SQL_TYPE_UDTFIXED && field_.extended_id == XID_BOOLEAN);
    if (!udt && form_ == Form::unknown) resolve();
    switch (udt ? Form::codec : form_) {
        case Form::smallint:
            append_put_smallint(value, image);
            return;
        case Form::integer:
            append_put_int(value, image);
            return;
        case Form::bigint:
            append_put_bigint(value, image);
            return;
        case Form::date:
            append_put_date(value, image);
            return;
        case Form::double_float:
            append_put_double(value, image);
            return;
        case Form::character:
            append_put_char(value, field_, image);
            return;
        case Form::varchar:
            append_put_varchar(value, image);
            return;
        case Form::decimal:
            append_put_decimal(value, field_, image);
            return;
        default: {
            const nb::bytes form = encode(value);
            image.append(form.c_str(), form.size());
            return;
        }
    }
}

}  // namespace nivradb
