#include "impl/connection/sqlhosts.hpp"

#include <utility>

#include "impl/connection/settings_file.hpp"
#include "impl/utils.hpp"

namespace nivradb {

namespace {

// What an entry line looks like, for the errors of lines that are none.
constexpr const char* kEntryForm =
    "an entry has four fields (server name, network type, host, service) and may have a "
    "fifth, g=<group>; a group line is <name> group";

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

// Raises ERR_PARSE_SQLHOSTS for line `line` of the file at `path`.
class LineErrors {
public:
    LineErrors(nb::handle path, std::size_t line) : path_(path), line_(line) {}

    [[noreturn]] void raise(nb::object reason) const {
        raise_error("ERR_PARSE_SQLHOSTS", {{"file_name", nb::borrow(path_)},
                                           {"line", nb::int_(line_)},
                                           {"reason", std::move(reason)}});
    }
    [[noreturn]] void raise_from(const nb::python_error& cause, nb::object reason) const {
        raise_error_from(cause, "ERR_PARSE_SQLHOSTS",
                         {{"file_name", nb::borrow(path_)},
                          {"line", nb::int_(line_)},
                          {"reason", std::move(reason)}});
    }

private:
    nb::handle path_;
    std::size_t line_;
};

nb::object field_count_reason(Py_ssize_t count) {
    return nb::str("{} field(s): {}").attr("format")(count, kEntryForm);
}

}  // namespace

nb::dict parse_sqlhosts_file(nb::handle path, nb::handle client_locale) {
    nb::dict groups;
    nb::list ungrouped;
    groups[nb::none()] = ungrouped;
    const nb::bytes data = *read_settings_file(path, "SQLH_FILE", false);
    const SettingsText decoded = decode_settings_text(data, client_locale);
    if (!decoded.text.is_valid()) {
        LineErrors(path, decoded.bad_line)
            .raise_from(*decoded.decode_error,
                        nb::str("not text in the client locale ({})")
                            .attr("format")(decoded.decode_error->value().attr("reason")));
    }
    nb::object lines = decoded.text.attr("split")("\n");

    std::size_t number = 0;
    for (nb::handle line : lines) {
        ++number;
        const LineErrors errors(path, number);
        // Splitting at runs of white space also drops it at both ends.
        nb::object split = checked(PyUnicode_Split(line.ptr(), nullptr, -1));
        const Py_ssize_t count = PyList_GET_SIZE(split.ptr());
        if (count == 0) continue;
        auto field = [&split](Py_ssize_t i) { return nb::handle(PyList_GET_ITEM(split.ptr(), i)); };

        if (count >= 2 && is_group_word(field(1))) {
            groups[field(0)] = nb::list();
        } else if (count == 4) {
            ungrouped.append(entry_of(split));
        } else if (count == 5) {
            // The option: the text before its first "=" is the key, the rest the value.
            nb::object parts = checked(PyUnicode_Partition(field(4).ptr(), nb::str("=").ptr()));
            nb::handle key = PyTuple_GET_ITEM(parts.ptr(), 0);
            nb::handle value = PyTuple_GET_ITEM(parts.ptr(), 2);
            if (PyUnicode_GET_LENGTH(PyTuple_GET_ITEM(parts.ptr(), 1)) == 0)
                errors.raise(format_text("the fifth field {!r} is no option of the form key=value",
                                         field(4)));
            if (!equals_ascii(key, "g") && !equals_ascii(key, "e")) {
                ungrouped.append(entry_of(split));
                continue;
            }
            PyObject* members = PyDict_GetItemWithError(groups.ptr(), value.ptr());  // borrowed
            if (!members) {
                if (PyErr_Occurred()) throw nb::python_error();
                errors.raise(
                    format_text("the group {!r} is not declared by a group line above", value));
            }
            if (PyList_Append(members, entry_of(split).ptr()) < 0) throw nb::python_error();
        } else {
            errors.raise(field_count_reason(count));
        }
    }
    return groups;
}

}  // namespace nivradb
