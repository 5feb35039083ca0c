#include "impl/protocol/protocol.hpp"

#include <cstdint>
#include <memory>
#include <utility>

#include "impl/message/message.hpp"
#include "impl/protocol/lock_hold.hpp"
#include "impl/sqli/reply.hpp"
#include "impl/sqli/sqli.hpp"
#include "impl/utils.hpp"
#include "impl/wire/packet.hpp"
#include "impl/wire/sqli_trace.hpp"
#include "impl/wire/transport.hpp"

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
    transport_ = &nb::cast<Transport&>(transport_obj);
    transport().max_packet_size = static_cast<std::int32_t>(size);
    send_buf_obj = nb::type<SendBuffer>()(size, Transport::flush_callback(transport_obj));
    send_buf_ = &nb::cast<SendBuffer&>(send_buf_obj);
    send_buf().transport = transport_obj;
    recv_buf_obj = nb::type<RecvBuffer>()(size);
    recv_buf_ = &nb::cast<RecvBuffer&>(recv_buf_obj);
    recv_buf().transport = transport_obj;
}

Transport& Protocol::transport() const {
    return *transport_;
}

SendBuffer& Protocol::send_buf() const {
    return *send_buf_;
}

RecvBuffer& Protocol::recv_buf() const {
    return *recv_buf_;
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
    ReadReply reply;
    ReplyRowSink* sink = nullptr;
    try {
        wire.check_idle();
        send_buf().reset();
        message.build_packet_data(send_buf());
        message.send(send_buf());
        recv_buf().wait_for_packets_sync();
        // Rows skip their tokens unless the trace is to show every token.
        if (ReplyCursor* cursor = message.reply_cursor(); cursor && !trace_enabled())
            sink = cursor->row_sink(message);
        if (sink)
            read_reply(recv_buf(), *sink, reply);
        else
            reply.tokens = get_sqlis_from_buffer(recv_buf());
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
    if (sink)
        message.process(reply, *sink);
    else
        message.process(reply.tokens);
    message.check_and_raise_exception();
    return 0;
}

namespace {

constexpr auto kEot = static_cast<std::uint16_t>(MsgType::eot);
constexpr auto kExit = static_cast<std::uint16_t>(MsgType::exit);
constexpr auto kTuple = static_cast<std::uint16_t>(MsgType::tuple);

// The rows of one reply together may take at most this many times MAX_BUFFER_SIZE on the
// wire (32 MiB with the built-in setting). A server fills a fetch reply up to the tuple
// buffer the request announced and may send more rows than were asked for, so the cap is
// generous; a reply that runs past it would never end, or exhaust memory first. Large
// objects and BYTE and TEXT values come in tokens of their own, bounded by their totals.
constexpr std::uint64_t kReplyRowsLimitFactor = 4;
// The SQ_TUPLE code, warning flag and size word in front of every row image.
constexpr std::uint64_t kRowHeaderSize = 8;

// Counts the bytes of a reply's rows against the cap: ERR_INVALID_REPLY past it.
class ReplyRowBudget {
public:
    explicit ReplyRowBudget(std::uint64_t max_buffer)
        : left_(max_buffer > UINT64_MAX / kReplyRowsLimitFactor
                    ? UINT64_MAX
                    : max_buffer * kReplyRowsLimitFactor) {}

    void take(std::uint64_t image_size) {
        const std::uint64_t bytes = kRowHeaderSize + image_size + (image_size & 1);
        if (bytes > left_) {
            raise_error("ERR_INVALID_REPLY",
                        {{"detail", nb::str("the rows of one reply exceed {} bytes "
                                            "(MAX_BUFFER_SIZE times {})")
                                        .attr("format")(limit(), kReplyRowsLimitFactor)}});
        }
        left_ -= bytes;
        used_ += bytes;
    }

private:
    std::uint64_t limit() const { return left_ + used_; }
    std::uint64_t left_;
    std::uint64_t used_ = 0;
};

nb::object read_token(RecvBuffer& buf, std::uint16_t code) {
    nb::object token = new_reply_token(code);
    Sqli& sqli = as_token(token);
    sqli.set_read_buf(buf);
    sqli.unpack();
    return token;
}

// An SQ_TUPLE body, read as its token reads it, decoded from the buffer in place.
void read_row(RecvBuffer& buf, ReplyRowSink& sink, DecodedRows& rows, std::uint64_t limit,
              ReplyRowBudget& budget) {
    buf.read_uint16();  // the warning flag, which only the token's text form shows
    const std::uint32_t size = buf.read_uint32();
    check_reply_count(size, 1, "row size", limit);
    budget.take(size);
    const ByteView image = buf.read_view(size);
    const std::size_t row = rows.count++;
    if (rows.error) return;  // the handling stops at the failed row
    rows.values.resize(rows.count * rows.width);
    try {
        sink.decode_row(image, rows.values.data() + row * rows.width);
    } catch (nb::python_error& e) {
        rows.failed_row = row;
        rows.error = std::make_unique<nb::python_error>(std::move(e));
    }
}

}  // namespace

nb::list get_sqlis_from_buffer(RecvBuffer& buf) {
    nb::list tokens;
    ReplyRowBudget budget(max_buffer_size());
    for (;;) {
        const std::uint16_t code = buf.read_uint16();
        nb::object token = read_token(buf, code);
        if (code == kTuple) budget.take(nb::cast<const SQ_TUPLE&>(token).tuple_size);
        tokens.append(std::move(token));
        if (code == kEot || code == kExit) break;
    }
    if (trace_enabled()) trace_recv(tokens);
    return tokens;
}

void read_reply(RecvBuffer& buf, ReplyRowSink& sink, ReadReply& reply) {
    reply.rows.width = sink.row_width();
    // Nothing that runs while a reply is read can change the limit: it is read once.
    const std::uint64_t limit = max_buffer_size();
    ReplyRowBudget budget(limit);
    for (;;) {
        const std::uint16_t code = buf.read_uint16();
        if (code == kTuple) {
            read_row(buf, sink, reply.rows, limit, budget);
            continue;
        }
        reply.rows_before.push_back(reply.rows.count);
        reply.tokens.append(read_token(buf, code));
        if (code == kEot || code == kExit) break;
    }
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
