/*
 * Writes and reads the bodies of the tokens that open a session, control transactions and query
 * their state, and binds these classes to Python. Each pack runs the base pack first and then
 * appends its own fields to the same send buffer, so the order of the write calls is the wire
 * layout. Tokens whose code is the whole message have no method here and are only registered.
 */
#include "impl/sqli/control_tokens.hpp"

namespace nivradb {

namespace {

ByteView text_bytes(std::string_view s) {
    return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

}  // namespace

void SQ_ROLLBACK::pack() {
    Sqli::pack();
    out().write_uint16(reserved);
}

void SQ_DBOPEN::pack() {
    Sqli::pack();
    SendBuffer& buf = out();
    buf.write_bytes_with_length16(field_bytes(dbname));
    buf.write_uint16(reserved);
}

void SQ_TXSTATE::unpack() {
    // The word is read unsigned and kept signed, so 0xFFFF becomes -1, the value a token has
    // before any answer.
    tx_state = static_cast<std::int16_t>(in().read_uint16());
}

nb::str SQ_TXSTATE::text(nb::handle) const {
    TextForm form("SQ_TXSTATE", msg_type);
    // A token still at -1 prints no state line, which is how the question appears in a trace.
    if (tx_state != -1) form.line_signed("tx_state", tx_state);
    return form.str();
}

void SQ_INFO::pack() {
    Sqli::pack();
    SendBuffer& buf = out();
    for (std::uint16_t word : {info_word_1, info_word_2, info_word_3, info_word_4})
        buf.write_uint16(word);
    for (const EnvEntry& entry : kEnv) {
        buf.write_bytes_with_length16(text_bytes(entry.key));
        buf.write_bytes_with_length16(text_bytes(entry.value));
    }
    // No entry count is sent, so the list needs an end mark: four zero bytes, the same as two zero
    // 16-bit lengths, an empty key with an empty value.
    static constexpr std::byte kTerminator[4] = {};
    buf.write_bytes(ByteView(kTerminator));
}

void SQ_PROTOCOLS::pack() {
    Sqli::pack();
    out().write_bytes_with_length16(field_bytes(protocols));
}

void SQ_PROTOCOLS::unpack() {
    // The answer replaces whatever bytes the token held before.
    protocols = in().read_bytes_with_length16();
}

std::size_t SQ_PROTOCOLS::msg_length() const {
    // Raises what Python's len(None) raises. text() calls this too, so printing a token without
    // feature bytes also fails with TypeError.
    if (protocols.is_none()) throw nb::type_error("object of type 'NoneType' has no len()");
    return field_bytes(protocols).size();
}

nb::str SQ_PROTOCOLS::text(nb::handle) const {
    return TextForm("SQ_PROTOCOLS", msg_type)
        .line("size", msg_length())
        .raw("\n        data: \n")
        .raw(hex_dump_text(protocols))
        .str();
}

void register_session_tokens(ClassRegistry& reg) {
    reg.add("SQ_EOT", [](nb::module_& m) { bind_plain_token<SQ_EOT>(m, "SQ_EOT"); });
    reg.add("SQ_EXIT", [](nb::module_& m) { bind_plain_token<SQ_EXIT>(m, "SQ_EXIT"); });
    reg.add("SQ_COMMIT", [](nb::module_& m) { bind_plain_token<SQ_COMMIT>(m, "SQ_COMMIT"); });
    reg.add("SQ_ROLLBACK", [](nb::module_& m) { bind_plain_token<SQ_ROLLBACK>(m, "SQ_ROLLBACK"); });
    reg.add("SQ_BEGIN", [](nb::module_& m) { bind_plain_token<SQ_BEGIN>(m, "SQ_BEGIN"); });
    reg.add("SQ_TXSTATE", [](nb::module_& m) { bind_plain_token<SQ_TXSTATE>(m, "SQ_TXSTATE"); });
    reg.add("SQ_INFO", [](nb::module_& m) { bind_plain_token<SQ_INFO>(m, "SQ_INFO"); });
    reg.add("SQ_DBOPEN", [](nb::module_& m) {
        nb::class_<SQ_DBOPEN, Sqli>(m, "SQ_DBOPEN")
            .def(
                "__init__",
                [](SQ_DBOPEN* self, nb::handle dbname) {
                    // nanobind passes __init__ unconstructed storage, hence the placement new. The
                    // argument is converted first, so a rejected value leaves nothing constructed.
                    new (self) SQ_DBOPEN(arg_bytes_or_none(dbname, "dbname"));
                },
                nb::arg("dbname").none());
    });
    reg.add("SQ_PROTOCOLS", [](nb::module_& m) {
        nb::class_<SQ_PROTOCOLS, Sqli>(m, "SQ_PROTOCOLS")
            .def(
                "__init__",
                [](SQ_PROTOCOLS* self, nb::handle protocols) {
                    new (self) SQ_PROTOCOLS(arg_bytes_or_none(protocols, "protocols"));
                },
                nb::arg("protocols").none() = nb::none())
            .def_prop_ro("msg_length", &SQ_PROTOCOLS::msg_length);
    });
}

}  // namespace nivradb
