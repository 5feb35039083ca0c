#include "impl/sqli/value_codec.hpp"

#include "impl/sqli/describe.hpp"
#include "impl/sqltype/datetime.hpp"
#include "impl/sqltype/described_type.hpp"
#include "impl/sqltype/type_codes.hpp"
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

PutEncoder::PutEncoder(nb::handle input_field, std::size_t position)
    : field_(param_field_of(input_field)), position_(position) {}

void PutEncoder::resolve() {
    // A described length that contradicts its own qualifier is refused before any image of
    // the parameter is made, naming it: the server would read another size than is sent.
    if (field_.data_type == SQL_TYPE_DATETIME || field_.data_type == SQL_TYPE_TIMESTAMP_TZ)
        check_put_digits(field_, position_);
    resolved_ = true;
    if (field_.data_type == SQL_TYPE_UDTVAR) {
        codec_ = type_codec_of_class("SQLLVARCHAR");
        return;
    }
    if (field_.data_type == SQL_TYPE_UDTFIXED && field_.extended_id == XID_BOOLEAN) {
        codec_ = type_codec_of_class("SQLBOOL");
        return;
    }
    nb::object table = module_attr("sqli_datatye_mapping");
    nb::int_ key(field_.data_type);
    PyObject* cls = PyDict_GetItemWithError(table.ptr(), key.ptr());  // borrowed
    if (!cls) {
        resolved_ = false;
        if (PyErr_Occurred()) throw nb::python_error();
        // A type code the driver has no codec for: the value cannot be written, which the
        // caller's error names with the parameter.
        raise_error("ERR_DATATYPE_NOT_SUPPORTED", {{"data_type", key}});
    }
    // The driver's own class by identity: a class filed in its place (a subclass among
    // them) keeps its codec objects.
    const TypeCodec* codec = type_codec(static_cast<std::uint16_t>(field_.data_type));
    if (codec && codec->put && module_attr(codec->class_name).ptr() == cls)
        codec_ = codec;
    else
        codec_class_ = nb::borrow(cls);
}

nb::bytes PutEncoder::encode(nb::handle value) {
    std::string image;
    append(value, image);
    return nb::bytes(image.data(), image.size());
}

void PutEncoder::append(nb::handle value, std::string& image, std::int64_t row) {
    if (position_ == 0) {
        append_value(value, image);
        return;
    }
    const ValuePlace place{position_, row, true, held_type(value)};
    naming_parameter(place, field_, [&] { append_value(value, image); });
}

void PutEncoder::append_value(nb::handle value, std::string& image) {
    if (!resolved_) resolve();
    if (codec_) {
        try {
            codec_->put(value, field_, image);
        } catch (nb::python_error& e) {
            // An integer that the column's form cannot carry: what the server says of it
            // on the other paths, that it is out of the column's range.
            if (!e.matches(PyExc_OverflowError) ||
                value_kind(static_cast<std::uint16_t>(field_.data_type), field_.extended_id) !=
                    ValueKind::integer)
                throw;
            raise_error_from(e, "ERR_VALUE_OUT_OF_RANGE",
                             {{"type_name", nb::str(described_type_text(field_).c_str())}});
        }
        return;
    }
    nb::object codec = call_foreign(codec_class_, {value}, ExitWait::none);
    nb::bytes form;
    try {
        form = nb::cast<SQLType&>(codec).get_put_bytes(field_);
    } catch (nb::python_error& e) {
        // A type whose codec has no PUT form (a fixed UDT the driver does not know) cannot
        // be written, as a type code without a codec cannot.
        if (!e.matches(PyExc_NotImplementedError)) throw;
        raise_error_from(e, "ERR_DATATYPE_NOT_SUPPORTED",
                         {{"data_type", nb::int_(field_.data_type)}});
    }
    image.append(form.c_str(), form.size());
}

}  // namespace nivradb
