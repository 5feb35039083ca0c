#include "impl/connection/sqlhosts.hpp"

#include <utility>

#include "impl/connection/connection_string.hpp"
#include "impl/connection/setting_numbers.hpp"
#include "impl/connection/settings_file.hpp"
#include "impl/connection/text_methods.hpp"
#include "impl/utils.hpp"
#include "impl/wire/transport.hpp"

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
    // No other letter than A to Z lowers to one of the word's.
    return text_equals_ignoring_case(field, "group");
}

// The ungrouped entries' place in the groups: the first, made before any line is read.
constexpr std::size_t kUngrouped = 0;

nb::list copy_of(const nb::list& fields) {
    PyObject* copy = PyList_GetSlice(fields.ptr(), 0, PyList_GET_SIZE(fields.ptr()));
    if (!copy) throw nb::python_error();
    return nb::steal<nb::list>(copy);
}

nb::list entry_of(nb::handle fields) {
    nb::list entry;
    for (Py_ssize_t i = 0; i < 4; ++i) entry.append(nb::borrow(PyList_GET_ITEM(fields.ptr(), i)));
    return entry;
}

// A field as an error quotes it: cut, then in quotes.
nb::object shown(nb::handle field) {
    return nb::repr(cut_for_message(field));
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
    return format_text("{} field(s): {}", count, kEntryForm);
}

// Whether a field begins with an ASCII digit: a port is written as digits alone, without
// the sign that the integer reader takes.
bool starts_with_digit(nb::handle field) {
    if (!PyUnicode_Check(field.ptr()) || PyUnicode_GET_LENGTH(field.ptr()) == 0) return false;
    const Py_UCS4 first = PyUnicode_READ_CHAR(field.ptr(), 0);
    return first >= U'0' && first <= U'9';
}

}  // namespace

std::vector<SqlhostsFile::Entry>& SqlhostsFile::group_at(nb::handle name) {
    PyObject* position = PyDict_GetItemWithError(index_.ptr(), name.ptr());  // borrowed
    if (position) return groups_[nb::cast<std::size_t>(nb::handle(position))];
    if (PyErr_Occurred()) throw nb::python_error();
    index_[name] = nb::int_(groups_.size());
    return groups_.emplace_back();
}

SqlhostsFile::SqlhostsFile(nb::handle path, nb::handle client_locale) : path_(nb::borrow(path)) {
    (void)group_at(nb::none());  // kUngrouped
    const nb::bytes data = *read_settings_file(path, "SQLH_FILE", false);
    const SettingsText decoded = decode_settings_text(data, client_locale);
    if (!decoded.text.is_valid()) {
        LineErrors(path, decoded.bad_line)
            .raise_from(*decoded.decode_error,
                        format_text("not text in the client locale ({})",
                                    decoded.decode_error->value().attr("reason")));
    }
    const nb::list lines = split_at(decoded.text, "\n");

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
            // A second declaration of a name empties its group.
            group_at(field(0)).clear();
        } else if (count == 4) {
            groups_[kUngrouped].push_back({entry_of(split), number});
        } else if (count == 5) {
            // The option: the text before its first "=" is the key, the rest the value.
            nb::object parts = checked(PyUnicode_Partition(field(4).ptr(), nb::str("=").ptr()));
            nb::handle key = PyTuple_GET_ITEM(parts.ptr(), 0);
            nb::handle value = PyTuple_GET_ITEM(parts.ptr(), 2);
            if (PyUnicode_GET_LENGTH(PyTuple_GET_ITEM(parts.ptr(), 1)) == 0)
                errors.raise(format_text("the fifth field {} is no option of the form key=value",
                                         shown(field(4))));
            if (!equals_ascii(key, "g") && !equals_ascii(key, "e")) {
                groups_[kUngrouped].push_back({entry_of(split), number});
                continue;
            }
            const int declared = PyDict_Contains(index_.ptr(), value.ptr());
            if (declared < 0) throw nb::python_error();
            if (declared == 0)
                errors.raise(format_text("the group {} is not declared by a group line above",
                                         shown(value)));
            group_at(value).push_back({entry_of(split), number});
        } else {
            errors.raise(field_count_reason(count));
        }
    }
}

nb::dict SqlhostsFile::groups() const {
    nb::dict result;
    for (auto [name, position] : index_) {
        nb::list entries;
        for (const Entry& entry : groups_[nb::cast<std::size_t>(position)])
            entries.append(copy_of(entry.fields));
        result[name] = entries;
    }
    return result;
}

std::vector<SqlhostsMember> SqlhostsFile::members_of(nb::handle group_name) const {
    PyObject* position = PyDict_GetItemWithError(index_.ptr(), group_name.ptr());  // borrowed
    if (!position) {
        if (PyErr_Occurred()) throw nb::python_error();
        // A server's name where a group's was meant: said so, as the fix differs.
        nb::object note = nb::str("");
        for (const Entry& entry : groups_[kUngrouped]) {
            if (nb::handle(PyList_GET_ITEM(entry.fields.ptr(), 0)).equal(group_name))
                note = format_text(
                    " ({} is an ungrouped entry on line {}, not a group: leave NIVRASYSSERVER "
                    "out to try the ungrouped entries)",
                    shown_text(group_name), entry.line);
        }
        raise_error("ERR_GROUP_NOT_FOUND",
                    {{"group_name", nb::borrow(group_name)}, {"file_name", path_}, {"note", note}});
    }
    const std::vector<Entry>& entries = groups_[nb::cast<std::size_t>(nb::handle(position))];
    if (entries.empty()) {
        // Nothing to try: the group's failure, with no member's failure to list.
        raise_error(
            "ERR_CONNECT_GROUP",
            {{"group_name", nb::borrow(group_name)}, {"file_name", path_}, {"error", nb::str("")}});
    }
    std::vector<SqlhostsMember> members;
    members.reserve(entries.size());
    for (const Entry& entry : entries) {
        const auto field = [&entry](Py_ssize_t i) {
            return nb::borrow(PyList_GET_ITEM(entry.fields.ptr(), i));
        };
        members.push_back({field(0), field(1), field(2), field(3), entry.line});
    }
    return members;
}

nb::object member_port(nb::handle path, const SqlhostsMember& member) {
    const WrittenInteger port = read_written_integer(member.service);
    if (starts_with_digit(member.service) && port.fits && port.value >= kLowestPort &&
        port.value <= kHighestPort)
        return nb::int_(port.value);
    LineErrors(path, member.line)
        .raise(format_text(
            "the service field {} of server {} is no port number from 0 to 65535 (service "
            "names are not looked up)",
            shown(member.service), shown(member.name)));
}

nb::dict parse_sqlhosts_file(nb::handle path, nb::handle client_locale) {
    return SqlhostsFile(path, client_locale).groups();
}

}  // namespace nivradb
