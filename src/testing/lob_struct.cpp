// The large-object byte images: the records' fields and the images they give.
#include <nanobind/stl/string.h>

#include <functional>
#include <map>
#include <string>

#include "impl/sqli/lob_struct.hpp"
#include "testing/bindings.hpp"

namespace nivradb::testing {

namespace {

using Setter = std::function<void(nb::handle obj, nb::handle value)>;
using Getter = std::function<nb::object(nb::handle obj)>;

// The type check must come first because the PyBytes macros do none themselves. The explicit size
// keeps embedded zero bytes: b"a\0b" gives a string of three characters. A str or bytearray is
// refused with a TypeError.
std::string bytes_field(nb::handle value) {
    if (!PyBytes_Check(value.ptr())) throw nb::type_error("a bytes value is required");
    return {PyBytes_AS_STRING(value.ptr()),
            static_cast<std::size_t>(PyBytes_GET_SIZE(value.ptr()))};
}

// Get and set one field of the record held in `obj` (or of its column part).
template <typename Record, typename Owner, typename M>
std::pair<Getter, Setter> field(M Owner::* member, Owner& (*part)(Record&)) {
    // Both lambdas capture by copy. `member` and `part` are plain pointers to a member and to a
    // function, so the accessors stay valid after field() has returned.
    Getter get = [=](nb::handle obj) -> nb::object {
        const M& v = part(nb::cast<Record&>(obj)).*member;
        // String members come out as bytes, since a record's text may hold bytes that are not
        // valid UTF-8 and a conversion to str would then fail.
        if constexpr (std::is_same_v<M, std::string>) {
            return nb::bytes(v.data(), v.size());
        } else {
            return nb::cast(v);
        }
    };
    // `part` yields a reference into the record that the Python object holds, so the assignment
    // changes that record in place.
    Setter set = [=](nb::handle obj, nb::handle value) {
        M& v = part(nb::cast<Record&>(obj)).*member;
        if constexpr (std::is_same_v<M, std::string>) {
            v = bytes_field(value);
        } else {
            // nb::cast throws before the assignment when the value does not fit M, for example a
            // negative number for an unsigned member, so the field keeps its old value.
            v = nb::cast<M>(value);
        }
    };
    return {get, set};
}

// The `part` for a record whose fields are its own: Owner and Record are then the same type.
template <typename Record>
Record& whole(Record& r) {
    return r;
}
// Must return a reference; with a copy, a setter would change a temporary and the descriptor would
// stay as it was.
LOBColumnDescriptor& column_part(LOBDescriptor& d) {
    return d.col_descriptor;
}

// Serves both the standalone column descriptor and the one nested in a LOBDescriptor. The prefix
// keeps their names apart: "" gives "int_1", "col_descriptor." gives "col_descriptor.int_1".
template <typename Record, typename Owner>
void add_column_fields(std::map<std::string, std::pair<Getter, Setter>>& f, Owner& (*part)(Record&),
                       const std::string& prefix) {
    using C = LOBColumnDescriptor;
    f[prefix + "text_size"] = field(&C::text_size, part);
    f[prefix + "text_1"] = field(&C::text_1, part);
    f[prefix + "text_2"] = field(&C::text_2, part);
    f[prefix + "text_3"] = field(&C::text_3, part);
    f[prefix + "short_1"] = field(&C::short_1, part);
    f[prefix + "short_2"] = field(&C::short_2, part);
    f[prefix + "int_1"] = field(&C::int_1, part);
    f[prefix + "int_2"] = field(&C::int_2, part);
    f[prefix + "int_3"] = field(&C::int_3, part);
    f[prefix + "int_4"] = field(&C::int_4, part);
    f[prefix + "int_5"] = field(&C::int_5, part);
    f[prefix + "int_6"] = field(&C::int_6, part);
    f[prefix + "int_7"] = field(&C::int_7, part);
}

// Field tables of the three records; the column part of a descriptor is "col_descriptor."
const std::map<std::string, std::pair<Getter, Setter>>& fields_of(nb::handle obj) {
    // The three tables are built once, on the first call and whatever the type of `obj`, and live
    // until the process ends, so callers may keep the returned reference. They share one map type
    // because the accessors hide the record type behind a handle.
    static const auto locator = [] {
        std::map<std::string, std::pair<Getter, Setter>> f;
        f["size"] = field(&LOBLocator::size, &whole<LOBLocator>);
        return f;
    }();
    static const auto column = [] {
        std::map<std::string, std::pair<Getter, Setter>> f;
        add_column_fields(f, &whole<LOBColumnDescriptor>, "");
        return f;
    }();
    static const auto descriptor = [] {
        using D = LOBDescriptor;
        std::map<std::string, std::pair<Getter, Setter>> f;
        auto w = &whole<D>;
        f["long_format_flag"] = field(&D::long_format_flag, w);
        f["header_1"] = field(&D::header_1, w);
        f["header_2"] = field(&D::header_2, w);
        f["header_3"] = field(&D::header_3, w);
        f["header_4"] = field(&D::header_4, w);
        f["magic"] = field(&D::magic, w);
        f["word_1"] = field(&D::word_1, w);
        f["word_2"] = field(&D::word_2, w);
        f["long_1"] = field(&D::long_1, w);
        f["long_2"] = field(&D::long_2, w);
        f["int_3"] = field(&D::int_3, w);
        f["name"] = field(&D::name, w);
        f["name_size"] = field(&D::name_size, w);
        add_column_fields(f, &column_part, "col_descriptor.");
        return f;
    }();
    // The table must match the object's type, as its accessors cast the handle to that table's
    // record.
    if (nb::isinstance<LOBLocator>(obj)) return locator;
    if (nb::isinstance<LOBColumnDescriptor>(obj)) return column;
    if (nb::isinstance<LOBDescriptor>(obj)) return descriptor;
    throw nb::type_error("a LOBLocator, LOBColumnDescriptor or LOBDescriptor is required");
}

}  // namespace

void bind_lob_structs(nb::module_& m) {
    m.def("lob_fields", [](nb::handle obj) {
        nb::dict result;
        // The map is walked in name order, so the dict of a LOBDescriptor starts with the
        // "col_descriptor." entries, ahead of "header_1".
        for (const auto& [name, access] : fields_of(obj)) result[name.c_str()] = access.first(obj);
        return result;
    });
    // The dotted names are no Python identifiers, so a test passes them by unpacking a dict, as in
    // **{"col_descriptor.int_1": 5}.
    m.def("set_lob_fields", [](nb::handle obj, nb::kwargs values) {
        const auto& fields = fields_of(obj);
        for (auto [key, value] : values) {
            const auto it = fields.find(nb::cast<std::string>(key));
            // Values are applied one at a time. An unknown name raises KeyError with that name,
            // and the fields set before it keep their new values.
            if (it == fields.end()) throw nb::key_error(nb::cast<std::string>(key).c_str());
            it->second.second(obj, value);
        }
    });
    m.def("raw_lob_locator", [](LOBLocator& l) { return l.get_raw_lob_locator(); });
    m.def("raw_lob_col_descriptor",
          [](LOBColumnDescriptor& c) { return c.get_raw_lob_col_descriptor(); });
    // A second overload under the same Python name: the argument's type selects it, and it gives
    // the image of the nested column part alone.
    m.def("raw_lob_col_descriptor",
          [](LOBDescriptor& d) { return d.col_descriptor.get_raw_lob_col_descriptor(); });
    m.def("raw_lob_descriptor", [](LOBDescriptor& d) { return d.get_raw_lob_descriptor(); });
    m.def("lob_read_long", [](LOBDescriptor& d, std::int64_t v) { return d.read_long(v); });
    // `size` is returned by value, so it outlives the temporary LOBStat it is read from.
    m.def(
        "lob_stat_size", [](nb::handle status) { return LOBStat::from_reply(status).size; },
        nb::arg("status").none());
}

}  // namespace nivradb::testing
