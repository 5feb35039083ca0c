#include "impl/cursor/row_iterator.hpp"

#include <exception>

#include "impl/cursor/cursor.hpp"
#include "impl/cursor/cursor_use.hpp"
#include "impl/utils.hpp"

namespace nivradb {

namespace {

struct RowIterator {
    nb::object cursor_impl;  // keeps `impl` alive
    CyCursor* impl = nullptr;
    nb::object cursor;  // the package cursor, handed to fetch_next_row
    // Errors of these classes (the session's socket errors) are handed to `translate`,
    // which raises the package's error in their place; None: every error leaves as it is.
    nb::object translated_errors;
    nb::object translate;

    // Cycle collection (module/gc_slots.hpp). The core cursor stays, since `impl` points into
    // it: it clears its own references.
    int traverse(const GcVisit& visit) const {
        return visit(cursor_impl, cursor, translated_errors, translate);
    }
    void clear_references() noexcept {
        cursor = nb::none();
        translated_errors = nb::none();
        translate = nb::none();
    }
};

// Hands a translated error to the translator, which raises its own error chained to it.
void translate_error(const RowIterator& it, nb::python_error& e) {
    if (it.translated_errors.is_none() || !e.matches(it.translated_errors)) {
        e.restore();
        return;
    }
    try {
        call_foreign(it.translate, {e.value()}, ExitWait::none);
    } catch (nb::python_error& translated) {
        translated.restore();  // the translator's error is the one raised
        return;
    }
    e.restore();
}

PyObject* row_iterator_self(PyObject* self) {
    return Py_NewRef(self);
}

// Errors leave as the Python exceptions that the core's calls raise elsewhere.
PyObject* row_iterator_next(PyObject* self) {
    RowIterator& it = *nb::inst_ptr<RowIterator>(self);
    // Iteration over a buffer of row tuples: one row per call, nothing to wait for.
    if (PyObject* row = it.impl->take_waiting_row()) return row;
    try {
        CursorUse use(*it.impl);
        // Iteration reads to the end: each fetch request asks for a full reply of rows.
        nb::object row = it.impl->fetch_next_row(it.cursor, true);
        if (row.is_none()) return nullptr;  // the end: StopIteration without an error set
        return row.release().ptr();
    } catch (nb::python_error& e) {
        translate_error(it, e);
    } catch (nb::builtin_exception& e) {
        PyObject* type = PyExc_RuntimeError;
        switch (e.type()) {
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
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

// The next row of the package cursor `cursor` (its __next__), as iteration gives it. The
// checks of the package's fetches (a closed cursor, one without a result) run in the
// package, called only when the core cursor cannot give rows from here; a row waiting in
// the buffer is handed out without a Python call.
nb::object next_row_of(nb::handle cursor) {
    static const InternedName kImpl("_cyobj");
    static const InternedName kClosed("_closed");
    static const InternedName kResultImpl("_result_impl");
    nb::object impl_obj = nb::steal(PyObject_GetAttr(cursor.ptr(), kImpl.ptr()));
    if (!impl_obj.is_valid()) throw nb::python_error();
    CyCursor& impl = cast_or_type_error<CyCursor>(impl_obj, "CyCursor");
    nb::object closed = nb::steal(PyObject_GetAttr(cursor.ptr(), kClosed.ptr()));
    if (!closed.is_valid()) throw nb::python_error();
    const int is_closed = PyObject_IsTrue(closed.ptr());
    if (is_closed < 0) throw nb::python_error();
    if (is_closed || !impl.has_result()) {
        // The package raises the error of its fetches.
        call_foreign_method(cursor, kResultImpl.ptr(), ExitWait::none);
    }
    if (PyObject* row = impl.take_waiting_row()) return nb::steal(row);
    try {
        CursorUse use(impl);
        // Iteration reads to the end: each fetch request asks for a full reply of rows.
        nb::object row = impl.fetch_next_row(cursor, true);
        if (row.is_none()) throw nb::stop_iteration();
        return row;
    } catch (nb::python_error& e) {
        // An error of the session's socket leaves as the package's OperationalError, as it
        // does from the other fetches.
        nb::object errors = module_attr("errors");
        if (!e.matches(errors.attr("SESSION_SOCKET_ERRORS"))) throw;
        call_foreign(errors.attr("raise_network_error"), {e.value()}, ExitWait::none);
        throw;
    }
}

PyType_Slot kRowIteratorSlots[] = {
    {Py_tp_iter, reinterpret_cast<void*>(row_iterator_self)},
    {Py_tp_iternext, reinterpret_cast<void*>(row_iterator_next)},
    {Py_tp_traverse, reinterpret_cast<void*>(&gc_traverse_slot<RowIterator>)},
    {Py_tp_clear, reinterpret_cast<void*>(&gc_clear_slot<RowIterator>)},
    {0, nullptr},
};

}  // namespace

void bind_row_iterator(nb::class_<CyCursor>& cls) {
    nb::class_<RowIterator>(cls, "_RowIterator", nb::type_slots(kRowIteratorSlots));
    cls.def(
        "rows",
        [](nb::handle self, nb::handle cursor, nb::handle translated_errors, nb::handle translate) {
            RowIterator it;
            it.cursor_impl = nb::borrow(self);
            it.impl = &nb::cast<CyCursor&>(self);
            it.cursor = nb::borrow(cursor);
            it.translated_errors = nb::borrow(translated_errors);
            it.translate = nb::borrow(translate);
            return it;
        },
        nb::arg("cursor").none(), nb::arg("translated_errors").none() = nb::none(),
        nb::arg("translate").none() = nb::none());
    // A method of any class (the package's Cursor takes it as its __next__): called through
    // the class's iteration slot with the cursor as its first argument, with no Python
    // frame in between.
    cls.attr("next_row_of") =
        nb::cpp_function(&next_row_of, nb::is_method(), nb::scope(cls), nb::name("next_row_of"));
}

}  // namespace nivradb
