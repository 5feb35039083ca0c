// Test access to the describe, reply, routine and large-object tokens and their
// descriptors: their fields (which Python cannot see), packing into a fresh send buffer and
// the negotiated features of a receive buffer.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/stl/string.h>

#include "impl/sqli/describe.hpp"
#include "impl/sqli/lob.hpp"
#include "impl/sqli/reply.hpp"
#include "impl/sqli/routine.hpp"
#include "impl/wire/packet.hpp"
#include "testing/bindings.hpp"

namespace nivradb::testing {

namespace {

// Reads and writes the named fields of one class; each returns false for other classes.
struct ClassFields {
    // Adds the fields of the object to the dict and returns true, or returns false with the dict
    // untouched, so a caller can pass the same dict to one entry after another.
    std::function<bool(nb::handle, nb::dict&)> get;
    // False means that the object is of another class. A field name unknown to the right class is
    // a KeyError instead, so the search does not go on to the other classes.
    std::function<bool(nb::handle, const std::string&, nb::handle)> set;
};

// T is named by the caller and the member types M are deduced from the pairs. The two lambdas hide
// both behind std::function, which lets classes with different fields stand in one vector. They
// capture the pairs by value, because the parameters are gone once this function returns while the
// table lives on.
template <typename T, typename... M>
ClassFields fields_of(std::pair<const char*, M T::*>... fields) {
    ClassFields c;
    c.get = [=](nb::handle obj, nb::dict& out) {
        T* p = nullptr;
        // A cast to a pointer accepts None and yields null, so the second test is needed to keep
        // None from being dereferenced; None then matches no class and ends in the TypeError of
        // the callers.
        if (!nb::try_cast<T*>(obj, p) || !p) return false;
        ((out[fields.first] = nb::cast(p->*(fields.second))), ...);
        return true;
    };
    c.set = [=](nb::handle obj, const std::string& name, nb::handle value) {
        T* p = nullptr;
        if (!nb::try_cast<T*>(obj, p) || !p) return false;
        bool found = false;
        // A generic lambda, because each pair has its own member type. The fold below cannot be
        // left early, so `found` turns the calls after the match into no-ops. The comparison is of
        // text, as `name` is a std::string.
        auto assign = [&](const auto& field) {
            if (found || name != field.first) return;
            using Member = std::remove_reference_t<decltype(p->*(field.second))>;
            // The decltype of the member access is a reference, hence the remove_reference above:
            // the cast has to produce a value of the member's own type. If the cast throws, the
            // assignment does not happen and the field keeps its old value.
            p->*(field.second) = nb::cast<Member>(value);
            found = true;
        };
        (assign(fields), ...);
        if (!found) throw nb::key_error(name.c_str());
        return true;
    };
    return c;
}

// Gives each pair exactly the type that fields_of deduces from, which a braced list could not. The
// member must be declared in T itself: a pointer to an inherited member has the base class as its
// class, and the pair would no longer match.
template <typename T, typename M>
std::pair<const char*, M T::*> f(const char* name, M T::* ptr) {
    return {name, ptr};
}

// The table is searched from the top and the first class that accepts the object wins, so a class
// derived from another one in the table would have to stand before it. The strings are the keys
// that tests see and pass; a field left out here is absent from wire_fields and a KeyError in
// set_wire_fields.
const std::vector<ClassFields>& all_fields() {
    static const std::vector<ClassFields> table = {
        fields_of<OutputField>(
            f("field_index", &OutputField::field_index),
            f("col_start_pos", &OutputField::col_start_pos), f("col_type", &OutputField::col_type),
            f("nullable", &OutputField::nullable),
            f("col_extended_builtin_id", &OutputField::col_extended_builtin_id),
            f("owner_name", &OutputField::owner_name),
            f("extended_name", &OutputField::extended_name),
            f("reference", &OutputField::reference), f("alignment", &OutputField::alignment),
            f("source_type", &OutputField::source_type), f("length", &OutputField::length)),
        fields_of<InputField>(
            f("name_flag", &InputField::name_flag), f("data_type", &InputField::data_type),
            f("extended_id", &InputField::extended_id), f("owner_name", &InputField::owner_name),
            f("extended_name", &InputField::extended_name), f("reference", &InputField::reference),
            f("alignment", &InputField::alignment), f("source_type", &InputField::source_type),
            f("length", &InputField::length), f("direction", &InputField::direction)),
        fields_of<ReturnValue>(
            f("data_type", &ReturnValue::data_type), f("indicator", &ReturnValue::indicator),
            f("precision", &ReturnValue::precision), f("data", &ReturnValue::data)),
        fields_of<SQ_DESCRIBE>(
            f("stmt_type", &SQ_DESCRIBE::stmt_type), f("stmt_id", &SQ_DESCRIBE::stmt_id),
            f("reserved", &SQ_DESCRIBE::reserved), f("tuple_size", &SQ_DESCRIBE::tuple_size),
            f("column_count", &SQ_DESCRIBE::column_count),
            f("string_table_size", &SQ_DESCRIBE::string_table_size),
            f("string_table", &SQ_DESCRIBE::string_table),
            f("output_fields", &SQ_DESCRIBE::output_fields)),
        fields_of<SQ_IDESCRIBE>(f("input_fields", &SQ_IDESCRIBE::input_fields),
                                f("count", &SQ_IDESCRIBE::count), f("flag", &SQ_IDESCRIBE::flag)),
        fields_of<SQ_TUPLE>(f("warning", &SQ_TUPLE::warning),
                            f("tuple_size", &SQ_TUPLE::tuple_size),
                            f("tuple_data", &SQ_TUPLE::tuple_data)),
        fields_of<SQ_DONE>(f("warning_code", &SQ_DONE::warning_code), f("rows", &SQ_DONE::rows),
                           f("row_id", &SQ_DONE::row_id), f("serial_id", &SQ_DONE::serial_id)),
        fields_of<SQ_INSERTDONE>(f("rowcount", &SQ_INSERTDONE::rowcount),
                                 f("serial8", &SQ_INSERTDONE::serial8),
                                 f("bigserial", &SQ_INSERTDONE::bigserial)),
        fields_of<SQ_ERR>(f("code", &SQ_ERR::code), f("isam_code", &SQ_ERR::isam_code),
                          f("offset", &SQ_ERR::offset), f("error_info", &SQ_ERR::error_info),
                          f("sql_state", &SQ_ERR::sql_state),
                          f("mi_error_msg", &SQ_ERR::mi_error_msg)),
        fields_of<SQ_XACTSTAT>(f("event", &SQ_XACTSTAT::event),
                               f("new_level", &SQ_XACTSTAT::new_level),
                               f("old_level", &SQ_XACTSTAT::old_level)),
        fields_of<SQ_COST>(f("cost_1", &SQ_COST::cost_1), f("cost_2", &SQ_COST::cost_2)),
        fields_of<SQ_TUPID>(f("first_rowid", &SQ_TUPID::first_rowid)),
        fields_of<SQ_GETROUTINE>(f("signature", &SQ_GETROUTINE::signature),
                                 f("send_fparam", &SQ_GETROUTINE::send_fparam),
                                 f("dbname", &SQ_GETROUTINE::dbname),
                                 f("handle", &SQ_GETROUTINE::handle),
                                 f("signature_length", &SQ_GETROUTINE::signature_length)),
        fields_of<SQ_EXFPROUTINE>(f("dbname", &SQ_EXFPROUTINE::dbname),
                                  f("handle", &SQ_EXFPROUTINE::handle),
                                  f("params_count", &SQ_EXFPROUTINE::params_count),
                                  f("fparams", &SQ_EXFPROUTINE::fparams)),
        fields_of<SQ_FPROUTINE>(f("return_values", &SQ_FPROUTINE::return_values),
                                f("return_count", &SQ_FPROUTINE::return_count)),
        fields_of<SQ_LODATA>(f("is_request", &SQ_LODATA::is_request),
                             f("offset", &SQ_LODATA::offset), f("optype", &SQ_LODATA::optype),
                             f("lo_fd", &SQ_LODATA::lo_fd), f("total_size", &SQ_LODATA::total_size),
                             f("chunk_size", &SQ_LODATA::chunk_size),
                             f("send_data", &SQ_LODATA::send_data), f("data", &SQ_LODATA::data)),
        fields_of<SQ_FILE>(f("optype", &SQ_FILE::optype), f("file_name", &SQ_FILE::file_name),
                           f("mode", &SQ_FILE::mode), f("flags", &SQ_FILE::flags),
                           f("offset", &SQ_FILE::offset), f("buffer_size", &SQ_FILE::buffer_size),
                           f("read_amount", &SQ_FILE::read_amount)),
        fields_of<SQ_FILE_READ>(f("total_size", &SQ_FILE_READ::total_size),
                                f("buffer_size", &SQ_FILE_READ::buffer_size),
                                f("data", &SQ_FILE_READ::data)),
    };
    return table;
}

// For an SQ_COST object, the entries before SQ_COST return false and leave `out` empty; its own
// entry then fills in cost_1 and cost_2, and the search stops there.
nb::dict wire_fields(nb::handle obj) {
    nb::dict out;
    for (const ClassFields& c : all_fields())
        if (c.get(obj, out)) return out;
    throw nb::type_error("not a describe, reply, routine or large-object class");
}

// The fields come as keyword arguments, for example set_wire_fields(err, code=-201, offset=5), and
// are assigned one by one in that order. An error at one name therefore leaves the fields before
// it already changed.
void set_wire_fields(nb::handle obj, nb::kwargs values) {
    for (auto [key, value] : values) {
        const std::string name = nb::cast<std::string>(key);
        bool done = false;
        // The assignment inside the condition is intended: `done` carries the result out of the
        // loop, to tell a finished assignment from an object that no entry recognised.
        for (const ClassFields& c : all_fields())
            if ((done = c.set(obj, name, value))) break;
        if (!done) throw nb::type_error("not a describe, reply, routine or large-object class");
    }
}

}  // namespace

// The helpers are meant to be combined. To test decoding, fill a receive buffer, call unpack_token
// and look at wire_fields; to test encoding, set the fields with set_wire_fields and compare the
// bytes from packed_token.
void bind_reply_tokens(nb::module_& m) {
    m.def("wire_fields", &wire_fields, nb::arg("obj"));
    m.def("set_wire_fields", &set_wire_fields, nb::arg("obj"), nb::arg("values"));
    m.def("set_negotiated_features", [](RecvBuffer& buf, nb::object features) {
        buf.negotiated_features = std::move(features);
    });
    // The unread bytes of a receive buffer, without pulling more.
    m.def("unread", [](RecvBuffer& buf) { return buf.get_data(buf.pos()); });
    m.def(
        "unpack_token",
        [](nb::handle token, nb::handle buf) {
            Sqli& t = as_token(token);
            // The buffer has to be attached first, since unpack takes no argument and reads from
            // the one set here. The results stay in the token's fields, so nothing is returned.
            t.set_read_buf(buf);
            t.unpack();
        },
        nb::arg("token"), nb::arg("buf"));
    m.def(
        "packed_token",
        [](nb::handle token) {
            // The buffer is created through its Python type because set_write_buf takes a Python
            // object. Being new for each call, it holds nothing from an earlier token, and the
            // local reference keeps it alive until its bytes have been read out below.
            nb::object buf = nb::type<SendBuffer>()();
            Sqli& t = as_token(token);
            t.set_write_buf(buf);
            t.pack();
            return nb::inst_ptr<SendBuffer>(buf)->get_data();
        },
        nb::arg("token"));
}

}  // namespace nivradb::testing
