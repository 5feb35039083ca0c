// Typing a variable: from a type object (create_var, setinputsizes) or from a first value
// (binding without declared sizes).
#include "impl/instance_checks.hpp"
#include "impl/module_state.hpp"
#include "impl/sqltype/datetime_api.hpp"
#include "impl/sqltype/db_type.hpp"
#include "impl/utils.hpp"
#include "impl/var/conversions.hpp"
#include "impl/var/var.hpp"

namespace nivradb {

namespace {

// The name of a value's type as its user knows it: "module.QualName", or the bare name
// for a built-in type. Another library may reuse a built-in's name (NumPy's boolean type
// is called "bool"), and the bare name would then name the wrong type.
nb::object full_type_name(nb::handle value) {
    nb::handle type(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())));
    nb::object qualname = type.attr("__qualname__");
    nb::object module = nb::getattr(type, "__module__", nb::none());
    if (!PyUnicode_Check(module.ptr()) ||
        PyUnicode_CompareWithASCIIString(module.ptr(), "builtins") == 0)
        return qualname;
    return checked(PyUnicode_FromFormat("%U.%S", module.ptr(), qualname.ptr()));
}

// The database type named for a value of this kind, or nullptr for no match. The order of
// the tests matters where classes overlap: a bool is an integral number, a datetime a
// date, and a file object is tested before a Decimal.
const char* type_name_of_value(nb::handle value, nb::object& lob_type) {
    PyObject* v = value.ptr();
    const ModuleState& st = state();
    if (v == Py_None) return "DB_TYPE_VARCHAR";
    if (PyBool_Check(v)) return "DB_TYPE_BOOLEAN";
    if (PyUnicode_Check(v)) return "DB_TYPE_VARCHAR";
    if (PyBytes_Check(v)) return "DB_TYPE_BYTE";
    if (is_integral(value)) return "DB_TYPE_NUMBER";
    if (PyFloat_Check(v)) return "DB_TYPE_NUMBER";
    if (is_rb_file(value)) return "DB_TYPE_BYTE";
    if (is_instance_of(value, st.py_type_decimal)) return "DB_TYPE_NUMBER";
    if (is_instance_of(value, st.py_type_datetime))
        return value.attr("tzinfo").is_none() ? "DB_TYPE_TIMESTAMP" : "DB_TYPE_TIMESTAMP_TZ";
    if (is_instance_of(value, st.py_type_date)) return "DB_TYPE_DATE";
    if (is_instance_of(value, st.py_type_timedelta)) return "DB_TYPE_INTERVAL_DS";
    if (is_instance_of(value, st.py_type_lob)) {
        lob_type = value.attr("type");
        if (!nb::isinstance<DbType>(lob_type)) {
            PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "DbType",
                         Py_TYPE(lob_type.ptr())->tp_name);
            throw nb::python_error();
        }
        return nullptr;
    }
    if (is_instance_of(value, st.py_type_cursor)) return "DB_TYPE_CURSOR";
    if (is_instance_of(value, st.py_type_interval_ym)) return "DB_TYPE_INTERVAL_YM";
    raise_error("ERR_PYTHON_VALUE_NOT_SUPPORTED", {{"type_name", full_type_name(value)}});
}

}  // namespace

void CyVar::set_type_info_from_type(nb::handle typ) {
    if (nb::isinstance<DbType>(typ)) {
        dbtype = nb::borrow(typ);
        return;
    }
    if (nb::isinstance<ApiType>(typ)) {
        const ApiType& group = nb::cast<const ApiType&>(typ);
        dbtype = checked(PySequence_GetItem(group.dbtypes.ptr(), 0));
        return;
    }
    if (!PyType_Check(typ.ptr())) raise_error("ERR_EXPECTING_TYPE");

    // Python types by identity: a subclass of one of them has no database type.
    const ModuleState& st = state();
    const struct {
        PyObject* type;
        const char* db_type;
    } table[] = {
        {reinterpret_cast<PyObject*>(&PyLong_Type), "DB_TYPE_BINARY_INTEGER"},
        {reinterpret_cast<PyObject*>(&PyFloat_Type), "DB_TYPE_BINARY_FLOAT"},
        {st.py_type_decimal.ptr(), "DB_TYPE_NUMBER"},
        {reinterpret_cast<PyObject*>(&PyUnicode_Type), "DB_TYPE_CHAR"},
        {reinterpret_cast<PyObject*>(&PyBytes_Type), "DB_TYPE_BYTE"},
        {st.py_type_bool.ptr(), "DB_TYPE_BOOLEAN"},
        {st.py_type_date.ptr(), "DB_TYPE_DATE"},
        {st.py_type_datetime.ptr(), "DB_TYPE_TIMESTAMP"},
        {st.py_type_timedelta.ptr(), "DB_TYPE_INTERVAL_DS"},
    };
    for (const auto& row : table) {
        if (row.type == typ.ptr()) {
            dbtype = module_attr(row.db_type);
            return;
        }
    }
    raise_error("ERR_PYTHON_TYPE_NOT_SUPPORTED", {{"typ", nb::borrow(typ)}});
}

void CyVar::set_type_info_from_value(nb::handle value) {
    nb::object lob_type;
    const char* name = type_name_of_value(value, lob_type);
    nb::object found = name ? module_attr(name) : lob_type;
    if (dbtype.is_none()) {
        dbtype = found;
    } else if (!dbtype.is(found)) {
        raise_error("ERR_MIXED_ELEMENT_TYPES", {{"element", nb::borrow(value)}});
    }
}

}  // namespace nivradb
