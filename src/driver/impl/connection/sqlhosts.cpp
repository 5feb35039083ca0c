#include "impl/connection/sqlhosts.hpp"

#include "impl/utils.hpp"

namespace nivradb {

namespace {

// All lines of the file; the file is closed before they are returned, also when reading
// fails (an error of that close is dropped in favour of the reading error).
nb::object read_lines(nb::handle path, nb::handle client_locale) {
    nb::object file =
        module_attr("io").attr("open")(path, "r", nb::arg("encoding") = client_locale);
    nb::object lines;
    try {
        lines = file.attr("readlines")();
    } catch (nb::python_error&) {
        try {
            file.attr("close")();
        } catch (nb::python_error&) {
        }
        throw;
    }
    file.attr("close")();
    return lines;
}

bool equals_ascii(nb::handle text, const char* ascii) {
    return PyUnicode_CompareWithASCIIString(text.ptr(), ascii) == 0;
}

bool is_group_word(nb::handle field) {
    nb::object lower = field.attr("lower")();
    return PyUnicode_Check(lower.ptr()) && equals_ascii(lower, "group");
}

nb::list entry_of(nb::handle fields) {
    nb::list entry;
    for (Py_ssize_t i = 0; i < 4; ++i) entry.append(nb::borrow(PyList_GET_ITEM(fields.ptr(), i)));
    return entry;
}

nb::list list_at(nb::dict& groups, nb::handle key) {
    PyObject* list = PyDict_GetItemWithError(groups.ptr(), key.ptr());  // borrowed
    if (!list) {
        if (PyErr_Occurred()) throw nb::python_error();
        raise_error("ERR_PARSE_SQLHOSTS");
    }
    return nb::borrow<nb::list>(list);
}

}  // namespace

nb::dict parse_sqlhosts_file(nb::handle path, nb::handle client_locale) {
    nb::dict groups;
    groups[nb::none()] = nb::list();
    nb::object lines = read_lines(path, client_locale);

    for (nb::handle line : lines) {
        // Splitting at runs of white space also drops it at both ends.
        nb::object split = nb::steal(PyUnicode_Split(line.ptr(), nullptr, -1));
        if (!split.is_valid()) throw nb::python_error();
        const Py_ssize_t count = PyList_GET_SIZE(split.ptr());
        if (count == 0) continue;
        auto field = [&split](Py_ssize_t i) { return nb::handle(PyList_GET_ITEM(split.ptr(), i)); };

        if (count >= 2 && is_group_word(field(1))) {
            groups[field(0)] = nb::list();
        } else if (count == 4) {
            list_at(groups, nb::none()).append(entry_of(split));
        } else if (count == 5) {
            // The option: the text before its first "=" is the key, the rest the value.
            nb::object parts = nb::steal(PyUnicode_Partition(field(4).ptr(), nb::str("=").ptr()));
            if (!parts.is_valid()) throw nb::python_error();
            nb::handle key = PyTuple_GET_ITEM(parts.ptr(), 0);
            nb::handle value = PyTuple_GET_ITEM(parts.ptr(), 2);
            if (PyUnicode_GET_LENGTH(PyTuple_GET_ITEM(parts.ptr(), 1)) == 0)
                raise_error("ERR_PARSE_SQLHOSTS");
            const bool names_group = equals_ascii(key, "g") || equals_ascii(key, "e");
            list_at(groups, names_group ? value : nb::none()).append(entry_of(split));
        } else {
            raise_error("ERR_PARSE_SQLHOSTS");
        }
    }
    return groups;
}

}  // namespace nivradb
