#include "impl/protocol/protocol.hpp"

#include <cstdint>
#include <memory>
#include <optional>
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
    return process_message(message);
}

int Protocol::process_message(Message& message) {
    if (request_lock.is_none()) request_lock = module_attr("threading").attr("RLock")();
    LockHold hold(request_lock);
    // The trace switch is read once for the whole exchange, reply handling included.
    const TraceSwitchScope trace_switch;

    Transport& wire = transport();
    const std::uint64_t sent_before = wire.bytes_sent();
    ReadReply reply;
    ReplyRowSink* sink = nullptr;
    try {
        const Transport::ExchangeScope socket_reading(wire);
        wire.check_idle();
        send_buf().reset();
        message.build_packet_data(send_buf());
        message.send(send_buf());
        recv_buf().wait_for_packets_sync();
        if (ReplyCursor* cursor = message.reply_cursor()) sink = cursor->row_sink(message);
        read_reply(recv_buf(), sink, reply);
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
    message.process(reply, sink);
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

// An SQ_TUPLE body as it comes: the warning flag and the row image, a view into the buffer
// that is valid until the buffer is read again.
struct RowBody {
    std::uint16_t warning = 0;
    ByteView image;
};

// Reads an SQ_TUPLE body, its size checked and counted against the reply's cap before the
// image is waited for.
RowBody read_row(RecvBuffer& buf, std::uint64_t limit, ReplyRowBudget& budget) {
    RowBody row;
    row.warning = buf.read_uint16();
    const std::uint32_t size = buf.read_uint32();
    if (size > limit) check_reply_count(size, 1, "row size", limit);
    budget.take(size);
    row.image = buf.read_view(size);
    return row;
}

// Decodes a row image into the next row of `rows`. After a failed row the rows are only
// counted: the handling never gets past the failed one.
void decode_row(ReplyRowSink& sink, ByteView image, DecodedRows& rows) {
    if (rows.error) {
        ++rows.count;
        return;
    }
    const std::size_t row = rows.count;
    nb::object* out = rows.add_row();
    try {
        sink.decode_row(image, out);
    } catch (nb::python_error& e) {
        rows.failed_row = row;
        rows.error = std::make_unique<nb::python_error>(std::move(e));
    }
}

// The interpreter's errors that a token reader raises for bytes it cannot take as the
// reply's structure: a value no Python object can hold (ValueError, OverflowError), an
// operation code it does not know (NotImplementedError), a field of the wrong kind
// (TypeError, LookupError). An error of the socket layer is none of them, also where its
// class derives from one (as the TLS layer's certificate error derives from ValueError).
bool is_unreadable_reply_error(const nb::python_error& e) {
    if (e.matches(PyExc_OSError)) return false;
    return e.matches(PyExc_ValueError) || e.matches(PyExc_ArithmeticError) ||
           e.matches(PyExc_NotImplementedError) || e.matches(PyExc_TypeError) ||
           e.matches(PyExc_LookupError);
}

}  // namespace

void read_reply(RecvBuffer& buf, ReplyRowSink* sink, ReadReply& reply) {
    try {
        get_sqlis_from_buffer(buf, sink, reply);
    } catch (nb::python_error& e) {
        if (!is_unreadable_reply_error(e)) throw;
        nb::object detail = checked(
            PyUnicode_FromFormat("%s: %S", Py_TYPE(e.value().ptr())->tp_name, e.value().ptr()));
        raise_error_from(e, "ERR_INVALID_REPLY", {{"detail", detail}});
    }
}

void get_sqlis_from_buffer(RecvBuffer& buf, ReplyRowSink* sink, ReadReply& reply) {
    // Nothing that runs while a reply is read can change the limit: it is read once.
    const std::uint64_t limit = max_buffer_size();
    ReplyRowBudget budget(limit);
    DecodedRows* rows = sink ? &reply.begin_rows(*sink) : nullptr;
    // The trace shows the reply as its tokens. Rows that a sink decodes have none: only for
    // the trace are tokens made of them, from the bytes the decoder read.
    const bool traced = trace_enabled();
    std::optional<nb::list> shown;  // the reply as the trace shows it, when it differs
    if (traced && sink) shown.emplace();
    for (;;) {
        const std::uint16_t code = buf.read_uint16();
        nb::object token;
        if (code == kTuple) {
            const RowBody row = read_row(buf, limit, budget);
            if (sink) {
                decode_row(*sink, row.image, *rows);
                if (shown) shown->append(tuple_token(buf, row.warning, row.image));
                continue;
            }
            token = tuple_token(buf, row.warning, row.image);
        } else if (code == kEot && !traced) {
            // The end of the reply carries nothing and has no handler: a token is made of
            // it only for the trace.
            break;
        } else {
            token = read_token(buf, code);
        }
        reply.rows_before.push_back(rows ? rows->count : 0);
        if (shown) shown->append(token);
        reply.tokens.append(std::move(token));
        if (code == kEot || code == kExit) break;
    }
    if (traced) trace_recv(shown ? *shown : reply.tokens);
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
