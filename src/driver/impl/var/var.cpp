/*
 * Stores the values of one variable in a Python list and guards each way into it. A checked store
 * runs the inconverter, then the owner's value check, and ends in set_scalar_value, while values
 * that the check would leave alone go straight to the list. finalize_init builds the list, so
 * num_elements must be set before it, and stores or reads made earlier raise TypeError. stored_end
 * runs alongside the list and bounds what clear_stored_values has to visit. The rest creates
 * variables, exposes them to Python and pickles them.
 */
#include "impl/var/var.hpp"

#include <algorithm>
#include <utility>

#include "impl/bindings.hpp"
#include "impl/module/attributes.hpp"
#include "impl/module/pickling.hpp"
#include "impl/module_state.hpp"
#include "impl/sqli/instance.hpp"
#include "impl/sqli/sqli.hpp"
#include "impl/sqltype/datetime_api.hpp"
#include "impl/sqltype/db_type.hpp"
#include "impl/utils.hpp"
#include "impl/var/value_check.hpp"

namespace nivradb {

namespace {

[[noreturn]] void raise_python(PyObject* type, const char* text) {
    PyErr_SetString(type, text);
    throw nb::python_error();
}

// The value array as a list; a variable that has none behaves as indexing None does.
PyObject* value_list(const nb::object& values) {
    // `values` is None until finalize_init or grow_to makes the list, so this test guards the
    // unchecked list macros used by the callers.
    if (!PyList_Check(values.ptr()))
        raise_python(PyExc_TypeError, "'NoneType' object is not subscriptable");
    return values.ptr();
}

nb::object list_of_none(std::uint32_t n) {
    nb::object list = checked(PyList_New(static_cast<Py_ssize_t>(n)));
    // PyList_New leaves its slots null and PyList_SET_ITEM takes over a reference, hence a new
    // reference to None for each slot.
    for (std::uint32_t i = 0; i < n; ++i)
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), Py_NewRef(Py_None));
    return list;
}

// A position given from Python: an unsigned 32-bit number below num_elements.
std::uint32_t element_position(const CyVar& var, nb::handle pos) {
    const std::uint32_t p = to_uint32(pos);
    // Checked against num_elements, not the list's length; set_scalar_value and get_scalar_value
    // test the list itself, since a restored pickle sets the two separately.
    if (p >= var.num_elements) raise_python(PyExc_IndexError, "position out of range");
    return p;
}

// The value array of a pickled variable: any element of a restored list may hold a value.
PickleField restored_values_field() {
    PickleField field = pickle_member("_values", &CyVar::values);
    // The setter derives stored_end from the list's length: a restored list of 5 gives 5, even if
    // only one element holds a value. Were it left at 0, clear_stored_values would skip the
    // restored values.
    field.set = [](nb::handle self, nb::handle value) {
        CyVar& var = nb::cast<CyVar&>(self);
        var.values = nb::borrow(value);
        var.stored_end = PyList_Check(value.ptr())
                             ? static_cast<std::uint32_t>(PyList_GET_SIZE(value.ptr()))
                             : 0;
    };
    return field;
}

// The owner of a pickled variable: its value check is looked up again on restore.
PickleField restored_owner_field(ValueCheckResolver value_check_of) {
    PickleField field;
    field.name = "_conn_impl";
    field.get = [](nb::handle self) -> nb::object { return nb::cast<CyVar&>(self).conn_impl(); };
    field.set = [value_check_of](nb::handle self, nb::handle value) {
        nb::cast<CyVar&>(self).set_owner(value, value_check_of(value));
    };
    field.is_object = true;
    return field;
}

}  // namespace

void CyVar::finalize_init() {
    if (num_elements == 0) num_elements = 1;
    values = list_of_none(num_elements);
    // The new list holds nothing but None, so a mark left from the old list would only make the
    // next clear visit empty elements.
    stored_end = 0;
}

void CyVar::on_reset_bind(std::uint32_t num_rows) {
    if (num_elements >= num_rows) return;
    // Set first because finalize_init sizes the list by it: going from 4 elements to 10 rows makes
    // a fresh list of 10.
    num_elements = num_rows;
    finalize_init();
}

void CyVar::grow_to(std::uint32_t n) {
    if (num_elements >= n) return;
    if (PyList_Check(values.ptr())) {
        // Starts at the list's own length and appends to the same list object, so stored_end stays
        // right: the added elements are None.
        for (Py_ssize_t i = PyList_GET_SIZE(values.ptr()); i < static_cast<Py_ssize_t>(n); ++i)
            if (PyList_Append(values.ptr(), Py_None) != 0) throw nb::python_error();
    } else {
        values = list_of_none(n);
    }
    // Updated last: if an append fails, num_elements still names a count that the list covers, and
    // a later call resumes from the length reached.
    num_elements = n;
}

void CyVar::set_scalar_value(std::uint32_t pos, nb::handle value) {
    PyObject* list = value_list(values);
    if (pos >= static_cast<std::size_t>(PyList_GET_SIZE(list)))
        raise_python(PyExc_IndexError, "list assignment index out of range");
    // Noted before the store, because replacing an element releases the old value, which may run
    // Python code; the mark then covers this position already.
    note_stored(pos);
    PyList_SetItem(list, static_cast<Py_ssize_t>(pos), Py_NewRef(value.ptr()));
}

void CyVar::clear_stored_values() {
    if (!PyList_Check(values.ptr())) return;
    PyObject* list = values.ptr();
    // The list is an ordinary Python object and may be shorter than the mark, so the smaller bound
    // applies. With 1000 elements and a mark of 3, three are visited.
    const Py_ssize_t end = std::min<Py_ssize_t>(stored_end, PyList_GET_SIZE(list));
    // Reset before the loop, since releasing a value may run Python code that stores into the
    // variable again; a reset afterwards would lose the mark of such a store.
    stored_end = 0;
    for (Py_ssize_t i = 0; i < end; ++i) {
        if (PyList_GET_ITEM(list, i) != Py_None) PyList_SetItem(list, i, Py_NewRef(Py_None));
    }
}

nb::object CyVar::get_scalar_value(std::uint32_t pos) const {
    PyObject* list = value_list(values);
    if (pos >= static_cast<std::size_t>(PyList_GET_SIZE(list)))
        raise_python(PyExc_IndexError, "list index out of range");
    return nb::borrow(PyList_GET_ITEM(list, static_cast<Py_ssize_t>(pos)));
}

int CyVar::traverse(const GcVisit& visit) const {
    return visit(outconverter, inconverter, values, conn_impl_);
}

// Afterwards check_and_set_value raises AttributeError, as the owner is None and there is no
// check; set_scalar_value still works.
void CyVar::clear_references() noexcept {
    value_check_ = nullptr;  // it lives only while conn_impl_ does
    outconverter = nb::none();
    inconverter = nb::none();
    conn_impl_ = nb::none();
}

// The check is a plain pointer that this object doesn't own, so both must be replaced together.
void CyVar::set_owner(nb::handle conn_impl, ValueCheck* value_check) {
    conn_impl_ = nb::borrow(conn_impl);
    value_check_ = value_check;
}

bool CyVar::check_keeps(nb::handle value) {
    if (!value_check_ || !value_check_->stores_kept_values() || !inconverter.is_none())
        return false;
    // Compared by identity, so giving `dbtype` another type object causes one new cast. Holding a
    // reference to the remembered object keeps its address from being reused by a different type.
    if (!verified_dbtype_.is(dbtype)) {
        DbType* type = nullptr;
        if (!nb::try_cast<DbType*>(dbtype, type) || !type) return false;
        verified_type_ = type;
        verified_dbtype_ = dbtype;
    }
    return check_keeps_value(*verified_type_, value.ptr());
}

void CyVar::check_and_set_value(std::uint32_t pos, nb::handle value, bool* was_set) {
    // On this path `was_set` is left untouched, so it keeps the true that the caller put there.
    if (check_keeps(value)) {
        set_scalar_value(pos, value);
        return;
    }
    nb::object v = nb::borrow(value);
    // Held for the call: the converter may drop the variable's reference to itself.
    if (const nb::object convert = inconverter; !convert.is_none())
        v = call_foreign(convert, {v}, ExitWait::none);
    if (!value_check_) {
        // The owner is None or an object that checks no values: say so as calling its
        // _check_value would.
        if (conn_impl_.is_none())
            raise_python(PyExc_AttributeError, "'NoneType' object has no attribute '_check_value'");
        raise_cannot_convert(conn_impl_, "nivradb.driver.CyConnection");
    }
    v = value_check_->check_value(dbtype, v, was_set);
    // The object stored is the one the check returned, which may differ from the one given. With
    // no flag, a refusal has already raised by now.
    if (!was_set || *was_set) set_scalar_value(pos, v);
}

nb::list CyVar::get_all_values() const {
    const std::uint32_t n = num_elements;
    nb::list out = nb::steal<nb::list>(checked(PyList_New(static_cast<Py_ssize_t>(n))).release());
    for (std::uint32_t i = 0; i < n; ++i)
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), get_scalar_value(i).release().ptr());
    // Its length follows num_elements, so a shorter `values` list raises IndexError in the loop.
    return out;
}

CyVar& as_var(nb::handle obj) {
    return cast_or_type_error<CyVar>(obj, "CyVar");
}

std::pair<nb::object, CyVar*> new_var(nb::handle conn_impl, ValueCheck* value_check) {
    auto made = new_instance<CyVar>();
    // The raw pointer in the pair stays valid only while the object beside it is alive.
    made.second->set_owner(conn_impl, value_check);
    return made;
}

nb::object create_var(nb::handle conn_impl, ValueCheck* value_check, nb::handle typ,
                      nb::handle num_elements, nb::handle inconverter, nb::handle outconverter,
                      nb::handle convert_nulls) {
    const std::uint32_t count = to_uint32(num_elements);
    const bool nulls = truth_of(convert_nulls);
    auto [obj, var] = new_var(conn_impl, value_check);
    var->set_type_info_from_type(typ);
    var->num_elements = count;
    var->inconverter = nb::borrow(inconverter);
    var->outconverter = nb::borrow(outconverter);
    var->convert_nulls = nulls;
    var->finalize_init();
    return call_foreign_method(state().py_type_var, "_create_with_cyobj", {obj}, ExitWait::none);
}

void bind_var_class(nb::module_& m, ValueCheckResolver value_check_of) {
    auto cls = nb::class_<CyVar>(m, "CyVar", nb::type_slots(gc_type_slots<CyVar>))
                   .def(nb::init<>())
                   .def_ro("outconverter", &CyVar::outconverter)
                   .def_ro("inconverter", &CyVar::inconverter)
                   .def_ro("num_elements", &CyVar::num_elements)
                   .def_ro("convert_nulls", &CyVar::convert_nulls)
                   .def_ro("dbtype", &CyVar::dbtype)
                   .def("get_all_values", &CyVar::get_all_values)
                   .def(
                       "get_value",
                       [](const CyVar& v, nb::handle pos) {
                           return v.get_scalar_value(element_position(v, pos));
                       },
                       nb::arg("pos"))
                   .def(
                       "set_value",
                       [](CyVar& v, nb::handle pos, nb::handle value) {
                           // No `was_set` is passed, so a value that the check refuses raises in
                           // the Python caller.
                           v.check_and_set_value(element_position(v, pos), value);
                       },
                       nb::arg("pos"), nb::arg("value").none());
    // stored_end and the remembered type aren't pickled: the first is derived when `_values` is
    // restored, the second is found again on the next checked store that needs it.
    register_state_pickling<CyVar>(cls,
                                   {
                                       pickle_member("_column_metadata", &CyVar::column_metadata),
                                       restored_owner_field(value_check_of),
                                       pickle_member("_conv_func", &CyVar::conv_func),
                                       restored_values_field(),
                                       pickle_member("convert_nulls", &CyVar::convert_nulls),
                                       pickle_member("dbtype", &CyVar::dbtype),
                                       pickle_member("inconverter", &CyVar::inconverter),
                                       pickle_member("num_elements", &CyVar::num_elements),
                                       pickle_member("outconverter", &CyVar::outconverter),
                                   });
}

}  // namespace nivradb
