#include "impl/cursor/row_iterator.hpp"

#include <exception>

#include "impl/cursor/cursor.hpp"

namespace nivradb {

namespace {

struct RowIterator {
    nb::object cursor_impl;  // keeps `impl` alive
    CyCursor* impl = nullptr;
    nb::object cursor;  // the package cursor, handed to fetch_next_row
};

PyObject* row_iterator_self(PyObject* self) {
    return Py_NewRef(self);
}

// Errors leave as the Python exceptions that the core's calls raise elsewhere.
PyObject* row_iterator_next(PyObject* self) {
    try {
        RowIterator& it = *nb::inst_ptr<RowIterator>(self);
        nb::object row = it.impl->fetch_next_row(it.cursor);
        if (row.is_none()) return nullptr;  // the end: StopIteration without an error set
        return row.release().ptr();
    } catch (nb::python_error& e) {
        e.restore();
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

PyType_Slot kRowIteratorSlots[] = {
    {Py_tp_iter, reinterpret_cast<void*>(row_iterator_self)},
    {Py_tp_iternext, reinterpret_cast<void*>(row_iterator_next)},
    {0, nullptr},
};

}  // namespace

void bind_row_iterator(nb::class_<CyCursor>& cls) {
    nb::class_<RowIterator>(cls, "_RowIterator", nb::type_slots(kRowIteratorSlots));
    cls.def(
        "rows",
        [](nb::handle self, nb::handle cursor) {
            RowIterator it;
            it.cursor_impl = nb::borrow(self);
            it.impl = &nb::cast<CyCursor&>(self);
            it.cursor = nb::borrow(cursor);
            return it;
        },
        nb::arg("cursor").none());
}

}  // namespace nivradb
