/*
 * Writes the bodies of the statement and cursor request tokens, gives their trace text and
 * registers their Python classes. Each pack() here first calls Sqli::pack() for the message code
 * and then appends its fields in wire order, so reordering the writes changes the protocol. Python
 * constructors check and narrow their arguments up front, which lets pack() write the stored
 * integers without further range checks. Byte strings may still be None until packing, where
 * field_bytes refuses them.
 */
#include "impl/sqli/statement.hpp"

#include "impl/process_watch.hpp"

namespace nivradb {

void SQ_COMMAND::pack() {
    Sqli::pack();
    SendBuffer& buf = out();
    buf.write_uint16(reserved);
    // A None command raises TypeError only here, when the code and the reserved field are already
    // in the buffer.
    buf.write_bytes_with_length32(field_bytes(command));
}

void SQ_PREPARE::pack() {
    Sqli::pack();
    SendBuffer& buf = out();
    // The count precedes the statement text. The Python constructor takes only the statement, so
    // the count is not among its arguments.
    buf.write_uint16(inputs_count);
    buf.write_bytes_with_length32(field_bytes(statement));
}

// A None statement is shown as None although pack() would refuse it. Decoding calls into Python,
// so bytes that are invalid in the token's encoding make the trace text raise.
nb::str SQ_PREPARE::text(nb::handle) const {
    // The trace shows the statement as text, decoded with the connection's locale.
    nb::object command = statement.is_none()
                             ? nb::none()
                             : call_foreign_method(statement, "decode", {encoding}, ExitWait::none);
    return TextForm("SQ_PREPARE", msg_type)
        .line("inputs_count", inputs_count)
        .line_repr("command", command)
        .str();
}

void SQ_CURNAME::pack() {
    Sqli::pack();
    // The name has a 16-bit length prefix, unlike the 32-bit one before command and statement
    // text.
    out().write_bytes_with_length16(field_bytes(name));
}

nb::str SQ_CURNAME::text(nb::handle) const {
    return TextForm("SQ_CURNAME", msg_type).line_repr("name", name).str();
}

void SQ_ID::pack() {
    Sqli::pack();
    out().write_uint16(stmt_id);
}

nb::str SQ_ID::text(nb::handle) const {
    return TextForm("SQ_ID", msg_type).line("id", stmt_id).str();
}

void SQ_NFETCH::pack() {
    Sqli::pack();
    SendBuffer& buf = out();
    // The body is six bytes, four for the buffer size and two for the array size, so the token
    // takes eight with its code.
    buf.write_uint32(tuple_buffer_size);
    buf.write_uint16(fetch_array_size);
}

nb::str SQ_NFETCH::text(nb::handle) const {
    return TextForm("SQ_NFETCH", msg_type)
        .line("tuple buffer size", tuple_buffer_size)
        .line("fetch array size", fetch_array_size)
        .str();
}

void SQ_SFETCH::pack() {
    // The wire puts the scroll type and position before the buffer size.
    Sqli::pack();
    SendBuffer& buf = out();
    buf.write_uint16(scrolltype);
    buf.write_uint32(offset);
    buf.write_uint32(tuple_buffer_size);
}

nb::str SQ_SFETCH::text(nb::handle) const {
    // Follows the constructor's argument order, not the byte order of pack(), so a trace must not
    // be read as the wire layout.
    return TextForm("SQ_SFETCH", msg_type)
        .line("tuple buffer size", tuple_buffer_size)
        .line("scrolltype", scrolltype)
        .line("offset", offset)
        .str();
}

void SQ_CURID::pack() {
    Sqli::pack();
    // The cursor id takes eight bytes on the wire, where the statement id of SQ_ID takes two.
    out().write_uint64(cur_id);
}

nb::str SQ_CURID::text(nb::handle) const {
    return TextForm("SQ_CURID", msg_type).line("cur_id", cur_id).str();
}

void register_statement_tokens(ClassRegistry& reg) {
    // The lambdas only get stored here and run later from bind_in_order, so the sequence of these
    // add() calls does not decide the binding order.
    reg.add("SQ_COMMAND", [](nb::module_& m) {
        nb::class_<SQ_COMMAND, Sqli>(m, "SQ_COMMAND")
            .def(
                "__init__",
                [](SQ_COMMAND* self, nb::handle command) {
                    // none() on the argument lets None reach arg_bytes_or_none, which accepts it.
                    // The conversion runs before the constructor, so a wrong type raises with no
                    // token built.
                    new (self) SQ_COMMAND(arg_bytes_or_none(command, "command"));
                },
                nb::arg("command").none());
    });
    reg.add("SQ_PREPARE", [](nb::module_& m) {
        nb::class_<SQ_PREPARE, Sqli>(m, "SQ_PREPARE")
            .def(
                "__init__",
                [](SQ_PREPARE* self, nb::handle statement) {
                    new (self) SQ_PREPARE(arg_bytes_or_none(statement, "statement"));
                },
                nb::arg("statement").none());
    });
    reg.add("SQ_CURNAME", [](nb::module_& m) {
        nb::class_<SQ_CURNAME, Sqli>(m, "SQ_CURNAME")
            .def(
                "__init__",
                [](SQ_CURNAME* self, nb::handle name) {
                    new (self) SQ_CURNAME(arg_bytes_or_none(name, "name"));
                },
                nb::arg("name").none());
    });
    reg.add("SQ_ID", [](nb::module_& m) {
        // None gets past nanobind here too, but arg_uint16 then raises TypeError for it. An id of
        // 65536 raises OverflowError instead of wrapping to 0.
        nb::class_<SQ_ID, Sqli>(m, "SQ_ID")
            .def(
                "__init__", [](SQ_ID* self, nb::handle id) { new (self) SQ_ID(arg_uint16(id)); },
                nb::arg("stmt_id").none());
    });
    reg.add("SQ_NFETCH", [](nb::module_& m) {
        nb::class_<SQ_NFETCH, Sqli>(m, "SQ_NFETCH")
            .def(
                "__init__",
                [](SQ_NFETCH* self, nb::handle size, nb::handle array_size) {
                    // Converted in its own statement because C++ does not fix the order in which
                    // function arguments are evaluated. When both values are bad, the error is the
                    // one for the buffer size.
                    const std::uint32_t s = arg_uint32(size);
                    new (self) SQ_NFETCH(s, arg_uint16(array_size));
                },
                nb::arg("tuple_buffer_size").none(), nb::arg("fetch_array_size").none());
    });
    reg.add("SQ_SFETCH", [](nb::module_& m) {
        nb::class_<SQ_SFETCH, Sqli>(m, "SQ_SFETCH")
            .def(
                "__init__",
                [](SQ_SFETCH* self, nb::handle size, nb::handle scrolltype, nb::handle offset) {
                    // Separate statements again fix the order of the checks: size, then scroll
                    // type, then offset.
                    const std::uint32_t s = arg_uint32(size);
                    const std::uint16_t t = arg_uint16(scrolltype);
                    new (self) SQ_SFETCH(s, t, arg_uint32(offset));
                },
                nb::arg("tuple_buffer_size").none(), nb::arg("scrolltype").none(),
                nb::arg("offset").none());
    });
    reg.add("SQ_CURID", [](nb::module_& m) {
        // arg_uint64 admits the whole unsigned range, so ids of 2^63 and above can be given from
        // Python.
        nb::class_<SQ_CURID, Sqli>(m, "SQ_CURID")
            .def(
                "__init__",
                [](SQ_CURID* self, nb::handle id) { new (self) SQ_CURID(arg_uint64(id)); },
                nb::arg("cur_id").none());
    });
    // Extra arguments to the classes bound through bind_plain_token are dropped silently, while
    // SQ_RELEASE raises TypeError for them.
    reg.add("SQ_OPEN", [](nb::module_& m) { bind_plain_token<SQ_OPEN>(m, "SQ_OPEN"); });
    reg.add("SQ_EXECUTE", [](nb::module_& m) { bind_plain_token<SQ_EXECUTE>(m, "SQ_EXECUTE"); });
    reg.add("SQ_CLOSE", [](nb::module_& m) { bind_plain_token<SQ_CLOSE>(m, "SQ_CLOSE"); });
    reg.add("SQ_RELEASE", [](nb::module_& m) {
        // Unlike the other code-only tokens, this one takes no argument at all.
        nb::class_<SQ_RELEASE, Sqli>(m, "SQ_RELEASE").def(nb::init<>());
    });
    reg.add("SQ_EXSELECT", [](nb::module_& m) { bind_plain_token<SQ_EXSELECT>(m, "SQ_EXSELECT"); });
    reg.add("SQ_NDESCRIBE",
            [](nb::module_& m) { bind_plain_token<SQ_NDESCRIBE>(m, "SQ_NDESCRIBE"); });
    reg.add("SQ_SCROLL", [](nb::module_& m) { bind_plain_token<SQ_SCROLL>(m, "SQ_SCROLL"); });
    reg.add("SQ_WANTDONE", [](nb::module_& m) { bind_plain_token<SQ_WANTDONE>(m, "SQ_WANTDONE"); });
    reg.add("SQ_CIDESCRIBE",
            [](nb::module_& m) { bind_plain_token<SQ_CIDESCRIBE>(m, "SQ_CIDESCRIBE"); });
}

}  // namespace nivradb
