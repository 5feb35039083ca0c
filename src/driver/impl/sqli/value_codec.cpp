#include "impl/sqli/value_codec.hpp"

#include "impl/sqltype/character.hpp"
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
    std::optional<ParamField> field = param_field_from(input_field);
    if (!field) raise_cannot_convert(input_field, "nivradb.driver.InputField");
    return std::move(*field);
}

}  // namespace

PutEncoder::PutEncoder(nb::handle input_field) : field_(param_field_of(input_field)) {}

nb::bytes PutEncoder::encode(nb::handle value) {
    if (field_.data_type == SQL_TYPE_UDTVAR) {
        SQLLVARCHAR codec(nb::borrow(value));
        return codec.get_put_bytes(field_);
    }
    if (field_.data_type == SQL_TYPE_UDTFIXED && field_.extended_id == XID_BOOLEAN) {
        SQLBOOL codec(nb::borrow(value));
        return codec.get_put_bytes(field_);
    }
    if (!codec_class_.is_valid()) {
        nb::object table = module_attr("sqli_datatye_mapping");
        nb::int_ key(field_.data_type);
        PyObject* cls = PyDict_GetItemWithError(table.ptr(), key.ptr());  // borrowed
        if (!cls) {
            if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key.ptr());
            throw nb::python_error();
        }
        codec_class_ = nb::borrow(cls);
    }
    nb::object codec = codec_class_(value);
    return nb::cast<SQLType&>(codec).get_put_bytes(field_);
}

}  // namespace nivradb
