/*
 * Fills the send buffer for the session-level requests. Each build makes its tokens as Python
 * objects, gathers them in one list and hands that list to the SQLI writer in a single call;
 * nothing is sent here. Only the protocol and database requests carry values, read from module
 * state and the connection when the packet is built.
 */
#include "impl/message/session_requests.hpp"

#include "impl/module_state.hpp"
#include "impl/process_watch.hpp"
#include "impl/sqli/control_tokens.hpp"
#include "impl/sqli/sqli_writer.hpp"
#include "impl/wire/field_limit.hpp"
#include "impl/wire/packet.hpp"

namespace nivradb {

namespace {

// Makes each token from its class (so that the trace names the class) and writes the list.
template <typename... Tokens>
void write_tokens(SendBuffer& buf, const Tokens&... tokens) {
    // The fold appends from left to right, so the argument order is the order on the wire.
    nb::list list;
    (list.append(tokens), ...);
    write_sqlis_to_buffer(list, buf);
}

template <typename T>
nb::object token() {
    // Python owns the new token from here and frees it with its last reference.
    return nb::cast(new T(), nb::rv_policy::take_ownership);
}

nb::object eot() {
    return token<SQ_EOT>();
}

}  // namespace

void ProtocolMessage::build_packet_data(SendBuffer& buf) {
    write_tokens(buf,
                 nb::cast(new SQ_PROTOCOLS(state().protocol_header), nb::rv_policy::take_ownership),
                 eot());
}

void InfoMessage::build_packet_data(SendBuffer& buf) {
    write_tokens(buf, token<SQ_INFO>(), eot());
}

void OpenDBMessage::build_packet_data(SendBuffer& buf) {
    const MessageConnection& conn = connection();
    // The name is encoded before any token exists: a name the codec refuses writes nothing.
    nb::object name = conn.dbname;
    // A name of None skips encoding and goes into the token as None.
    if (!name.is_none()) {
        nb::object locale = conn.client_locale;
        // Without a locale, str.encode uses its default, UTF-8.
        name = locale.is_none() ? call_foreign_method(name, "encode", ExitWait::none)
                                : call_foreign_method(name, "encode", {locale}, ExitWait::none);
        // The limit counts encoded bytes, not characters: 40000 two-byte characters make 80000
        // bytes, over the 65535 that 16 bits hold.
        if (PyBytes_Check(name.ptr()))
            checked_field<std::uint16_t>("database name length", PyBytes_GET_SIZE(name.ptr()),
                                         FieldKind::length);
    }
    write_tokens(buf, nb::cast(new SQ_DBOPEN(std::move(name)), nb::rv_policy::take_ownership),
                 eot());
}

void BeginMessage::build_packet_data(SendBuffer& buf) {
    write_tokens(buf, token<SQ_BEGIN>(), eot());
}

void CommitMessage::build_packet_data(SendBuffer& buf) {
    write_tokens(buf, token<SQ_COMMIT>(), eot());
}

void RollbackMessage::build_packet_data(SendBuffer& buf) {
    write_tokens(buf, token<SQ_ROLLBACK>(), eot());
}

void PingMessage::build_packet_data(SendBuffer& buf) {
    write_tokens(buf, token<SQ_TXSTATE>(), eot());
}

// Same tokens as the ping; the two requests differ only in their class.
void TxStateMessage::build_packet_data(SendBuffer& buf) {
    write_tokens(buf, token<SQ_TXSTATE>(), eot());
}

void CloseConnectionMessage::build_packet_data(SendBuffer& buf) {
    write_tokens(buf, token<SQ_EXIT>());
}

void EotMessage::build_packet_data(SendBuffer& buf) {
    write_tokens(buf, eot());
}

}  // namespace nivradb
