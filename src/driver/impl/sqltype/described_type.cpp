/*
 * Turns a parameter's description into the type text that error messages show, and raises a failed
 * value's error again with that text and the value's place. described_type_text builds the text
 * from the type code, the length word and, for extended types, the server's name; described_type
 * adds whether the parameter takes text. raise_naming_parameter passes both, with the pending
 * Python error, to the errors module's _name_parameter, which does the raising.
 */
#include "impl/sqltype/described_type.hpp"

#include <string_view>

#include "impl/utils.hpp"

namespace nivradb {

namespace {

struct TypeName {
    std::uint16_t code;
    std::string_view name;
};

constexpr TypeName kTypeNames[] = {
    {SQL_TYPE_CHAR, "CHAR"},
    {SQL_TYPE_SMALLINT, "SMALLINT"},
    {SQL_TYPE_INTEGER, "INTEGER"},
    {SQL_TYPE_FLOAT, "FLOAT"},
    {SQL_TYPE_SMALLFLOAT, "SMALLFLOAT"},
    {SQL_TYPE_DECIMAL, "DECIMAL"},
    {SQL_TYPE_SERIAL, "SERIAL"},
    {SQL_TYPE_DATE, "DATE"},
    {SQL_TYPE_DATETIME, "DATETIME"},
    {SQL_TYPE_BYTE, "BYTE"},
    {SQL_TYPE_TEXT, "TEXT"},
    {SQL_TYPE_VARCHAR, "VARCHAR"},
    {SQL_TYPE_INTERVAL, "INTERVAL"},
    {SQL_TYPE_NCHAR, "NCHAR"},
    {SQL_TYPE_NVARCHAR, "NVARCHAR"},
    {SQL_TYPE_INT8, "INT8"},
    {SQL_TYPE_SERIAL8, "SERIAL8"},
    {SQL_TYPE_LVARCHAR, "LVARCHAR"},
    {SQL_TYPE_BOOLEAN, "BOOLEAN"},
    {SQL_TYPE_BIGINT, "BIGINT"},
    {SQL_TYPE_BIGSERIAL, "BIGSERIAL"},
    {SQL_TYPE_VARCHAR2, "VARCHAR2"},
    {SQL_TYPE_NVARCHAR2, "NVARCHAR2"},
    {SQL_TYPE_TIMESTAMP_TZ, "TIMESTAMP WITH TIME ZONE"},
};

// In the low byte of a DECIMAL's length word, this value means there is no scale to show, so the
// text carries the precision alone.
constexpr std::uint32_t kFloatingScale = 0xFF;

// A name the server sent, shown as every text of a server is: escaped and cut, so that it
// cannot write control sequences to a terminal or a log, nor run to any length. Bytes that
// are not UTF-8 (a server in another locale) are shown as \xNN escapes.
std::string name_text(const std::string& name) {
    const nb::object text = shown_text(nb::bytes(name.data(), name.size()));
    if (!PyUnicode_Check(text.ptr())) {
        PyErr_SetString(PyExc_TypeError, "a shown text must be str");
        throw nb::python_error();
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!utf8) throw nb::python_error();
    // The UTF-8 buffer belongs to the str object, which is released on return, so the bytes are
    // copied out here.
    return std::string(utf8, static_cast<std::size_t>(size));
}

}  // namespace

std::string described_type_text(const ParamField& field) {
    const bool udt = field.data_type == SQL_TYPE_UDTVAR || field.data_type == SQL_TYPE_UDTFIXED;
    // Named extended types must leave here: their codes are not in kTypeNames, so one without a
    // name ends as "type N", unless it is the LVARCHAR below.
    if (udt && !field.extended_name.empty()) return name_text(field.extended_name);
    // The built-in LVARCHAR travels as a variable-length extended type without a name.
    if (field.data_type == SQL_TYPE_UDTVAR && field.extended_id == XID_LVARCHAR) return "LVARCHAR";
    std::string text;
    for (const TypeName& t : kTypeNames)
        if (t.code == field.data_type) text.assign(t.name);
    // Empty text means that no table entry had the code.
    if (text.empty()) {
        text.assign("type ");
        text.append(std::to_string(field.data_type));
        return text;
    }
    switch (field.data_type) {
        case SQL_TYPE_DECIMAL: {
            // The length word holds the precision in its second byte and the scale in its lowest:
            // 0x0802 gives "(8,2)", 0x10FF gives "(16)".
            const std::uint32_t scale = field.length & 0xFF;
            text.push_back('(');
            text.append(std::to_string((field.length >> 8) & 0xFF));
            if (scale != kFloatingScale) {
                text.push_back(',');
                text.append(std::to_string(scale));
            }
            text.push_back(')');
            break;
        }
        case SQL_TYPE_CHAR:
        case SQL_TYPE_NCHAR:
            text.push_back('(');
            text.append(std::to_string(field.length));
            text.push_back(')');
            break;
        default:
            break;
    }
    return text;
}

DescribedType described_type(const ParamField& field) {
    // TEXT is tested by its code, so it counts as taking text whatever kind value_kind gives it.
    const bool text = value_kind(static_cast<std::uint16_t>(field.data_type), field.extended_id) ==
                          ValueKind::character ||
                      field.data_type == SQL_TYPE_TEXT;
    return DescribedType{described_type_text(field), text};
}

void raise_naming_parameter(nb::python_error& error, const ValuePlace& place,
                            const DescribedType& described_type) {
    nb::object errors = module_attr("errors");
    nb::object name = errors.attr("_name_parameter");
    nb::object value = nb::borrow(error.value());
    nb::object row =
        place.row == ValuePlace::kNoRow ? nb::object(nb::none()) : nb::object(nb::int_(place.row));
    nb::object foreign = nb::bool_(place.foreign_errors);
    nb::object value_type = nb::none();
    // A place built without a value type holds a null object, which must not be dereferenced; None
    // is passed instead.
    if (place.value_type.is_valid())
        value_type = nb::str(reinterpret_cast<PyTypeObject*>(place.value_type.ptr())->tp_name);
    nb::object position_value = nb::int_(place.position);
    const std::string& text = described_type.text;
    nb::str described(text.data(), text.size());
    nb::object takes_text = nb::bool_(described_type.takes_text);
    call_foreign(name, {value, position_value, described, row, foreign, value_type, takes_text},
                 ExitWait::none);
    // _name_parameter always raises; should it return, the original error stands.
    error.restore();
    // restore() has made the original error the interpreter's current one again, and the new
    // python_error picks it up from there.
    throw nb::python_error();
}

void raise_naming_parameter(nb::python_error& error, std::size_t position,
                            const ParamField& field) {
    // Only the position is set, so the row goes out as None, foreign errors stay off and no value
    // type is named.
    raise_naming_parameter(error, ValuePlace{position}, described_type(field));
}

}  // namespace nivradb
