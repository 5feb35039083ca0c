#include "impl/var/bind_var.hpp"

#include "impl/bindings.hpp"
#include "impl/instance_checks.hpp"
#include "impl/module/pickling.hpp"
#include "impl/module_state.hpp"
#include "impl/sqli/describe.hpp"
#include "impl/sqltype/described_type.hpp"
#include "impl/utils.hpp"
#include "impl/var/conversions.hpp"
#include "impl/var/later_row_value.hpp"
#include "impl/var/var.hpp"

namespace nivradb {

namespace {

// isinstance(value, Var). While Var's class is a plain class, isinstance can only say yes
// through the value's type; a value of one of the interpreter's own scalar types (which
// cannot claim another class) is never a Var, and is not asked.
bool is_package_var(nb::handle value) {
    const ModuleState& st = state();
    if (st.py_type_var.is_valid() && Py_TYPE(st.py_type_var.ptr()) == &PyType_Type) {
        PyObject* v = value.ptr();
        const PyTypeObject* kind = Py_TYPE(v);
        const auto is = [kind](const nb::object& cls) {
            return reinterpret_cast<const PyObject*>(kind) == cls.ptr();
        };
        if (v == Py_None || kind == &PyLong_Type || kind == &PyFloat_Type ||
            kind == &PyUnicode_Type || kind == &PyBytes_Type || kind == &PyBool_Type ||
            is(st.py_type_decimal) || is(st.py_type_date) || is(st.py_type_datetime))
            return false;
    }
    return is_instance_of(value, st.py_type_var);
}

nb::object new_bind_var(std::int64_t pos) {
    nb::object obj = make_blank_instance<BindVar>(nb::type<BindVar>());
    nb::cast<BindVar&>(obj).pos = pos;
    return obj;
}

// The BindVar of a list entry: one of the exact class `exact_type` directly, anything else
// through the checked cast (TypeError for what is no BindVar).
BindVar& bind_var_of(nb::handle entry, nb::handle exact_type) {
    if (Py_TYPE(entry.ptr()) == reinterpret_cast<PyTypeObject*>(exact_type.ptr()) &&
        nb::inst_ready(entry))
        return *nb::inst_ptr<BindVar>(entry);
    return cast_or_type_error<BindVar>(entry, "BindVar");
}

BindVar& bind_var_at(nb::handle list, Py_ssize_t i) {
    return cast_or_type_error<BindVar>(PyList_GET_ITEM(list.ptr(), i), "BindVar");
}

// A list's item count; bind variable lists are plain lists.
Py_ssize_t list_size(nb::handle list) {
    if (!PyList_Check(list.ptr())) raise_expected_type(list, "list");
    return PyList_GET_SIZE(list.ptr());
}

// The character at `at` of `text`, or 0 outside it.
Py_UCS4 char_at(nb::handle text, Py_ssize_t at) {
    if (at < 0 || at >= PyUnicode_GET_LENGTH(text.ptr())) return 0;
    const Py_UCS4 c = PyUnicode_ReadChar(text.ptr(), at);
    if (c == static_cast<Py_UCS4>(-1) && PyErr_Occurred()) throw nb::python_error();
    return c;
}

bool starts_name(Py_UCS4 c) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// True for a text holding %s, or :name (a colon before a letter or _, not part of a ::
// cast): parameters marked in a style other than ?.
bool has_other_marker_style(nb::handle text) {
    if (!text.is_valid() || !PyUnicode_Check(text.ptr())) return false;
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    for (const Py_UCS4 sign : {Py_UCS4{'%'}, Py_UCS4{':'}}) {
        for (Py_ssize_t at = 0; at < length; ++at) {
            at = PyUnicode_FindChar(text.ptr(), sign, at, length, 1);
            if (at == -2) throw nb::python_error();
            if (at < 0) break;
            const Py_UCS4 next = char_at(text, at + 1);
            if (sign == '%' ? next == 's' : starts_name(next) && char_at(text, at - 1) != ':')
                return true;
        }
    }
    return false;
}

}  // namespace

void raise_wrong_parameter_count(std::size_t expected, std::size_t given, nb::handle statement) {
    if (expected == 0 && has_other_marker_style(statement))
        raise_error("ERR_WRONG_PARAMETER_COUNT", {{"expected", nb::int_(expected)},
                                                  {"given", nb::int_(given)},
                                                  {"other_markers", nb::bool_(true)}});
    raise_error("ERR_WRONG_PARAMETER_COUNT",
                {{"expected", nb::int_(expected)}, {"given", nb::int_(given)}});
}

// ---------------------------------------------------------------------------------------
// BindVar

void BindVar::set_var_impl(nb::object impl) {
    var_ptr_ = impl.is_none() ? nullptr : &as_var(impl);  // TypeError for anything else
    var_impl = std::move(impl);
    typed_by_ = TypedBy::caller;
}

void BindVar::_create_var_from_type(nb::handle conn_impl, ValueCheck* value_check, nb::handle typ) {
    auto [obj, made] = new_var(conn_impl, value_check);
    made->num_elements = 1;
    made->set_type_info_from_type(typ);
    made->finalize_init();
    set_var_impl(std::move(obj));
}

void BindVar::_set_by_type(nb::handle conn_impl, ValueCheck* value_check, nb::handle typ) {
    if (is_package_var(typ)) {
        var = nb::borrow(typ);
        set_var_impl(typ.attr("_cyobj"));
        return;
    }
    if (typ.is_none()) return;
    _create_var_from_type(conn_impl, value_check, typ);
}

void BindVar::_create_var_from_value(nb::handle conn_impl, ValueCheck* value_check,
                                     nb::handle value, std::uint32_t num_elements) {
    auto [obj, made] = new_var(conn_impl, value_check);
    made->num_elements = num_elements;
    made->set_type_info_from_value(value);
    made->finalize_init();
    set_var_impl(std::move(obj));
    typed_by_ = value.is_none() ? TypedBy::none : TypedBy::value;
}

void BindVar::_set_by_value(const BindPass& pass, nb::handle value, std::uint32_t row_num,
                            bool defer) {
    // A package Var given as the value: its own contents are what gets bound.
    if (is_package_var(value)) {
        if (value.ptr() == var.ptr()) return;
        nb::object impl = value.attr("_cyobj");
        as_var(impl);  // TypeError, nothing changed
        var = nb::borrow(value);
        set_var_impl(std::move(impl));
        return;
    }
    if (var_ptr_ && typed_by_ == TypedBy::none && !has_value && !value.is_none()) {
        // Only a None typed the variable: the first real value of this pass decides.
        set_var_impl(nb::none());
        var = nb::none();
    }
    if (var_ptr_) {
        if (has_value) {
            // The pass has settled the type: the value must fit it, or, in a type that the
            // driver chose from a value, go with the rows before it.
            if (typed_by_ == TypedBy::caller || value.is_none()) {
                var_ptr_->check_and_set_value(row_num, value);
                return;
            }
            bool fits = true;
            var_ptr_->check_and_set_value(row_num, value, &fits);
            if (!fits)
                var_ptr_->check_and_set_value(row_num,
                                              fit_later_row_value(*var_ptr_, value, row_num));
            return;
        }
        bool was_set = true;
        var_ptr_->check_and_set_value(row_num, value, &was_set);
        if (was_set) {
            // A None in a row of a batch settles nothing: a later value still decides
            // whether the variable's type fits, as it would for a position without one.
            if (!(value.is_none() && defer)) has_value = true;
            return;
        }
        // Refused at the first value of the pass: start over as a position without one.
        set_var_impl(nb::none());
        var = nb::none();
    }
    if (value.is_none() && defer) return;
    if (!pass.type_handler.is_none()) {
        nb::object result = call_foreign(
            pass.type_handler, {pass.cursor, value, nb::int_(pass.num_elements)}, ExitWait::none);
        if (!result.is_none()) {
            if (!is_package_var(result)) raise_expecting_var("input", pass.type_handler, result);
            var = result;
            set_var_impl(result.attr("_cyobj"));
            // A variable smaller than the pass holds every row: it grows, as a declared
            // variable does, keeping what it holds.
            var_ptr_->grow_to(pass.num_elements);
            var_ptr_->check_and_set_value(row_num, value);
            has_value = true;
            return;
        }
    }
    _create_var_from_value(pass.conn_impl, pass.value_check, value, pass.num_elements);
    var_ptr_->check_and_set_value(row_num, value);
    has_value = true;
}

nb::object BindVar::get_value(std::uint32_t element) const {
    if (var_impl.is_none()) return nb::none();
    return call_foreign_method(var_impl, "get_value", {nb::int_(element)}, ExitWait::none);
}

// ---------------------------------------------------------------------------------------
// Positional binding

namespace {

// Raises `error`, an error of binding the value of parameter `index` (from 0) at row
// `row_num`, naming the parameter, its described type and, in a batch, the row.
[[noreturn]] void raise_for_parameter(nb::python_error& error, const BindPass& pass,
                                      Py_ssize_t index, std::uint32_t row_num) {
    DescribedType described{"an undescribed type"};
    nb::handle fields = pass.input_fields;
    if (fields.is_valid() && PyList_Check(fields.ptr()) && index < PyList_GET_SIZE(fields.ptr())) {
        if (std::optional<ParamField> field =
                read_input_field(PyList_GET_ITEM(fields.ptr(), index)))
            described = described_type(*field);
    }
    const ValuePlace place{static_cast<std::size_t>(index) + 1,
                           pass.batch ? std::int64_t{row_num} : ValuePlace::kNoRow};
    raise_naming_parameter(error, place, described);
}

}  // namespace

nb::object input_type_handler(nb::handle cursor_handler, nb::handle connection_handler) {
    return nb::borrow(cursor_handler.is_none() ? connection_handler : cursor_handler);
}

void reset_bind_vars(nb::handle bind_vars, std::uint32_t num_rows) {
    if (bind_vars.is_none()) return;
    const Py_ssize_t n = list_size(bind_vars);
    for (Py_ssize_t i = 0; i < n; ++i) {
        BindVar& bv = bind_var_at(bind_vars, i);
        if (CyVar* v = bv.var_ptr()) v->on_reset_bind(num_rows);
        bv.has_value = false;
    }
}

void bind_values(nb::object& bind_vars, const BindPass& pass, nb::handle row, std::uint32_t row_num,
                 bool defer) {
    if (bind_vars.is_none()) bind_vars = nb::list();
    if (!PySequence_Check(row.ptr())) raise_error("ERR_WRONG_EXECUTEMANY_PARAMETERS_TYPE");
    // A tuple of the row's values as they are now (a type handler may change the row).
    nb::object values = nb::steal(PySequence_Tuple(row.ptr()));
    if (!values.is_valid()) throw nb::python_error();
    const Py_ssize_t count = PyTuple_GET_SIZE(values.ptr());
    if (pass.param_count && static_cast<std::size_t>(count) != *pass.param_count)
        raise_wrong_parameter_count(*pass.param_count, static_cast<std::size_t>(count),
                                    pass.statement);
    // Positions beyond the row would keep an earlier execution's values: drop them.
    if (list_size(bind_vars) > count &&
        PyList_SetSlice(bind_vars.ptr(), count, list_size(bind_vars), nullptr) < 0)
        throw nb::python_error();
    const nb::handle exact_type = nb::type<BindVar>();
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (i >= list_size(bind_vars)) {
            nb::object made = new_bind_var(i + 1);
            if (PyList_Append(bind_vars.ptr(), made.ptr()) < 0) throw nb::python_error();
        }
        // Held while its value is set: a type handler may run the cursor again, which can
        // drop positions from the list and with them this variable.
        nb::object held = nb::borrow(PyList_GET_ITEM(bind_vars.ptr(), i));
        nb::handle value = PyTuple_GET_ITEM(values.ptr(), i);
        // A bytearray or memoryview binds as the bytes it holds now; a binary stream without
        // a file mode (io.BytesIO), which has no size to announce, as the bytes read from it
        // now, from its position to its end, as a file's are read when sent.
        nb::object as_bytes;
        if (PyByteArray_Check(value.ptr()) || PyMemoryView_Check(value.ptr())) {
            as_bytes = nb::steal(PyBytes_FromObject(value.ptr()));
            if (!as_bytes.is_valid()) throw nb::python_error();
            value = as_bytes;
        } else if (is_modeless_binary_stream(value)) {
            as_bytes = read_stream_bytes(value);
            value = as_bytes;
        }
        try {
            bind_var_of(held, exact_type)._set_by_value(pass, value, row_num, defer);
        } catch (nb::python_error& error) {
            raise_for_parameter(error, pass, i, row_num);
        }
    }
}

void bind_one(nb::object& bind_vars, const BindPass& pass, nb::handle row) {
    BindPass one = pass;
    one.num_elements = 1;
    reset_bind_vars(bind_vars, 1);
    bind_values(bind_vars, one, row, 0, false);
}

void bind_many(nb::object& bind_vars, BindPass pass, nb::handle rows) {
    list_size(rows);
    // The rows as they are now: a type handler cannot change what this pass binds.
    nb::object snapshot = nb::steal(PyList_AsTuple(rows.ptr()));
    if (!snapshot.is_valid()) throw nb::python_error();
    const Py_ssize_t n = PyTuple_GET_SIZE(snapshot.ptr());
    pass.num_elements = static_cast<std::uint32_t>(n);
    pass.batch = true;
    reset_bind_vars(bind_vars, pass.num_elements);
    for (Py_ssize_t i = 0; i < n; ++i)
        bind_values(bind_vars, pass, PyTuple_GET_ITEM(snapshot.ptr(), i),
                    static_cast<std::uint32_t>(i), i < n - 1);
}

nb::list setinputsizes(nb::object& bind_vars, bool& input_sizes_set, nb::handle conn_impl,
                       ValueCheck* value_check, nb::handle args) {
    if (!PyTuple_CheckExact(args.ptr())) {
        PyErr_Format(PyExc_TypeError,
                     "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", "args",
                     "tuple", Py_TYPE(args.ptr())->tp_name);
        throw nb::python_error();
    }
    bind_vars = nb::list();
    input_sizes_set = true;
    const Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object made = new_bind_var(0);
        if (PyList_Append(bind_vars.ptr(), made.ptr()) < 0) throw nb::python_error();
        BindVar& bv = nb::cast<BindVar&>(made);
        bv._set_by_type(conn_impl, value_check, PyTuple_GET_ITEM(args.ptr(), i));
        bv.pos = i + 1;
    }
    return get_bind_vars(bind_vars);
}

nb::list get_bind_vars(nb::handle bind_vars) {
    nb::list result;
    if (bind_vars.is_none()) return result;
    const Py_ssize_t n = list_size(bind_vars);
    for (Py_ssize_t i = 0; i < n; ++i) {
        BindVar& bv = bind_var_at(bind_vars, i);
        if (bv.var.is_none() && !bv.var_impl.is_none())
            bv.var = call_foreign_method(state().py_type_var, "_create_with_cyobj", {bv.var_impl},
                                         ExitWait::none);
        result.append(bv.var);
    }
    return result;
}

// ---------------------------------------------------------------------------------------
// Python side

void bind_bind_var_class(nb::module_& m) {
    auto cls =
        nb::class_<BindVar>(m, "BindVar", nb::type_slots(gc_type_slots<BindVar>))
            .def(nb::init<>())
            .def(
                "get_value",
                [](const BindVar& self, nb::handle pos) { return self.get_value(to_uint32(pos)); },
                nb::arg("pos"));
    register_state_pickling<BindVar>(
        cls, {
                 pickle_member("var", &BindVar::var),
                 PickleField{"var_impl",
                             [](nb::handle self) { return nb::cast<BindVar&>(self).var_impl; },
                             [](nb::handle self, nb::handle value) {
                                 nb::cast<BindVar&>(self).set_var_impl(nb::borrow(value));
                             },
                             true},
                 pickle_member("name", &BindVar::name),
                 pickle_member("pos", &BindVar::pos),
                 pickle_member("has_value", &BindVar::has_value),
             });
}

}  // namespace nivradb
