#include "impl/connection/check_value.hpp"

#include "impl/connection/connection.hpp"
#include "impl/instance_checks.hpp"
#include "impl/module_state.hpp"
#include "impl/sqltype/datetime_api.hpp"
#include "impl/sqltype/db_type.hpp"
#include "impl/sqltype/sqltype.hpp"
#include "impl/utils.hpp"
#include "impl/var/conversions.hpp"

namespace nivradb {

namespace {

// Result of a check whose value does not fit the type: under a was-set flag the flag is
// cleared and the value comes back; otherwise the error of a value of the wrong kind.
nb::object refuse(nb::handle value, const DbType& type, bool* was_set) {
    if (was_set) {
        *was_set = false;
        return nb::borrow(value);
    }
    raise_error("ERR_UNSUPPORTED_PYTHON_TYPE_FOR_DB_TYPE",
                {{"py_type_name", type_name_of(value)}, {"db_type_name", type.name}});
}

nb::object check_number(nb::handle value, const DbType& type, bool* was_set) {
    if (!is_number(value)) return refuse(value, type, was_set);
    PyObject* v = value.ptr();
    if (!PyLong_Check(v) && is_integral(value)) {
        // A value typed as an integer (a numbers.Integral, or one whose __class__ answers
        // int) is bound by its integer value, never by its text. One that gives none is
        // refused; what its own __index__ raises passes as it is.
        if (!PyIndex_Check(v)) return refuse(value, type, was_set);
        return check_number(index_of(value), type, was_set);
    }
    switch (type.internal_type) {
        case INTERNAL_TYPE_BINARY_FLOAT: {
            // A signaling NaN Decimal has no float: ValueError, the DataError of a number
            // that is none (a quiet NaN becomes a float NaN, refused when it is bound).
            if (PyFloat_CheckExact(v)) return nb::borrow(value);
            try {
                return checked(PyNumber_Float(v));
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_ValueError)) throw;
                raise_error_from(e, "ERR_NUMBER_NOT_FINITE");
            }
        }
        case INTERNAL_TYPE_BINARY_INT: {
            // A float or Decimal is truncated toward zero; the infinities raise
            // OverflowError (a value too large), NaN the DataError of a number that is none.
            if (PyLong_CheckExact(v)) return nb::borrow(value);
            try {
                return checked(PyNumber_Long(v));
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_ValueError)) throw;
                raise_error_from(e, "ERR_NUMBER_NOT_FINITE");
            }
        }
        default:  // INTERNAL_TYPE_NUMBER
            if (PyBool_Check(v)) return checked(PyNumber_Long(v));
            return nb::borrow(value);
    }
}

// Text and byte strings for the string and binary classes; a file opened for binary
// reading only for BYTE and TEXT, whose values travel apart from the bind token. The file
// test raises ValueError for a file opened in another mode.
nb::object check_character(const ValueCheckContext& conn, nb::handle value, const DbType& type,
                           bool* was_set) {
    PyObject* v = value.ptr();
    const bool binary = type.internal_type == INTERNAL_TYPE_BINARY;
    if (PyUnicode_Check(v)) {
        if (!binary) return nb::borrow(value);
        return encode_text(value, conn.client_locale);
    }
    if (PyBytes_Check(v)) {
        if (binary) return nb::borrow(value);
        try {
            return decode_text({reinterpret_cast<const std::byte*>(PyBytes_AS_STRING(v)),
                                static_cast<std::size_t>(PyBytes_GET_SIZE(v))},
                               conn.client_locale);
        } catch (nb::python_error& e) {
            // Bytes for a text type must be text in the connection's locale.
            if (!e.matches(PyExc_UnicodeDecodeError)) throw;
            raise_error_from(e, "ERR_INVALID_VALUE_FOR_DB_TYPE", {{"type_name", type.name}});
        }
    }
    if (is_rb_file(value) && (type.num == DB_TYPE_NUM_BYTE || type.num == DB_TYPE_NUM_TEXT))
        return nb::borrow(value);
    return refuse(value, type, was_set);
}

// 0 or 1 (or a bool) keep their meaning as a truth value; any other value would lose it.
nb::object check_boolean(nb::handle value, const DbType& type, bool* was_set) {
    PyObject* v = value.ptr();
    if (PyBool_Check(v)) return nb::borrow(value);
    if (!is_integral(value)) return refuse(value, type, was_set);
    for (const bool truth : {false, true}) {
        nb::object number = nb::int_(truth ? 1 : 0);
        const int eq = PyObject_RichCompareBool(v, number.ptr(), Py_EQ);
        if (eq < 0) throw nb::python_error();
        if (eq) return nb::bool_(truth);
    }
    return refuse(value, type, was_set);
}

// Dates and datetimes. A DATE keeps no time of day and a TIMESTAMP no time zone: a value
// that carries one is refused rather than sent without it.
nb::object check_datetime(nb::handle value, const DbType& type, bool* was_set) {
    require_datetime_api();
    PyObject* v = value.ptr();
    if (!PyDate_Check(v)) return refuse(value, type, was_set);
    if (!PyDateTime_Check(v)) return nb::borrow(value);
    if (type.internal_type == INTERNAL_TYPE_DATE) {
        const bool midnight =
            PyDateTime_DATE_GET_HOUR(v) == 0 && PyDateTime_DATE_GET_MINUTE(v) == 0 &&
            PyDateTime_DATE_GET_SECOND(v) == 0 && PyDateTime_DATE_GET_MICROSECOND(v) == 0;
        if (!midnight) return refuse(value, type, was_set);
    } else if (type.internal_type == INTERNAL_TYPE_TIMESTAMP) {
        if (PyDateTime_DATE_GET_TZINFO(v) != Py_None) return refuse(value, type, was_set);
    }
    return nb::borrow(value);
}

nb::object check_interval(nb::handle value, const DbType& type, bool* was_set) {
    bool fits = false;
    if (type.num == DB_TYPE_NUM_INTERVAL_DS) {
        fits = is_instance_of(value, state().py_type_timedelta);
    } else if (type.num == DB_TYPE_NUM_INTERVAL_YM) {
        fits = is_instance_of(value, state().py_type_interval_ym);
    }
    return fits ? nb::borrow(value) : refuse(value, type, was_set);
}

nb::object check_lob(const ValueCheckContext& conn, nb::handle value, nb::handle dbtype,
                     bool* was_set) {
    const DbType& type = as_db_type(dbtype);
    if (is_lob_object(value)) {
        // A large object is bound as it is, never copied into another type.
        nb::object handle_type = lob_handle_of(value).attr("dbtype");
        if (handle_type.ptr() == dbtype.ptr()) return nb::borrow(value);
        if (was_set) {
            *was_set = false;
            return nb::borrow(value);
        }
        nb::object actual = handle_type.is_none() ? nb::none() : as_db_type(handle_type).name;
        raise_error("ERR_LOB_OF_WRONG_TYPE",
                    {{"actual_type_name", actual}, {"expected_type_name", type.name}});
    }
    PyObject* v = value.ptr();
    if (PyUnicode_Check(v) || PyBytes_Check(v) || is_rb_file(value)) {
        // A check made without a connection cannot reach a server.
        if (!conn.temp_lobs || !conn.connection.is_valid() || conn.connection.is_none())
            raise_error("ERR_NOT_CONNECTED");
        return conn.temp_lobs->bind_value(conn.connection, dbtype, value);
    }
    return refuse(value, type, was_set);
}

}  // namespace

nb::object check_value(const ValueCheckContext& conn, nb::handle dbtype, nb::handle value,
                       bool* was_set) {
    if (value.is_none()) return nb::none();
    const DbType& type = as_db_type(dbtype);
    if (check_keeps_value(type, value.ptr())) return nb::borrow(value);
    switch (type.internal_type) {
        case INTERNAL_TYPE_BINARY_INT:
        case INTERNAL_TYPE_NUMBER:
        case INTERNAL_TYPE_BINARY_FLOAT:
            return check_number(value, type, was_set);
        case INTERNAL_TYPE_STRING:
        case INTERNAL_TYPE_BINARY:
            return check_character(conn, value, type, was_set);
        case INTERNAL_TYPE_BOOLEAN:
            return check_boolean(value, type, was_set);
        case INTERNAL_TYPE_DATE:
        case INTERNAL_TYPE_TIMESTAMP:
        case INTERNAL_TYPE_TIMESTAMP_TZ:
            return check_datetime(value, type, was_set);
        case INTERNAL_TYPE_INTERVAL:
            return check_interval(value, type, was_set);
        case INTERNAL_TYPE_LOB:
            return check_lob(conn, value, dbtype, was_set);
        default:  // cursors and any type without values of its own
            if (was_set) {
                *was_set = false;
                return nb::borrow(value);
            }
            raise_error("ERR_UNSUPPORTED_TYPE_SET", {{"db_type_name", type.name}});
    }
}

nb::object CyConnection::check_value(nb::handle dbtype, nb::handle value, bool* was_set) {
    ValueCheckContext ctx;
    if (!client_locale.is_none()) ctx.client_locale = nb::cast<std::string>(client_locale);
    // The connection's Python object: temporary large objects are made through it. A
    // variable holds that object while it calls here, so it is found.
    const nb::object self = nb::find(this);
    ctx.connection = self;
    ctx.temp_lobs = temp_lob_binder;
    return nivradb::check_value(ctx, dbtype, value, was_set);
}

}  // namespace nivradb
