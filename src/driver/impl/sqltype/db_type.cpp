/*
 * Keeps the driver's database type objects and finds them again by number, by server name or by
 * server type code. Constructing a DbType is what registers it: init_db_type checks the arguments
 * and then enters the object in the three registries of the module state, which the _from_ lookups
 * read. Type groups hold tuples of these objects and compare equal to their members. Module
 * start-up has to run bind_type_classes before setup_db_types, because the latter fetches both
 * classes from the module, creates the empty registries and then fills them from the constant
 * tables.
 */
#include "impl/sqltype/db_type.hpp"

#include <array>
#include <string>

#include "impl/bindings.hpp"
#include "impl/module_state.hpp"
#include "impl/sqltype/datetime_api.hpp"  // the datetime field macros
#include "impl/utils.hpp"

namespace nivradb {

namespace {

// Must cover the highest number in DbTypeNum: 2035 lands in slot 35. A type numbered 2037 or above
// needs a larger count here, or its construction fails and module setup with it.
constexpr std::size_t kDbTypeSlots = 37;  // numbers 2000 to 2036
constexpr long kFirstDbTypeNum = 2000;

[[noreturn]] void raise_overflow(const char* text) {
    PyErr_SetString(PyExc_OverflowError, text);
    throw nb::python_error();
}

// Converts a Python integer to an unsigned field of `bits` width with the interpreter's
// OverflowError texts ("can't convert negative value to uint16_t", ...).
std::uint64_t to_unsigned(nb::handle value, int bits) {
    // PyNumber_Index takes integers and objects with __index__, and raises TypeError for a float
    // instead of truncating it.
    nb::object index = nb::steal(PyNumber_Index(value.ptr()));
    if (!index.is_valid()) throw nb::python_error();
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    // An out-of-range integer also gives -1, but with `overflow` set and no exception pending, so
    // only a pending exception means that the conversion itself failed.
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    const std::string type = "uint" + std::to_string(bits) + "_t";
    if (overflow < 0 || (overflow == 0 && v < 0))
        raise_overflow(("can't convert negative value to " + type).c_str());
    // Shifting a 64-bit one by 64 places is undefined, so that width has its own case. For 16 bits
    // the limit is 65536 - 1 = 65535.
    const std::uint64_t limit = bits == 64 ? ~0ULL : (1ULL << bits) - 1;
    if (overflow > 0 || static_cast<std::uint64_t>(v) > limit)
        raise_overflow(("value too large to convert to " + type).c_str());
    return static_cast<std::uint64_t>(v);
}

// Text or None, else TypeError "Expected unicode, got <type>".
nb::object text_or_none(nb::handle value) {
    if (value.is_none() || PyUnicode_Check(value.ptr())) return nb::borrow(value);
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "unicode",
                 Py_TYPE(value.ptr())->tp_name);
    throw nb::python_error();
}

// A string returned from __reduce__ tells pickle to store a global name, so loading gives back the
// one registered object and not a copy. This needs the name to be a module attribute, which
// setup_db_types arranges. An object bound to two constants comes back through its own name:
// DB_TYPE_BINARY_DOUBLE pickles as DB_TYPE_BINARY_FLOAT.
nb::object reduce_to_name(const nb::object& name) {
    return name;
}

void init_db_type(DbType* self, nb::handle num, nb::handle name, nb::handle nivra_name,
                  nb::handle nivra_type_num, nb::handle internal_type, nb::handle extended_id) {
    // The registry key is converted first, so a negative key fails before anything else.
    nb::object scaled = checked(PyNumber_Multiply(nivra_type_num.ptr(), nb::int_(256).ptr()));
    // The sum is made with Python integers, so an oversized value reaches to_unsigned whole
    // instead of wrapping into another type's key. Code 40 with extended id 3 gives 40 * 256 + 3 =
    // 10243. Extended ids below 256 keep the keys of different codes apart; id 256 of code 40
    // would equal id 0 of code 41.
    nb::object key_obj = checked(PyNumber_Add(scaled.ptr(), extended_id.ptr()));
    const auto key = static_cast<std::uint32_t>(to_unsigned(key_obj, 32));

    // The arguments are collected in a local object first, so a failed conversion or a refused
    // number leaves `self` unconstructed and the registries unchanged.
    DbType fields;
    fields.num = static_cast<std::uint16_t>(to_unsigned(num, 16));
    fields.name = text_or_none(name);
    fields.nivra_name = text_or_none(nivra_name);
    fields.nivra_type_num = static_cast<std::uint16_t>(to_unsigned(nivra_type_num, 16));
    fields.internal_type = static_cast<std::uint8_t>(to_unsigned(internal_type, 8));
    fields.extended_id = static_cast<std::uint16_t>(to_unsigned(extended_id, 16));

    // Numbers below 2000 (other than 0) or above 2036 have no slot; refusing them keeps a
    // stray number from overwriting the slot of a built-in type.
    const long slot = fields.num == 0 ? 0 : static_cast<long>(fields.num) - kFirstDbTypeNum;
    // Number 2036 gives slot 36 and passes, 2037 gives 37 and 1999 gives -1, and both are refused.
    // Numbers 0 and 2000 share slot 0.
    if (slot < 0 || slot >= static_cast<long>(kDbTypeSlots)) {
        PyErr_SetString(PyExc_IndexError, "list assignment index out of range");
        throw nb::python_error();
    }

    DbType* obj = new (self) DbType(std::move(fields));
    // The registries need the Python object that wraps this very instance, since group membership
    // and pickling rest on identity. They hold references to it, which keep the type alive.
    nb::object handle = nb::find(obj);
    ModuleState& st = state();
    nb::list by_num = nb::borrow<nb::list>(st.db_type_by_num);
    by_num[static_cast<std::size_t>(slot)] = handle;
    // A server name or key that is already registered is taken over by the newer object; the older
    // one stays reachable through its other entries.
    st.db_type_by_nivra_name[obj->nivra_name] = handle;
    st.db_type_by_nivra_type_num[nb::int_(key)] = handle;
}

// The name is checked before the object is constructed, so a TypeError leaves nothing half built.
// The remaining positional arguments become the members, in the order given.
void init_api_type(ApiType* self, nb::handle name, nb::args members) {
    nb::object group_name = text_or_none(name);
    ApiType* obj = new (self) ApiType();
    obj->name = std::move(group_name);
    obj->dbtypes = nb::tuple(members);
}

// For anything but a DbType the answer is NotImplemented, which lets Python try the other operand
// and then fall back to identity. DbType defines no equality of its own, so membership is decided
// by identity, and DB_TYPE_CHAR == STRING works through the reflected call.
nb::object api_type_eq(const ApiType& self, nb::handle other) {
    if (!nb::isinstance<DbType>(other)) return nb::borrow(Py_NotImplemented);
    const int found = PySequence_Contains(self.dbtypes.ptr(), other.ptr());
    if (found < 0) throw nb::python_error();
    return nb::bool_(found == 1);
}

// NotImplemented is passed on as it is, because it is no truth value that could be negated.
nb::object api_type_ne(const ApiType& self, nb::handle other) {
    nb::object eq = api_type_eq(self, other);
    if (eq.ptr() == Py_NotImplemented) return eq;
    return nb::bool_(!nb::cast<bool>(eq));
}

// `fmt` with the name in place of its %S.
nb::object format_repr(const char* fmt, const nb::object& name) {
    return checked(PyUnicode_FromFormat(fmt, name.ptr()));
}

}  // namespace

DbType& as_db_type(nb::handle obj) {
    return cast_or_type_error<DbType>(obj, "DbType");
}

// Types are compared by pointer, so subclasses do not match: True is not kept for a number
// although bool derives from int. The same strictness makes datetime, a subclass of date, need its
// own branch below.
bool check_keeps_value(const DbType& type, PyObject* value) {
    if (value == Py_None) return true;
    PyTypeObject* const kind = Py_TYPE(value);
    const ModuleState& st = state();
    const auto is = [kind](const nb::object& cls) {
        return reinterpret_cast<PyObject*>(kind) == cls.ptr();
    };
    switch (type.internal_type) {
        case INTERNAL_TYPE_NUMBER:
            return kind == &PyLong_Type || kind == &PyFloat_Type || is(st.py_type_decimal);
        case INTERNAL_TYPE_BINARY_INT:
            return kind == &PyLong_Type;
        case INTERNAL_TYPE_BINARY_FLOAT:
            return kind == &PyFloat_Type;
        case INTERNAL_TYPE_STRING:
            return kind == &PyUnicode_Type;
        case INTERNAL_TYPE_BINARY:
            return kind == &PyBytes_Type;
        case INTERNAL_TYPE_BOOLEAN:
            return kind == &PyBool_Type;
        case INTERNAL_TYPE_DATE:
        case INTERNAL_TYPE_TIMESTAMP:
        case INTERNAL_TYPE_TIMESTAMP_TZ:
            if (is(st.py_type_date)) return true;
            // The field macros below read the object's memory without checking its type, so this
            // test has to come first.
            if (!is(st.py_type_datetime)) return false;
            // A DATE keeps no time of day and a TIMESTAMP no time zone.
            if (type.internal_type == INTERNAL_TYPE_DATE)
                return PyDateTime_DATE_GET_HOUR(value) == 0 &&
                       PyDateTime_DATE_GET_MINUTE(value) == 0 &&
                       PyDateTime_DATE_GET_SECOND(value) == 0 &&
                       PyDateTime_DATE_GET_MICROSECOND(value) == 0;
            if (type.internal_type == INTERNAL_TYPE_TIMESTAMP)
                return PyDateTime_DATE_GET_TZINFO(value) == Py_None;
            return true;
        // Intervals, LOBs and cursors end here: false sends the value to the full check and does
        // not refuse it.
        default:
            return false;
    }
}

nb::object DbType::_from_num(std::uint32_t num) {
    // The subtraction is unsigned, so a number from 1 to 1999 wraps to a huge index and fails the
    // bound check below.
    const std::uint32_t index = num == 0 ? 0 : num - static_cast<std::uint32_t>(kFirstDbTypeNum);
    if (index < kDbTypeSlots) {
        nb::object found = nb::borrow<nb::list>(state().db_type_by_num)[index];
        // Slots without a type hold None. The built-in table has no 2008, for example, so slot 8
        // fails this test and ends in the error.
        if (nb::isinstance<DbType>(found)) return found;
    }
    raise_error("ERR_NIVRAXE_TYPE_NOT_SUPPORTED", {{"num", nb::int_(index)}});
}

nb::object DbType::_from_nivra_name(nb::handle name) {
    // The lookup returns a borrowed reference, or null both for a missing name and for an error
    // such as an unhashable key; the pending exception tells them apart. Names must match exactly,
    // letter case included.
    PyObject* found = PyDict_GetItemWithError(state().db_type_by_nivra_name.ptr(), name.ptr());
    if (found) return nb::borrow(found);
    if (PyErr_Occurred()) throw nb::python_error();
    raise_err("ERR_NIVRAXE_TYPE_NAME_NOT_SUPPORTED", {{"name", nb::borrow(name)}});
}

nb::object DbType::_from_nivra_num_and_extended(std::uint16_t num, std::uint16_t extended_id) {
    // Must stay the same formula as in init_db_type. Two 16-bit inputs give at most 65535 * 256 +
    // 65535 = 16842495, which fits. An unknown extended id does not fall back to the plain code.
    const std::uint32_t key = static_cast<std::uint32_t>(num) * 256U + extended_id;
    PyObject* found =
        PyDict_GetItemWithError(state().db_type_by_nivra_type_num.ptr(), nb::int_(key).ptr());
    if (found) return nb::borrow(found);
    if (PyErr_Occurred()) throw nb::python_error();
    raise_error("ERR_NIVRAXE_TYPE_NOT_SUPPORTED", {{"num", nb::int_(num)}});
}

void bind_type_classes(nb::module_& m) {
    // The name is exposed read-only, which the hash computed from it relies on.
    nb::class_<ApiType>(m, "ApiType")
        .def("__init__", &init_api_type, nb::arg("name").none(), nb::arg("args"))
        .def_prop_ro("name", [](const ApiType& t) { return t.name; })
        .def("__eq__", &api_type_eq, nb::is_operator())
        .def("__ne__", &api_type_ne, nb::is_operator())
        .def("__hash__", [](const ApiType& t) { return nb::hash(t.name); })
        .def("__reduce__", [](const ApiType& t) { return reduce_to_name(t.name); })
        .def("__repr__", [](const ApiType& t) { return format_repr("<ApiType %S>", t.name); });

    nb::class_<DbType>(m, "DbType")
        .def("__init__", &init_db_type, nb::arg("num"), nb::arg("name").none(),
             nb::arg("nivra_name").none(), nb::arg("nivra_type_num"), nb::arg("internal_type"),
             nb::arg("extended_id") = 0)
        .def_prop_ro("num", [](const DbType& t) { return t.num; })
        .def_prop_ro("name", [](const DbType& t) { return t.name; })
        .def("__reduce__", [](const DbType& t) { return reduce_to_name(t.name); })
        .def("__repr__", [](const DbType& t) { return format_repr("<DbType %S>", t.name); });
}

namespace {

// One constructor call of DbType. `constant` serves both as the module attribute and as the
// object's name, which pickling by name depends on.
struct DbTypeRow {
    const char* constant;
    std::uint16_t num;
    const char* nivra_name;
    std::uint16_t nivra_type_num;
    std::uint8_t internal_type;
    std::uint16_t extended_id;
    const char* alias;  // a second constant bound to the same object, or nullptr
};

// Server type numbers of the two types that no server type code stands for.
constexpr std::uint16_t kRowidTypeNum = 2006;
constexpr std::uint16_t kTimestampLtzTypeNum = 1001;

// Row order matters where code and extended id coincide: both INTERVAL rows use SQL_TYPE_INTERVAL
// with id 0, so a lookup by code finds the later one, DB_TYPE_INTERVAL_YM, while the other is
// found by number or name. The array size has to equal the number of rows, since a surplus row
// would have a null constant.
constexpr std::array<DbTypeRow, 26> kDbTypes{{
    {"DB_TYPE_BINARY_FLOAT", DB_TYPE_NUM_BINARY_FLOAT, "FLOAT", SQL_TYPE_FLOAT,
     INTERNAL_TYPE_BINARY_FLOAT, 0, "DB_TYPE_BINARY_DOUBLE"},
    {"DB_TYPE_BINARY_INTEGER", DB_TYPE_NUM_BINARY_INTEGER, "INTEGER", SQL_TYPE_INTEGER,
     INTERNAL_TYPE_BINARY_INT, 0, nullptr},
    {"DB_TYPE_BLOB", DB_TYPE_NUM_BLOB, "BLOB", SQL_TYPE_UDTFIXED, INTERNAL_TYPE_LOB, XID_BLOB,
     nullptr},
    {"DB_TYPE_BOOLEAN", DB_TYPE_NUM_BOOLEAN, "BOOLEAN", SQL_TYPE_UDTFIXED, INTERNAL_TYPE_BOOLEAN,
     XID_BOOLEAN, nullptr},
    {"DB_TYPE_CHAR", DB_TYPE_NUM_CHAR, "CHAR", SQL_TYPE_CHAR, INTERNAL_TYPE_STRING, 0, nullptr},
    {"DB_TYPE_CLOB", DB_TYPE_NUM_CLOB, "CLOB", SQL_TYPE_UDTFIXED, INTERNAL_TYPE_LOB, XID_CLOB,
     nullptr},
    {"DB_TYPE_CURSOR", DB_TYPE_NUM_CURSOR, "CURSOR", SQL_TYPE_BIGINT, INTERNAL_TYPE_CURSOR,
     XID_CURSOR, nullptr},
    {"DB_TYPE_DATE", DB_TYPE_NUM_DATE, "DATE", SQL_TYPE_DATE, INTERNAL_TYPE_DATE, 0, nullptr},
    {"DB_TYPE_INTERVAL_DS", DB_TYPE_NUM_INTERVAL_DS, "INTERVAL DAY TO SECOND", SQL_TYPE_INTERVAL,
     INTERNAL_TYPE_INTERVAL, 0, nullptr},
    {"DB_TYPE_INTERVAL_YM", DB_TYPE_NUM_INTERVAL_YM, "INTERVAL YEAR TO MONTH", SQL_TYPE_INTERVAL,
     INTERNAL_TYPE_INTERVAL, 0, nullptr},
    {"DB_TYPE_LONG", DB_TYPE_NUM_LONG, "LONG", SQL_TYPE_UDTFIXED, INTERNAL_TYPE_STRING, XID_LONG,
     "DB_TYPE_LONG_NVARCHAR"},
    {"DB_TYPE_NCHAR", DB_TYPE_NUM_NCHAR, "NCHAR", SQL_TYPE_NCHAR, INTERNAL_TYPE_STRING, 0, nullptr},
    {"DB_TYPE_NCLOB", DB_TYPE_NUM_NCLOB, "NCLOB", SQL_TYPE_UDTFIXED, INTERNAL_TYPE_LOB, XID_NCLOB,
     nullptr},
    {"DB_TYPE_NUMBER", DB_TYPE_NUM_NUMBER, "DECIMAL", SQL_TYPE_DECIMAL, INTERNAL_TYPE_NUMBER, 0,
     nullptr},
    {"DB_TYPE_NVARCHAR", DB_TYPE_NUM_NVARCHAR, "NVARCHAR", SQL_TYPE_NVARCHAR, INTERNAL_TYPE_STRING,
     0, nullptr},
    {"DB_TYPE_RAW", DB_TYPE_NUM_RAW, "RAW", SQL_TYPE_UDTVAR, INTERNAL_TYPE_BINARY, XID_RAW,
     nullptr},
    {"DB_TYPE_ROWID", DB_TYPE_NUM_ROWID, "ROWID", kRowidTypeNum, INTERNAL_TYPE_BINARY_INT, 0,
     nullptr},
    {"DB_TYPE_TIMESTAMP", DB_TYPE_NUM_TIMESTAMP, "TIMESTAMP", SQL_TYPE_DATETIME,
     INTERNAL_TYPE_TIMESTAMP, 0, nullptr},
    {"DB_TYPE_TIMESTAMP_TZ", DB_TYPE_NUM_TIMESTAMP_TZ, "TIMESTAMP WITH TIME ZONE",
     SQL_TYPE_TIMESTAMP_TZ, INTERNAL_TYPE_TIMESTAMP_TZ, 0, nullptr},
    {"DB_TYPE_TIMESTAMP_LTZ", DB_TYPE_NUM_TIMESTAMP_LTZ, "TIMESTAMP WITH LOCAL TIME ZONE",
     kTimestampLtzTypeNum, INTERNAL_TYPE_TIMESTAMP_TZ, 0, nullptr},
    {"DB_TYPE_VARCHAR", DB_TYPE_NUM_VARCHAR, "VARCHAR", SQL_TYPE_VARCHAR, INTERNAL_TYPE_STRING, 0,
     nullptr},
    {"DB_TYPE_BYTE", DB_TYPE_NUM_BYTE, "BYTE", SQL_TYPE_BYTE, INTERNAL_TYPE_BINARY, 0, nullptr},
    {"DB_TYPE_TEXT", DB_TYPE_NUM_TEXT, "TEXT", SQL_TYPE_TEXT, INTERNAL_TYPE_STRING, 0, nullptr},
    {"DB_TYPE_LVARCHAR", DB_TYPE_NUM_LVARCHAR, "LVARCHAR", SQL_TYPE_UDTVAR, INTERNAL_TYPE_STRING,
     XID_LVARCHAR, nullptr},
    {"DB_TYPE_JSON", DB_TYPE_NUM_JSON, "JSON", SQL_TYPE_UDTVAR, INTERNAL_TYPE_STRING, XID_JSON,
     nullptr},
    {"DB_TYPE_CLOB2", DB_TYPE_NUM_CLOB2, "CLOB2", SQL_TYPE_UDTVAR, INTERNAL_TYPE_STRING, XID_CLOB2,
     nullptr},
}};

struct GroupRow {
    const char* name;
    std::array<const char*, 8> members;  // constant names; unused places are nullptr
};

// NUMBER names one object twice, through its alias, which does not affect membership. STRING fills
// all eight places, so another member needs a larger array in GroupRow. A type in no group, such
// as DB_TYPE_CURSOR, equals none of them.
constexpr std::array<GroupRow, 5> kGroups{{
    {"BINARY", {"DB_TYPE_BYTE", "DB_TYPE_BLOB", "DB_TYPE_RAW"}},
    {"DATETIME",
     {"DB_TYPE_TIMESTAMP", "DB_TYPE_DATE", "DB_TYPE_TIMESTAMP_LTZ", "DB_TYPE_TIMESTAMP_TZ"}},
    {"NUMBER",
     {"DB_TYPE_NUMBER", "DB_TYPE_BINARY_DOUBLE", "DB_TYPE_BINARY_FLOAT", "DB_TYPE_BINARY_INTEGER"}},
    {"ROWID", {"DB_TYPE_ROWID"}},
    {"STRING",
     {"DB_TYPE_VARCHAR", "DB_TYPE_NVARCHAR", "DB_TYPE_CHAR", "DB_TYPE_NCHAR", "DB_TYPE_LONG",
      "DB_TYPE_LVARCHAR", "DB_TYPE_CLOB", "DB_TYPE_NCLOB"}},
}};

}  // namespace

void setup_db_types(nb::module_& m) {
    ModuleState& st = state();
    nb::list by_num;
    // Assigning to a list index does not grow the list, so the slots must exist before the first
    // type is constructed.
    for (std::size_t i = 0; i < kDbTypeSlots; ++i) by_num.append(nb::none());
    st.db_type_by_num = by_num;
    st.db_type_by_nivra_name = nb::dict();
    st.db_type_by_nivra_type_num = nb::dict();

    nb::object db_type_class = m.attr("DbType");
    for (const DbTypeRow& row : kDbTypes) {
        // Calling the Python class runs init_db_type, which does the registering; only the module
        // attributes are left to set here.
        nb::object obj = db_type_class(row.num, row.constant, row.nivra_name, row.nivra_type_num,
                                       nb::arg("internal_type") = row.internal_type,
                                       nb::arg("extended_id") = row.extended_id);
        m.attr(row.constant) = obj;
        if (row.alias) m.attr(row.alias) = obj;
    }

    // Further server names for lookup only: the objects keep their own nivra_name, so a lookup of
    // BIGINT gives the type whose server name is INTEGER.
    nb::dict aliases;
    aliases["DOUBLE PRECISION"] = m.attr("DB_TYPE_BINARY_FLOAT");
    aliases["SMALLINT"] = m.attr("DB_TYPE_BINARY_INTEGER");
    aliases["BIGINT"] = m.attr("DB_TYPE_BINARY_INTEGER");
    aliases["REAL"] = m.attr("DB_TYPE_BINARY_FLOAT");
    if (PyDict_Update(st.db_type_by_nivra_name.ptr(), aliases.ptr()) != 0) throw nb::python_error();

    nb::object api_type_class = m.attr("ApiType");
    // Runs after the types exist, because members are resolved as module attributes, aliases
    // included.
    for (const GroupRow& group : kGroups) {
        nb::list args;
        args.append(nb::str(group.name));
        for (const char* member : group.members)
            if (member) args.append(m.attr(member));
        m.attr(group.name) = api_type_class(*nb::tuple(args));
    }
}

}  // namespace nivradb
