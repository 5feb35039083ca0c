#include "impl/cursor/row_iterator.hpp"

#include <exception>
#include <new>

#include "impl/cursor/cursor.hpp"
#include "impl/cursor/cursor_use.hpp"
#include "impl/utils.hpp"

namespace nivradb {

namespace {

// The instance layout of the base class: the object header, then the core cursor.
struct RowSource {
    PyObject ob_base;
    PyObject* cursor_impl;  // owned; nullptr until the package sets `_cyobj`
    // The CyCursor inside `cursor_impl`, found when it was set; nullptr when it holds none
    // (or held one not yet initialised then), which next_row then looks for again.
    CyCursor* impl;
};

// The CyCursor class, looked up once when the base class is bound: the per-row check of
// the core cursor is a comparison of type pointers.
PyTypeObject* cy_cursor_type = nullptr;

RowSource& source_of(PyObject* self) {
    return *reinterpret_cast<RowSource*>(self);
}

// The core cursor that `_cyobj` holds, or nullptr when it holds none (not set yet, or an
// object of another class).
CyCursor* held_cursor(PyObject* impl) {
    if (!impl) return nullptr;
    if (Py_IS_TYPE(impl, cy_cursor_type) && nb::inst_ready(impl))
        return nb::inst_ptr<CyCursor>(impl);
    CyCursor* cursor = nullptr;
    if (!nb::try_cast<CyCursor*>(nb::handle(impl), cursor)) return nullptr;
    return cursor;
}

// Sets the Python error of a C++ exception that is not one already.
void set_error_of(const std::exception& e) {
    if (const auto* builtin = dynamic_cast<const nb::builtin_exception*>(&e)) {
        PyObject* type = PyExc_RuntimeError;
        switch (builtin->type()) {
            case nb::exception_type::type_error:
                type = PyExc_TypeError;
                break;
            case nb::exception_type::value_error:
                type = PyExc_ValueError;
                break;
            case nb::exception_type::index_error:
                type = PyExc_IndexError;
                break;
            default:
                break;
        }
        PyErr_SetString(type, e.what());
        return;
    }
    if (dynamic_cast<const std::bad_alloc*>(&e)) {
        PyErr_NoMemory();
        return;
    }
    PyErr_SetString(PyExc_RuntimeError, e.what());
}

// Restores `e`; an error of the session's socket becomes the package's OperationalError
// first, as it does from the other fetches.
void restore_fetch_error(nb::python_error& e) {
    try {
        const nb::object errors = module_attr("errors");
        if (e.matches(errors.attr("SESSION_SOCKET_ERRORS"))) {
            call_foreign(errors.attr("raise_network_error"), {e.value()}, ExitWait::none);
        }
    } catch (nb::python_error& translated) {
        translated.restore();  // the package's error is the one raised
        return;
    } catch (const std::exception& other) {
        set_error_of(other);
        return;
    }
    e.restore();
}

// A row fetched under the cursor's turn: the buffer was empty, or the row waits in a form
// that needs the guard. nullptr with no error set at the end of the rows.
PyObject* fetch_row(PyObject* self, CyCursor& impl) {
    try {
        CursorUse use(impl);
        // Iteration reads to the end: each fetch request asks for a full reply of rows.
        nb::object row = impl.fetch_next_row(self, true);
        if (row.is_none()) return nullptr;
        return row.release().ptr();
    } catch (nb::python_error& e) {
        restore_fetch_error(e);
    } catch (const std::exception& e) {
        set_error_of(e);
    }
    return nullptr;
}

// The package's own checks, for a cursor that cannot give rows from here: its
// `_result_impl` raises the error of its fetches (a closed cursor, one without a result).
PyObject* refuse_row(PyObject* self) {
    static const InternedName kResultImpl("_result_impl");
    try {
        call_foreign_method(self, kResultImpl.ptr(), ExitWait::none);
        // It found a result after all: `_cyobj` holds no core cursor.
        PyObject* impl = source_of(self).cursor_impl;
        PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to nivradb.driver.CyCursor",
                     Py_TYPE(impl ? impl : Py_None)->tp_name);
        return nullptr;
    } catch (nb::python_error& e) {
        e.restore();
    } catch (const std::exception& e) {
        set_error_of(e);
    }
    return nullptr;
}

// The iteration slot's other cases, apart so that the row handed out from the buffer costs
// no more than its checks: the core cursor not found when `_cyobj` was set, no result, or
// no row waiting as a tuple.
[[gnu::noinline]] PyObject* next_row_otherwise(PyObject* self) {
    RowSource& source = source_of(self);
    CyCursor* impl = source.impl ? source.impl : held_cursor(source.cursor_impl);
    // A closed cursor holds no result either (CyCursor::close withdraws it).
    if (!impl || !impl->has_result()) return refuse_row(self);
    if (PyObject* row = impl->take_waiting_row()) return row;
    // The core cursor stays alive while its rows are fetched, whatever the row factory or
    // a converter does to `_cyobj`.
    const nb::object keep = nb::borrow(source.cursor_impl);
    return fetch_row(self, *impl);
}

// The iteration slot: the next row, nullptr with no error set after the last. A row that
// waits in the buffer as a tuple is handed out here, with no Python call; rows wait there
// only while the cursor holds a result (a call, a close and the end of the statement on the
// server empty the buffer), so the checks of a cursor without one are made only when no
// row waits.
PyObject* next_row(PyObject* self) {
    if (CyCursor* impl = source_of(self).impl) [[likely]]
        if (PyObject* row = impl->take_waiting_row()) return row;
    return next_row_otherwise(self);
}

PyObject* get_impl(PyObject* self, void*) {
    PyObject* impl = source_of(self).cursor_impl;
    if (!impl) {
        PyErr_SetString(PyExc_AttributeError, "_cyobj");
        return nullptr;
    }
    return Py_NewRef(impl);
}

int set_impl(PyObject* self, PyObject* value, void*) {
    PyObject* old = source_of(self).cursor_impl;
    if (!value && !old) {
        PyErr_SetString(PyExc_AttributeError, "_cyobj");
        return -1;
    }
    RowSource& source = source_of(self);
    source.cursor_impl = Py_XNewRef(value);
    source.impl = held_cursor(value);
    Py_XDECREF(old);
    return 0;
}

int traverse(PyObject* self, visitproc visit, void* arg) {
    // A heap type's instances keep their type alive: the collector must see that reference.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(source_of(self).cursor_impl);
    return 0;
}

int clear(PyObject* self) {
    source_of(self).impl = nullptr;
    Py_CLEAR(source_of(self).cursor_impl);
    return 0;
}

void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyGetSetDef kGetSet[] = {
    {"_cyobj", &get_impl, &set_impl, "the core cursor", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char kDoc[] =
    "The base of nivradb.Cursor that hands out a cursor's rows to iteration, without a "
    "Python call for a row that waits in the fetch buffer.";

// The text that help() shows for `__next__` in place of the interpreter's own for the slot.
constexpr const char kNextDoc[] =
    "__next__($self, /)\n--\n\n"
    "The next row of the result, as fetchone gives it; StopIteration after the last.";

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(kDoc)},
    {Py_tp_iter, reinterpret_cast<void*>(&PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(&next_row)},
    {Py_tp_getset, kGetSet},
    {Py_tp_traverse, reinterpret_cast<void*>(&traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
    {0, nullptr},
};

PyType_Spec kSpec = {"nivradb.driver.RowSource", sizeof(RowSource), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, kSlots};

// The `__next__` slot wrapper of `type` replaced by one of the same slot function with
// kNextDoc as its text. A subclass still takes the slot function itself from it (the
// interpreter recognises a wrapper of its own slot by name and wrapper function, both
// kept), so iteration stays a C call.
void document_next(nb::handle type) {
    static wrapperbase documented{};
    nb::object slot = nb::steal(PyObject_GetAttrString(type.ptr(), "__next__"));
    if (!slot.is_valid()) throw nb::python_error();
    if (!Py_IS_TYPE(slot.ptr(), &PyWrapperDescr_Type)) return;  // left as the interpreter made it
    const auto* wrapper = reinterpret_cast<PyWrapperDescrObject*>(slot.ptr());
    documented = *wrapper->d_base;
    documented.doc = kNextDoc;
    nb::object descr = nb::steal(PyDescr_NewWrapper(reinterpret_cast<PyTypeObject*>(type.ptr()),
                                                    &documented, wrapper->d_wrapped));
    if (!descr.is_valid() || PyObject_SetAttrString(type.ptr(), "__next__", descr.ptr()) != 0)
        throw nb::python_error();
}

}  // namespace

void bind_row_source(nb::class_<CyCursor>& cls) {
    cy_cursor_type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    nb::object type = nb::steal(PyType_FromSpec(&kSpec));
    if (!type.is_valid()) throw nb::python_error();
    document_next(type);
    // Reached by the package as a private attribute, which the core's stub leaves out; the
    // class itself has a plain name, as help() shows it among the package cursor's bases.
    cls.attr("_RowSource") = type;
}

}  // namespace nivradb
