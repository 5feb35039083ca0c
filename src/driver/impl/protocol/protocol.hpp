// Protocol: the wire side of one connection. It owns the socket holder and the request and
// reply buffers, the values of the login packet and the TLS settings, and runs every
// exchange after the login through process_message.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "impl/common.hpp"
#include "impl/message/statement_requests.hpp"
#include "impl/protocol/login_packet.hpp"
#include "impl/protocol/login_sequence.hpp"
#include "impl/protocol/turns.hpp"

namespace nivradb {

class Message;
class ReplyRowSink;
struct ReadReply;
struct ReplyLimits;
class Transport;
class SendBuffer;
class RecvBuffer;

class Protocol {
public:
    // A Protocol without a socket: a new Transport and both buffers, wired together.
    Protocol();
    Protocol(const Protocol&) = delete;
    Protocol& operator=(const Protocol&) = delete;

    // One exchange: writes and sends the request, reads the whole reply, lets the message
    // handle it and raises the server error it recorded. Returns 0 or raises. Statement
    // endings that collected cursors queued go first, each an exchange of its own.
    //
    // The request lock is held throughout, reply handling included (it is re-entrant, so a
    // handler's nested exchange on the same thread enters again). When anything fails after
    // the first byte of the request left (send, time-out, closed peer, unreadable or unknown
    // reply token) the session is broken: the socket is closed and the connection marked not
    // connected, so no later exchange can read the rest of this reply as its own. A failure
    // before anything was sent leaves the session as it was.
    //
    // A reply that the server closes with SQ_EXIT ends the session: once its tokens are
    // handled the socket is closed too. Only the close asks for that answer
    // (Message::ends_session); any other request raises the server error the reply brought,
    // or else the OperationalError ERR_SESSION_CLOSED_BY_SERVER: what came before the end
    // is no outcome of the request.
    //
    // While the request is written and sent and the reply read, application code may run
    // on the exchanging thread (a file's read for a large object, a value's own methods, a
    // logging handler of the trace). An exchange it starts on this connection once part of
    // the request is written would reset the buffers under this one: it gets the
    // InterfaceError ERR_CONNECTION_IN_USE, and nothing is touched. Before the request is
    // written (while its values are typed) and during reply handling, after the reply is
    // read, nested exchanges are served.
    int process_message(nb::handle message);
    // The same for a request that is no Python object (made on the caller's stack).
    int process_message(Message& message);

    // Closes the socket, if any; buffers and settings stay for a later connect. Statements
    // waiting to be ended go with the session.
    void disconnect();
    // Shuts the socket down without closing it, from any thread: a send or receive that
    // waits on it returns at once, and the exchange running on it fails as with a closed
    // peer (its thread then closes the socket).
    void interrupt() noexcept;

    // Queues the ending of a statement whose cursor was collected: sent ahead of the
    // connection's next request. Any thread may call it, also while an exchange runs.
    void defer_statement_end(const StatementEnd& end);
    // Drops the queued endings: the session's end takes the server's statements with it.
    void drop_deferred_ends() noexcept;
    // Ends the session after a failed exchange (see process_message).
    void break_session(Message* message);

    Transport& transport() const;
    SendBuffer& send_buf() const;
    RecvBuffer& recv_buf() const;
    // The parts a login works on.
    SessionParts session_parts();

    // Python objects, so that the buffers' callbacks and the tokens can hold them.
    nb::object transport_obj;
    nb::object send_buf_obj;
    nb::object recv_buf_obj;
    // The session's re-entrant request lock (turns.hpp), made with the Protocol and shared
    // with the connection.
    std::shared_ptr<RequestLock> request_lock;

    LoginSettings login;
    // The TLS context of the logins' TLS sockets, made once from the connection's TLS
    // settings; None when the connection has none (see SessionParts).
    nb::object tls_context = nb::none();
    // Once connected: the server and the time-out setting that a time-out of a later
    // exchange names ("server s1 at 127.0.0.1:9088 sent nothing within READ_TIMEOUT
    // (2 s)"); None while connecting, whose steps name their place themselves.
    nb::object timeout_place = nb::none();

private:
    // The exchange itself, the server error it recorded left in the message.
    void exchange(Message& message);
    // Sends the queued statement endings, ahead of `next`, on its connection. A server's
    // error about one is reported as unraisable (no caller asked for it); a failure of the
    // session passes to the caller of `next`, which was not sent.
    void send_deferred_ends(Message& next);

    std::mutex deferred_mutex_;
    std::vector<StatementEnd> deferred_;

    // The C++ objects of the three above, which are set once by the constructor: every
    // exchange reaches them several times.
    Transport* transport_ = nullptr;
    SendBuffer* send_buf_ = nullptr;
    RecvBuffer* recv_buf_ = nullptr;
    // Where the exchange stands on the wire (only the thread holding the request lock can
    // see it on the wire).
    WireState wire_state_;
};

// Reads a reply from `buf` up to and including SQ_EOT or SQ_EXIT into `reply`: its tokens
// in order, and the rows that `sink` (when not null) decoded, each placed before the token
// that followed it on the wire. The reader reads every SQ_TUPLE body itself: with a sink
// the row image is decoded straight from the buffer and becomes no token; without one it
// becomes an SQ_TUPLE token in the list. When `reply.blob` is set the SQ_BLOB pieces are
// joined into it as they come and become no tokens. While the trace is on, the whole reply
// is traced once at its end as tokens, the rows and pieces taken included (tokens made
// for the trace only: a row's from its bytes, a piece's with its size alone); an error of
// the trace (its logging, a token's text form) is reported as unraisable and ends nothing.
//
// Everything read counts against limits.budget before it is read (see ReplyBudget): a
// token kHeldTokenSize, then each item of its body as the token reader reads it (a
// descriptor or routine result kHeldItemSize, a byte string its bytes and kHeldBytesSize,
// a routine result's value its bytes and kHeldValueSize), then the bytes of the body that
// no item counted; a row its image and held_row_cost of the sink's row width (0 without a
// sink). Not counted are the data of SQ_BLOB pieces joined into reply.blob (bounded by
// limits.byte_value_ceiling; such a piece counts kHeldTokenSize only while the trace keeps
// a token of it) and the data of a large-object read that the client asked for (bounded
// by limits.lob_asked).
//
// ERR_UNKNOWN_MESSAGE_TYPE for a code that names no token; ERR_INVALID_REPLY when the
// reply runs past its budget or a bound; the token readers' errors pass through. A decode
// error is kept in reply.rows for the handling to raise in its turn.
void get_sqlis_from_buffer(RecvBuffer& buf, ReplyRowSink* sink, ReadReply& reply,
                           const ReplyLimits& limits);

// get_sqlis_from_buffer as an exchange reads its reply: what a token reader raises for bytes
// it cannot take as the reply's structure (the interpreter's ValueError, OverflowError,
// NotImplementedError, TypeError or LookupError) becomes the OperationalError
// ERR_INVALID_REPLY, chained to it. The driver's own errors, the socket's and an interrupt
// pass as they are.
void read_reply(RecvBuffer& buf, ReplyRowSink* sink, ReadReply& reply, const ReplyLimits& limits);

// The Protocol behind a Python object, or TypeError.
Protocol& as_protocol(nb::handle obj);

}  // namespace nivradb

namespace nivradb {

// Binds the session operations of the Protocol class (connect, close). Defined with the
// login code.
void bind_protocol_session(nb::class_<Protocol>& cls);

}  // namespace nivradb
