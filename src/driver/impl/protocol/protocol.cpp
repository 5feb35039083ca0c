#include "impl/protocol/protocol.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "impl/message/message.hpp"
#include "impl/process_watch.hpp"
#include "impl/protocol/reply_budget.hpp"
#include "impl/sqli/bind.hpp"
#include "impl/sqli/lob.hpp"
#include "impl/sqli/reply.hpp"
#include "impl/sqli/sqli.hpp"
#include "impl/utils.hpp"
#include "impl/wire/bytes_builder.hpp"
#include "impl/wire/packet.hpp"
#include "impl/wire/sqli_trace.hpp"
#include "impl/wire/transport.hpp"

namespace nivradb {

namespace {

std::uint64_t init_buffer_size() {
    return nb::cast<std::uint64_t>(module_attr("INIT_BUFFER_SIZE"));
}

// The bounds of the reply to `message`, by what it asked for; read once the request is
// sent (sending prepares what a request reads).
ReplyLimits reply_limits(const Message& message) {
    ReplyLimits limits;
    limits.budget = reply_budget(max_buffer_size(), message.reply_allowance());
    limits.lob_asked = message.lob_bytes_asked();
    return limits;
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
    request_lock = std::make_shared<RequestLock>();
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
    return SessionParts{transport(), send_buf(), recv_buf(), login, tls_context};
}

void Protocol::disconnect() {
    drop_deferred_ends();
    transport().disconnect();
}

void Protocol::interrupt() noexcept {
    transport().interrupt();
}

void Protocol::defer_statement_end(const StatementEnd& end) {
    const std::lock_guard<std::mutex> guard(deferred_mutex_);
    deferred_.push_back(end);
}

void Protocol::drop_deferred_ends() noexcept {
    const std::lock_guard<std::mutex> guard(deferred_mutex_);
    deferred_.clear();
}

void Protocol::break_session(Message* message) {
    drop_deferred_ends();
    // Called while the exchange's error is on its way out: a failing close must not hide it.
    try {
        transport().disconnect();
    } catch (nb::python_error& e) {
        report_unraisable(e, "closing the socket of a broken session");
    }
    if (message) {
        try {
            message->connection().end_session(SessionEnd::lost);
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
    LockHold hold(*request_lock);
    WireTurn::refuse_nested(wire_state_, send_buf().length(), transport());
    send_deferred_ends(message);
    exchange(message);
    message.check_and_raise_exception();
    return 0;
}

void Protocol::send_deferred_ends(Message& next) {
    std::vector<StatementEnd> ends;
    {
        const std::lock_guard<std::mutex> guard(deferred_mutex_);
        if (deferred_.empty() || next.conn_impl().is_none()) return;
        ends.swap(deferred_);
    }
    const auto end_statement = [&](std::uint16_t id, bool release) {
        StatementEndMessage end(id, release);
        end.set_conn_impl(next.conn_impl(), &next.connection());
        exchange(end);
        if (!end.error_occurred) return;
        try {
            end.check_and_raise_exception();
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            report_unraisable(e, "ending the statement of a collected cursor");
        }
    };
    for (std::size_t i = 0; i < ends.size(); ++i) {
        try {
            if (ends[i].close_cursor) end_statement(ends[i].statement_id, false);
            if (ends[i].release) end_statement(ends[i].statement_id, true);
        } catch (const std::exception&) {
            // The rest wait for the next request, unless the session is over.
            if (!transport().socket().is_none() && !transport().broken()) {
                const std::lock_guard<std::mutex> guard(deferred_mutex_);
                deferred_.insert(deferred_.begin(),
                                 ends.begin() + static_cast<std::ptrdiff_t>(i + 1), ends.end());
            }
            throw;
        }
    }
}

void Protocol::exchange(Message& message) {
    // The trace switch is read once for the whole exchange, reply handling included.
    const TraceSwitchScope trace_switch;

    Transport& wire = transport();
    ReadReply reply;
    ReplyRowSink* sink = nullptr;
    WireTurn turn(wire_state_, wire);
    try {
        const Transport::ExchangeScope socket_reading(wire);
        wire.check_idle();
        send_buf().reset();
        message.build_packet_data(send_buf());
        message.send(send_buf());
        const ReplyLimits limits = reply_limits(message);
        if (PyBytes_Check(message.recv_data.ptr())) {
            reply.blob.emplace(limits.byte_value_ceiling);
            reply.blob->append(bytes_view(nb::borrow<nb::bytes>(message.recv_data)));
        }
        recv_buf().wait_for_packets_sync();
        if (ReplyCursor* cursor = message.reply_cursor()) sink = cursor->row_sink(message);
        read_reply(recv_buf(), sink, reply, limits);
        // A reply ends with its last token: bytes after it mean the two sides no longer
        // agree on where replies begin, and nothing read can be trusted.
        if (recv_buf().available() != 0) {
            raise_error("ERR_INVALID_REPLY",
                        {{"detail", nb::str("the server sent bytes after the end of its reply")}});
        }
    } catch (const std::exception& e) {
        // Once any byte of this request left, the server may answer a request we no longer
        // wait for. The bytes of exchanges nested before it wrote anything (a temporary
        // large object made while its values are typed) were answered in full: the turn's
        // baseline counts them as none of this request's.
        if (wire.bytes_sent() != wire_state_.baseline || wire.broken()) break_session(&message);
        // A time-out says which server it waited for and which setting ran out.
        const auto* error = dynamic_cast<const nb::python_error*>(&e);
        if (error && !timeout_place.is_none() && error->matches(PyExc_TimeoutError)) {
            nb::object replacement =
                call_foreign(nb::handle(PyExc_TimeoutError),
                             {format_text("timed out: {}", timeout_place)}, ExitWait::none);
            PyException_SetCause(replacement.ptr(), Py_NewRef(error->value().ptr()));
            PyException_SetContext(replacement.ptr(), Py_NewRef(error->value().ptr()));
            PyErr_SetObject(PyExc_TimeoutError, replacement.ptr());
            throw nb::python_error();
        }
        throw;
    }
    // The whole reply is read: the stream is in step whatever its handling does.
    turn.end();
    if (!reply.ended_by_exit) {
        message.process(reply, sink);
        return;
    }
    // The server closed the session with this reply: its tokens are handled (the last
    // transaction state, a server error), then the socket goes whatever the handling did.
    try {
        message.process(reply, sink);
    } catch (const std::exception&) {
        break_session(&message);
        throw;
    }
    break_session(&message);
    // Only the close asks for that answer. Any other request never got the end of its
    // answer: what it brought is no outcome to hand out, unless it is the server's error.
    if (!message.ends_session() && !message.error_occurred)
        raise_error("ERR_SESSION_CLOSED_BY_SERVER");
}

namespace {

constexpr auto kEot = static_cast<std::uint16_t>(MsgType::eot);
constexpr auto kExit = static_cast<std::uint16_t>(MsgType::exit);
constexpr auto kTuple = static_cast<std::uint16_t>(MsgType::tuple);

// The SQ_BLOB code and length word in front of every piece.
constexpr std::uint64_t kBlobHeaderSize = 4;
constexpr auto kBlob = static_cast<std::uint16_t>(MsgType::blob);
constexpr auto kLoData = static_cast<std::uint16_t>(MsgType::lodata);

// Reads the body of a token of `code`. An SQ_LODATA's data is bounded by what the client
// asked to read, or else by what is left of the budget; its framing always by the latter.
nb::object read_token(RecvBuffer& buf, std::uint16_t code, const ReplyLimits& limits,
                      const ReplyBudget& budget) {
    nb::object token = new_reply_token(code);
    Sqli& sqli = as_token(token);
    if (code == kLoData) {
        auto& lodata = static_cast<SQ_LODATA&>(sqli);
        lodata.limit_is_asked = limits.lob_asked.has_value();
        lodata.data_limit = limits.lob_asked.value_or(budget.left());
        lodata.framing_limit = budget.left();
    }
    sqli.set_read_buf(buf);
    sqli.unpack();
    return token;
}

// What a token just read takes of the budget once its body is read: its bytes that no item
// of it charged while it was read (`covered`), less the data a large-object read asked for.
std::uint64_t token_cost(nb::handle token, std::uint16_t code, std::uint64_t wire_bytes,
                         std::uint64_t covered, const ReplyLimits& limits) {
    std::uint64_t asked_data = 0;
    if (code == kLoData && limits.lob_asked) {
        const nb::object& data = nb::cast<SQ_LODATA&>(token).data;
        if (PyBytes_Check(data.ptr()))
            asked_data = static_cast<std::uint64_t>(PyBytes_GET_SIZE(data.ptr()));
    }
    const std::uint64_t uncharged = wire_bytes > covered ? wire_bytes - covered : 0;
    return uncharged > asked_data ? uncharged - asked_data : 0;
}

// Reads a token of `code`, charged as it is read: what holding the token costs before its
// body is read, each item of the body as the token reader reads it (descriptors, results,
// byte strings, values), then the bytes of the body that no item charged.
nb::object read_charged_token(RecvBuffer& buf, std::uint16_t code, std::uint64_t start,
                              const ReplyLimits& limits, ReplyBudget& budget) {
    budget.take(kHeldTokenSize);
    const std::uint64_t covered_before = budget.covered();
    nb::object token = read_token(buf, code, limits, budget);
    budget.take(
        token_cost(token, code, buf.consumed() - start, budget.covered() - covered_before, limits));
    return token;
}

// An SQ_TUPLE body as it comes: the warning flag and the row image, a view into the buffer
// that is valid until the buffer is read again.
struct RowBody {
    std::uint16_t warning = 0;
    ByteView image;
};

// Reads an SQ_TUPLE body, its size checked and counted against the reply's budget before
// the image is waited for: the image and `row_cost`, what holding the row costs beyond it.
RowBody read_row(RecvBuffer& buf, std::uint64_t limit, std::uint64_t row_cost,
                 ReplyBudget& budget) {
    RowBody row;
    row.warning = buf.read_uint16();
    const std::uint32_t size = buf.read_uint32();
    if (size > limit) check_reply_count(size, 1, "row size", limit);
    budget.take(size + row_cost);
    row.image = buf.read_view(size);
    return row;
}

// The SQ_BLOB token of a piece that the reader joined itself, for the trace: its size,
// without a second copy of data that the value holds already (the trace's text form of
// a piece shows no data, and the data is charged only against the value's ceiling).
nb::object blob_token(ByteView piece) {
    nb::object token = new_reply_token(kBlob);
    nb::cast<SQ_BLOB&>(token).size = static_cast<std::uint16_t>(piece.size());
    return token;
}

// Reads an SQ_BLOB piece into the value being collected, refusing it before its bytes are
// read when it would take the value past its ceiling. Only the framing counts against the
// budget: an honest value larger than the budget still arrives. A piece that the trace
// keeps as a token (`shown`) counts as a token held too.
ByteView read_blob_piece(RecvBuffer& buf, BytesBuilder& value, std::uint64_t ceiling,
                         ReplyBudget& budget, bool shown) {
    const std::uint16_t size = buf.read_uint16();
    budget.take(kBlobHeaderSize + (size & 1) + (shown ? kHeldTokenSize : 0));
    if (value.size() + size > ceiling) {
        raise_error("ERR_INVALID_REPLY",
                    {{"detail", make_str("a BYTE or TEXT value beyond " + std::to_string(ceiling) +
                                         " bytes")}});
    }
    const ByteView piece = buf.read_view(size);
    value.append(piece);
    return piece;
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

void read_reply(RecvBuffer& buf, ReplyRowSink* sink, ReadReply& reply, const ReplyLimits& limits) {
    try {
        get_sqlis_from_buffer(buf, sink, reply, limits);
    } catch (nb::python_error& e) {
        if (!is_unreadable_reply_error(e)) throw;
        nb::object detail = checked(
            PyUnicode_FromFormat("%s: %S", Py_TYPE(e.value().ptr())->tp_name, e.value().ptr()));
        raise_error_from(e, "ERR_INVALID_REPLY", {{"detail", detail}});
    }
}

void get_sqlis_from_buffer(RecvBuffer& buf, ReplyRowSink* sink, ReadReply& reply,
                           const ReplyLimits& limits) {
    // Nothing that runs while a reply is read can change the limit: it is read once.
    const std::uint64_t limit = max_buffer_size();
    ReplyBudget budget(limits.budget);
    // Every read of the token readers charges this reply's budget from here on.
    const ReplyBudgetScope charging(buf, budget);
    DecodedRows* rows = sink ? &reply.begin_rows(*sink) : nullptr;
    // A row decoded by the sink costs a slot, a tuple entry and an object per value; a row
    // kept as a token costs the token.
    const std::uint64_t row_cost = held_row_cost(rows ? rows->width : 0);
    BytesBuilder* blob = reply.blob ? &*reply.blob : nullptr;
    // The trace shows the reply as its tokens. Rows that a sink decodes and blob pieces
    // joined as they come have none: only for the trace are tokens made of them, from the
    // bytes read.
    const bool traced = trace_enabled();
    std::optional<nb::list> shown;  // the reply as the trace shows it, when it differs
    if (traced && (sink || blob)) shown.emplace();
    for (;;) {
        const std::uint64_t start = buf.consumed();
        const std::uint16_t code = buf.read_uint16();
        nb::object token;
        if (code == kTuple) {
            const RowBody row = read_row(buf, limit, row_cost, budget);
            if (sink) {
                decode_row(*sink, row.image, *rows);
                if (shown) shown->append(tuple_token(buf, row.warning, row.image));
                continue;
            }
            token = tuple_token(buf, row.warning, row.image);
        } else if (code == kBlob && blob) {
            const ByteView piece =
                read_blob_piece(buf, *blob, limits.byte_value_ceiling, budget, shown.has_value());
            if (shown) shown->append(blob_token(piece));
            continue;
        } else if (code == kEot && !traced) {
            // The end of the reply carries nothing and has no handler: a token is made of
            // it only for the trace.
            break;
        } else {
            token = read_charged_token(buf, code, start, limits, budget);
        }
        reply.rows_before.push_back(rows ? rows->count : 0);
        if (shown) shown->append(token);
        reply.tokens.append(std::move(token));
        if (code == kEot) break;
        if (code == kExit) {
            reply.ended_by_exit = true;
            break;
        }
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
