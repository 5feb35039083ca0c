/*
 * Holds two sets of helpers. For fetching, setup_converter_dict turns the static table into a dict
 * of Python callables kept in the module state, and conversion_helper later picks from it the
 * conv_func that makes a column's values fit a variable of another type; the dict must be filled
 * before the first lookup. For binding, the stream and LOB tests classify a parameter value,
 * read_stream_bytes and lob_handle_of extract what is sent for it, and a stream that cannot serve
 * ends in one descriptive error.
 */
#include "impl/var/conversions.hpp"

#include <initializer_list>
#include <string_view>

#include "impl/bindings.hpp"
#include "impl/instance_checks.hpp"
#include "impl/module_state.hpp"
#include "impl/process_watch.hpp"
#include "impl/sqltype/datetime_api.hpp"
#include "impl/sqltype/db_type.hpp"
#include "impl/utils.hpp"

namespace nivradb {

namespace {

// Goes through Decimal so that text with a fraction is accepted: "12.7" becomes Decimal("12.7")
// and then 12, cut toward zero, where int("12.7") would raise ValueError.
nb::object to_binary_int(nb::handle value) {
    nb::object number = call_foreign(state().py_type_decimal, {value}, ExitWait::none);
    return checked(PyNumber_Long(number.ptr()));
}

nb::object to_number(nb::handle value) {
    // A float is converted through its shortest text: 0.1 gives Decimal("0.1"), while Decimal(0.1)
    // would carry the long binary expansion. Text is passed on unchanged.
    nb::object text =
        PyUnicode_Check(value.ptr()) ? nb::borrow(value) : checked(PyObject_Str(value.ptr()));
    return call_foreign(state().py_type_decimal, {text}, ExitWait::none);
}

// The value's text form as bytes, as the text converter gives it as str.
nb::object to_bytes_text(nb::handle value) {
    nb::object text = checked(PyObject_Str(value.ptr()));
    return checked(PyUnicode_AsUTF8String(text.ptr()));
}

// Whether a Decimal has the exponent 0. The text of a plain Decimal shows it without a
// method call: only an optional sign and digits, no point, no exponent, no NaN or Infinity.
bool has_zero_exponent(nb::handle value) {
    // Exact type only: a subclass may override __str__, so its text proves nothing and it takes
    // the as_tuple() path below.
    if (Py_TYPE(value.ptr()) == reinterpret_cast<PyTypeObject*>(state().py_type_decimal.ptr())) {
        nb::object text = checked(PyObject_Str(value.ptr()));
        Py_ssize_t size = 0;
        const char* p = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
        if (!p) throw nb::python_error();
        const std::string_view t(p, static_cast<std::size_t>(size));
        const std::size_t start = !t.empty() && t[0] == '-' ? 1 : 0;
        // The size test rejects a text without digits. "-120" passes; "12.0", "1E+2" and "NaN"
        // each contain a character that is not a digit and fail.
        return t.size() > start && t.find_first_not_of("0123456789", start) == t.npos;
    }
    // NaN and Infinity have a letter as their exponent here, which the integer check turns into
    // false.
    nb::object exponent = call_foreign_method(value, "as_tuple", ExitWait::none).attr("exponent");
    int overflow = 0;
    return PyLong_Check(exponent.ptr()) &&
           PyLong_AsLongAndOverflow(exponent.ptr(), &overflow) == 0 && !overflow;
}

// The result is not always a float: Decimal("42") becomes the int 42, which keeps every digit of a
// large whole number, while Decimal("42.0") and Decimal("1E+2") have other exponents and become
// 42.0 and 100.0.
nb::object number_to_float(nb::handle value) {
    return has_zero_exponent(value) ? checked(PyNumber_Long(value.ptr()))
                                    : checked(PyNumber_Float(value.ptr()));
}

// The replace() of a plain datetime, made through the datetime C API: the same fields with
// the microsecond or the zone changed. Other objects get their own replace().
bool is_plain_datetime(nb::handle value) {
    require_datetime_api();
    return PyDateTime_CheckExact(value.ptr());
}

// `value` must be a datetime, since the field macros read its memory without a check. The fold is
// copied too; without it, the second pass through a repeated hour at the end of summer time would
// turn into the first.
nb::object datetime_with(nb::handle value, int microsecond, nb::handle tzinfo) {
    PyObject* v = value.ptr();
    return checked(PyDateTimeAPI->DateTime_FromDateAndTimeAndFold(
        PyDateTime_GET_YEAR(v), PyDateTime_GET_MONTH(v), PyDateTime_GET_DAY(v),
        PyDateTime_DATE_GET_HOUR(v), PyDateTime_DATE_GET_MINUTE(v), PyDateTime_DATE_GET_SECOND(v),
        microsecond, tzinfo.ptr(), PyDateTime_DATE_GET_FOLD(v), PyDateTimeAPI->DateTimeType));
}

// Only the microseconds are dropped: 10:20:30.456 becomes 10:20:30, with the time of day and any
// zone kept, so the result is still a datetime.
nb::object tstamp_to_date(nb::handle value) {
    if (is_plain_datetime(value))
        return datetime_with(value, 0, PyDateTime_DATE_GET_TZINFO(value.ptr()));
    return call_with_keyword(value.attr("replace"), "microsecond", nb::int_(0));
}

// Labels the value as UTC without shifting it: 12:00 becomes 12:00 UTC.
nb::object add_tzinfo(nb::handle value) {
    if (is_plain_datetime(value))
        return datetime_with(value, PyDateTime_DATE_GET_MICROSECOND(value.ptr()),
                             PyDateTime_TimeZone_UTC);
    return call_with_keyword(value.attr("replace"), "tzinfo", PyDateTime_TimeZone_UTC);
}

// The clock reading stays as it is: 12:00+02:00 becomes a naive 12:00, not 10:00.
nb::object remove_tzinfo(nb::handle value) {
    if (is_plain_datetime(value))
        return datetime_with(value, PyDateTime_DATE_GET_MICROSECOND(value.ptr()), Py_None);
    return call_with_keyword(value.attr("replace"), "tzinfo", nb::none());
}

// The content must be taken before close(), and it is returned as read() gave it, so one converter
// serves both the string and the binary target.
nb::object read_lob(nb::handle value) {
    nb::object data = call_foreign_method(value, "read", ExitWait::none);
    call_foreign_method(value, "close", ExitWait::none);
    return data;
}

using Converter = nb::object (*)(nb::handle);

// Each entry of the table gets a callable object of its own.
nb::object wrap(Converter f, const char* name) {
    // The lambda keeps only the function pointer, so the callable depends on nothing that could go
    // away before it.
    return nb::cpp_function([f](nb::handle fetch_value) { return f(fetch_value); }, nb::name(name),
                            nb::arg("fetch_value"));
}

enum Conv {
    TO_TEXT,
    TO_BYTES,
    TO_FLOAT,
    TO_INT,
    NONE,
    NUMBER,
    BINARY_INT,
    NUMBER_TO_FLOAT,
    TSTAMP_TO_DATE,
    ADD_TZINFO,
    REMOVE_TZINFO,
    READ_LOB
};

struct Entry {
    InternalType source, requested;
    Conv conv;
};

// Keyed by column type first, then variable type. No row pairs a type with itself, and a pair
// without a row, such as STRING to DATE, counts as inconsistent. A pair listed twice would
// silently keep its last row, because the dict overwrites.
constexpr Entry kConverters[] = {
    {INTERNAL_TYPE_BINARY_FLOAT, INTERNAL_TYPE_BINARY_INT, BINARY_INT},
    {INTERNAL_TYPE_BINARY_FLOAT, INTERNAL_TYPE_NUMBER, NUMBER},
    {INTERNAL_TYPE_BINARY_FLOAT, INTERNAL_TYPE_STRING, TO_TEXT},
    {INTERNAL_TYPE_BINARY_FLOAT, INTERNAL_TYPE_BINARY, TO_BYTES},
    {INTERNAL_TYPE_BINARY_INT, INTERNAL_TYPE_BINARY_FLOAT, TO_FLOAT},
    {INTERNAL_TYPE_BINARY_INT, INTERNAL_TYPE_NUMBER, NUMBER},
    {INTERNAL_TYPE_BINARY_INT, INTERNAL_TYPE_STRING, TO_TEXT},
    {INTERNAL_TYPE_BINARY_INT, INTERNAL_TYPE_BINARY, TO_BYTES},
    {INTERNAL_TYPE_NUMBER, INTERNAL_TYPE_BINARY_INT, TO_INT},
    {INTERNAL_TYPE_NUMBER, INTERNAL_TYPE_BINARY_FLOAT, NUMBER_TO_FLOAT},
    {INTERNAL_TYPE_NUMBER, INTERNAL_TYPE_STRING, TO_TEXT},
    {INTERNAL_TYPE_NUMBER, INTERNAL_TYPE_BINARY, TO_BYTES},
    {INTERNAL_TYPE_STRING, INTERNAL_TYPE_BINARY_FLOAT, TO_FLOAT},
    {INTERNAL_TYPE_STRING, INTERNAL_TYPE_BINARY_INT, BINARY_INT},
    {INTERNAL_TYPE_STRING, INTERNAL_TYPE_NUMBER, NUMBER},
    {INTERNAL_TYPE_DATE, INTERNAL_TYPE_STRING, TO_TEXT},
    {INTERNAL_TYPE_DATE, INTERNAL_TYPE_BINARY, TO_BYTES},
    {INTERNAL_TYPE_DATE, INTERNAL_TYPE_TIMESTAMP, NONE},
    {INTERNAL_TYPE_DATE, INTERNAL_TYPE_TIMESTAMP_TZ, NONE},
    {INTERNAL_TYPE_TIMESTAMP, INTERNAL_TYPE_STRING, TO_TEXT},
    {INTERNAL_TYPE_TIMESTAMP, INTERNAL_TYPE_BINARY, TO_BYTES},
    {INTERNAL_TYPE_TIMESTAMP, INTERNAL_TYPE_DATE, TSTAMP_TO_DATE},
    {INTERNAL_TYPE_TIMESTAMP, INTERNAL_TYPE_TIMESTAMP_TZ, ADD_TZINFO},
    {INTERNAL_TYPE_TIMESTAMP_TZ, INTERNAL_TYPE_STRING, TO_TEXT},
    {INTERNAL_TYPE_TIMESTAMP_TZ, INTERNAL_TYPE_BINARY, TO_BYTES},
    {INTERNAL_TYPE_TIMESTAMP_TZ, INTERNAL_TYPE_DATE, TSTAMP_TO_DATE},
    {INTERNAL_TYPE_TIMESTAMP_TZ, INTERNAL_TYPE_TIMESTAMP, REMOVE_TZINFO},
    {INTERNAL_TYPE_INTERVAL, INTERNAL_TYPE_STRING, TO_TEXT},
    {INTERNAL_TYPE_INTERVAL, INTERNAL_TYPE_BINARY, TO_BYTES},
    {INTERNAL_TYPE_LOB, INTERNAL_TYPE_STRING, READ_LOB},
    {INTERNAL_TYPE_LOB, INTERNAL_TYPE_BINARY, READ_LOB},
};

// The str, float and int types serve directly as converters, since calling a type converts its
// argument.
nb::object make_converter(Conv conv) {
    switch (conv) {
        case TO_TEXT:
            return nb::borrow(reinterpret_cast<PyObject*>(&PyUnicode_Type));
        case TO_FLOAT:
            return nb::borrow(reinterpret_cast<PyObject*>(&PyFloat_Type));
        case TO_INT:
            return nb::borrow(reinterpret_cast<PyObject*>(&PyLong_Type));
        // None is a real table value meaning "allowed, nothing to convert"; process_column_data
        // then skips the call.
        case NONE:
            return nb::none();
        case TO_BYTES:
            return wrap(to_bytes_text, "_to_bytes");
        case NUMBER:
            return wrap(to_number, "_to_number");
        case BINARY_INT:
            return wrap(to_binary_int, "_to_binary_int");
        case NUMBER_TO_FLOAT:
            return wrap(number_to_float, "_number_to_float");
        case TSTAMP_TO_DATE:
            return wrap(tstamp_to_date, "_tstamp_to_date");
        case ADD_TZINFO:
            return wrap(add_tzinfo, "_add_tzinfo");
        case REMOVE_TZINFO:
            return wrap(remove_tzinfo, "_remove_tzinfo");
        case READ_LOB:
            return wrap(read_lob, "_read_lob");
    }
    return nb::none();
}

}  // namespace

void setup_converter_dict(nb::module_&) {
    nb::dict table;
    for (const Entry& e : kConverters)
        table[nb::make_tuple(static_cast<int>(e.source), static_cast<int>(e.requested))] =
            make_converter(e.conv);
    state().converter_dict = table;
}

// The parameters name the variable first, but the key is built column first. `conv_func` is
// assigned only on success, so a refused pair leaves the caller's previous converter in place.
void conversion_helper(nb::handle var_dbtype, nb::object& conv_func, nb::handle col_dbtype) {
    const DbType& var = as_db_type(var_dbtype);
    const DbType& col = as_db_type(col_dbtype);
    nb::object key =
        nb::make_tuple(static_cast<int>(col.internal_type), static_cast<int>(var.internal_type));
    // Returns a borrowed reference, and null only when the key is absent or the lookup failed; an
    // entry holding None is therefore still found, as for DATE to TIMESTAMP.
    PyObject* found = PyDict_GetItemWithError(state().converter_dict.ptr(), key.ptr());
    if (!found) {
        PyErr_Clear();
        raise_error("ERR_INCONSISTENT_DATATYPES",
                    {{"input_type", col.name}, {"output_type", var.name}});
    }
    conv_func = nb::borrow(found);
}

namespace {

// For a text mode this is a substring test, so "r" is found in "rb+". A mode that is no container,
// such as an integer, raises TypeError instead of counting as a miss.
bool mode_has(const nb::object& mode, const char* letter) {
    const int found = PySequence_Contains(mode.ptr(), nb::str(letter).ptr());
    if (found < 0) throw nb::python_error();
    return found == 1;
}

bool is_text_stream(nb::handle value) {
    return is_instance_of(value, module_attr("io").attr("TextIOBase"));
}

constexpr const char* kTextStreamNeed =
    "it reads text; open the file for binary reading ('rb'), or bind its contents as str or "
    "bytes";
constexpr const char* kModelessStreamNeed =
    "bind the bytes it holds (getvalue()), or a file opened for binary reading ('rb')";

// A stream that cannot be bound: the DB-API error says what to pass instead. A file is named
// by its name, any other stream by its type.
[[noreturn]] void refuse_stream(nb::handle value, const nb::object& mode) {
    nb::object name = nb::getattr(value, "name", nb::none());
    nb::object shown;
    if (name.is_none()) {
        nb::handle type(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())));
        shown = format_text("a stream of type {}", type.attr("__name__"));
    } else {
        shown = format_text("the file {!r}", name);
    }
    // A stream counts as text by its class or by a mode lacking "b", such as "r". A binary file
    // opened as "wb" is not text and has a mode, so it gets the default advice.
    const bool text = is_text_stream(value) || (!mode.is_none() && !mode_has(mode, "b"));
    const char* need = "open the file for binary reading ('rb')";
    if (text) {
        need = kTextStreamNeed;
    } else if (mode.is_none()) {
        need = kModelessStreamNeed;
    }
    raise_error("ERR_UNUSABLE_FILE_VALUE", {{"file", shown}, {"need", nb::str(need)}});
}

}  // namespace

// Returns false only for a value that is not a FileType instance; one that is either qualifies or
// raises. A missing mode is refused too, so a caller that accepts such streams must ask
// is_modeless_binary_stream first.
bool is_rb_file(nb::handle value) {
    nb::object file_type = module_attr("FileType");
    if (!is_instance_of(value, file_type)) return false;
    nb::object mode = nb::getattr(value, "mode", nb::none());
    // Both letters are required: "rb" and "rb+" pass, "r" lacks the binary part and "wb" lacks the
    // reading part.
    if (!mode.is_none() && mode_has(mode, "r") && mode_has(mode, "b")) return true;
    refuse_stream(value, mode);
}

bool is_modeless_binary_stream(nb::handle value) {
    // A type test first: it is made for every parameter value.
    if (!PyType_IsSubtype(Py_TYPE(value.ptr()),
                          reinterpret_cast<PyTypeObject*>(state().py_type_io_base.ptr())))
        return false;
    // An io.BytesIO qualifies. An io.StringIO has no mode either, but is excluded as text, with
    // false and no error.
    return !nb::hasattr(value, "mode") && !is_text_stream(value);
}

// Reads from the stream's current position to its end and leaves it open there, so a second call
// on the same io.BytesIO yields empty bytes.
nb::object read_stream_bytes(nb::handle stream) {
    // A stream's read may be Python code, or let go of the interpreter lock.
    static const InternedName kRead("read");
    nb::object data = call_foreign_method(stream, kRead.ptr(), ExitWait::none);
    // A raw stream in non-blocking mode may return None when no data is ready; that raises here
    // and is not taken for empty content.
    if (!PyBytes_Check(data.ptr())) raise_expected_type(data, "bytes");
    return data;
}

bool is_lob_object(nb::handle value) {
    const ModuleState& st = state();
    return is_instance_of(value, st.py_type_lob) || is_instance_of(value, st.py_type_asynclob);
}

// `_cyobj` is an ordinary Python attribute that could hold anything, so its type is checked before
// a caller treats it as the C++ handle. An object without the attribute raises AttributeError.
nb::object lob_handle_of(nb::handle lob) {
    nb::object handle = lob.attr("_cyobj");
    if (!is_instance_of(handle, module_attr("CyLob"))) raise_expected_type(handle, "CyLob");
    return handle;
}

}  // namespace nivradb
