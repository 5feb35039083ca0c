#include "impl/protocol/protocol.hpp"

#include <utility>

#include "impl/message/message.hpp"
#include "impl/packet.hpp"
#include "impl/protocol/lock_hold.hpp"
#include "impl/sqli/sqli.hpp"
#include "impl/sqli_trace.hpp"
#include "impl/transport.hpp"
#include "impl/utils.hpp"

namespace nivradb {

namespace {

std::uint64_t init_buffer_size() {
    return nb::cast<std::uint64_t>(module_attr("INIT_BUFFER_SIZE"));
}

}  // namespace

Protocol::Protocol() {
    login.asf_flags = nb::cast<std::int32_t>(module_attr("ASF_AMBIG_SEOL"));
    const std::uint64_t size = init_buffer_size();
    transport_obj = nb::type<Transport>()();
    transport().max_packet_size = static_cast<std::int32_t>(size);
    send_buf_obj = nb::type<SendBuffer>()(size, Transport::flush_callback(transport_obj));
    send_buf().transport = transport_obj;
    recv_buf_obj = nb::type<RecvBuffer>()(size);
    recv_buf().transport = transport_obj;
}

Transport& Protocol::transport() const {
    return nb::cast<Transport&>(transport_obj);
}

SendBuffer& Protocol::send_buf() const {
    return nb::cast<SendBuffer&>(send_buf_obj);
}

RecvBuffer& Protocol::recv_buf() const {
    return nb::cast<RecvBuffer&>(recv_buf_obj);
}

SessionParts Protocol::session_parts() {
    return SessionParts{transport(), send_buf(), recv_buf(), login, tls};
}

void Protocol::disconnect() {
    transport().disconnect();
}

void Protocol::break_session(Message* message) {
    // Called while the exchange's error is on its way out: a failing close must not hide it.
    try {
        transport().disconnect();
    } catch (nb::python_error& e) {
        e.discard_as_unraisable("closing the socket of a broken session");
    }
    if (message) {
        try {
            message->connection().server_connected = false;
        } catch (nb::python_error&) {
            // A request without a connection has no session flag to clear.
        }
    }
}

int Protocol::process_message(nb::handle message_obj) {
    Message& message = as_message(message_obj);
    const nb::object keep_alive = nb::borrow(message_obj);
    if (request_lock.is_none()) request_lock = module_attr("threading").attr("RLock")();
    LockHold hold(request_lock);

    Transport& wire = transport();
    const std::uint64_t sent_before = wire.bytes_sent();
    nb::list tokens;
    try {
        wire.check_idle();
        send_buf().reset();
        message.build_packet_data(send_buf());
        message.send(send_buf());
        recv_buf().wait_for_packets_sync();
        tokens = get_sqlis_from_buffer(recv_buf());
        // A reply ends with its last token: bytes after it mean the two sides no longer
        // agree on where replies begin, and nothing read can be trusted.
        if (recv_buf().available() != 0) {
            raise_error("ERR_INVALID_REPLY",
                        {{"detail", nb::str("the server sent bytes after the end of its reply")}});
        }
    } catch (...) {
        // Once any byte left, the server may answer a request we no longer wait for.
        if (wire.bytes_sent() != sent_before || wire.broken()) break_session(&message);
        throw;
    }
    // The whole reply is read: the stream is in step whatever its handling does.
    message.process(tokens);
    message.check_and_raise_exception();
    return 0;
}

nb::list get_sqlis_from_buffer(RecvBuffer& buf) {
    constexpr auto kEot = static_cast<std::uint16_t>(MsgType::eot);
    constexpr auto kExit = static_cast<std::uint16_t>(MsgType::exit);
    nb::list tokens;
    for (;;) {
        const std::uint16_t code = buf.read_uint16();
        nb::object token = new_reply_token(code);
        Sqli& sqli = as_token(token);
        sqli.set_read_buf(buf);
        sqli.unpack();
        tokens.append(token);
        if (code == kEot || code == kExit) break;
    }
    if (trace_enabled()) trace_recv(tokens);
    return tokens;
}

Protocol& as_protocol(nb::handle obj) {
    Protocol* protocol = nullptr;
    if (!nb::try_cast<Protocol*>(obj, protocol) || !protocol)
        raise_cannot_convert(obj, "nivradb.driver.Protocol");
    return *protocol;
}

}  // namespace nivradb

#include "impl/bindings.hpp"

namespace nivradb {

void bind_protocol_class(nb::module_& m) {
    nb::class_<Protocol> cls(m, "Protocol");
    cls.def(nb::init<>());
    bind_protocol_session(cls);
}

}  // namespace nivradb
