// Message: one request/response exchange between a connection and the server.
//
// A request class derives from Message and overrides build_packet_data (the tokens of its
// request) and, when it sends more than one packet, send. The reply side is shared: process
// walks the reply tokens in order and hands each to the handler of the first token class it
// is an instance of; a server error is recorded and raised by check_and_raise_exception once
// the whole reply has been handled.
//
// Adding a request: every request class is declared in the header of its family
// (impl/message/*_requests.hpp, bound in readying order by message_bindings.cpp); give it
// its build_packet_data and/or send override there and define them in a source file of its
// own. The caller sets the fields the request reads and hands it to
// Protocol::process_message. Nothing in this file changes. A reply token that changes a
// cursor reaches it through ReplyCursor, which the cursor class implements; such a token in
// the reply to a request without a cursor is ERR_INVALID_REPLY.
//
// Rows without tokens: the cursor of a fetch request may offer a ReplyRowSink. The reply
// reader then decodes each SQ_TUPLE body straight from the receive buffer (decode_row)
// into the sink's DecodedRows instead of making a token of it, and the handling stores
// each run of decoded rows (store_rows) at the place their tokens would have had. What the
// handling does, and which error wins, are the same as with tokens: a decode error is kept
// with its row and raised when that row's turn comes. The trace sees the same rows as
// tokens made from the bytes that were decoded.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "impl/common.hpp"
#include "impl/wire/bytes_builder.hpp"

namespace nivradb {

class SendBuffer;
class Message;
class ReplyRowSink;
class StatementCursor;
class BindCursor;

// Why a connection holds no usable session: the error of a later call says which.
enum class SessionEnd : std::uint8_t {
    not_logged_in,  // never logged in
    closed,         // closed by the application
    lost,           // an exchange failed (server gone, time-out, interrupt) or the server ended it
};

// What requests and their replies use of the connection that runs them. The connection
// class derives from it, so that this layer never depends on the connection's own header.
class MessageConnection {
public:
    MessageConnection() = default;
    virtual ~MessageConnection() = default;
    MessageConnection(const MessageConnection&) = delete;
    MessageConnection& operator=(const MessageConnection&) = delete;

    // Runs a further exchange on this connection: a request that a reply handler starts.
    virtual void run_exchange(nb::handle message) = 0;
    // Stores the feature bytes that this connection agreed on with its server.
    virtual void set_negotiated_features(nb::object features) = 0;

    nb::object client_locale = nb::none();  // codec name of every text exchanged, or None
    nb::object dbname = nb::none();         // database opened after the login (text or None)
    std::int32_t in_transaction = 0;        // transaction level of the last SQ_XACTSTAT
    bool server_connected = false;          // logged in, and the session still usable
    SessionEnd session_end = SessionEnd::not_logged_in;  // why, while server_connected is false
    bool support_newbatch = false;
    std::uint32_t tuple_size = 0;                 // fetch buffer size of every fetch
    nb::object negotiated_features = nb::none();  // bytearray, None before negotiation

    // The session is over, for the reason given.
    void end_session(SessionEnd why) noexcept {
        server_connected = false;
        session_end = why;
    }
    // ERR_NOT_CONNECTED, saying whether the application closed the connection or its
    // session was lost.
    [[noreturn]] void raise_not_connected() const;
};

// What reply handlers change in the cursor of their request. The cursor class derives from
// it.
class ReplyCursor {
public:
    ReplyCursor() = default;
    virtual ~ReplyCursor() = default;
    ReplyCursor(const ReplyCursor&) = delete;
    ReplyCursor& operator=(const ReplyCursor&) = delete;

    // A server error is about to be raised: the statement text is dropped so that the next
    // execution prepares it again.
    virtual void clear_statement() = 0;
    // SQ_DESCRIBE: statement type and id; the token is kept as the description.
    virtual void set_output_description(std::uint16_t stmt_type, std::uint16_t stmt_id,
                                        nb::handle describe_token) = 0;
    // SQ_IDESCRIBE: the input field list; `out_param_indexes` is a new list of the positions
    // of the parameters that return a value, or None to keep the cursor's current one.
    virtual void set_input_description(nb::handle input_fields, nb::handle out_param_indexes) = 0;
    // SQ_PUTERR (rows inserted before the error) and SQ_NEWBATCH_DONE (batch total).
    virtual void set_rowcount(std::int64_t rowcount) = 0;
    // SQ_TUPLE: a fetched row, or the values a statement with RETURNING gives back.
    virtual void take_row(Message& message, nb::handle tuple_token) = 0;
    // The sink that takes the rows of `message`'s reply without tokens, or nullptr when
    // each row needs its SQ_TUPLE token. Asked before the reply is read.
    virtual ReplyRowSink* row_sink(Message& message) {
        (void)message;
        return nullptr;
    }
    // SQ_FILE: the server asks for a client file; runs the requests that answer it.
    virtual void answer_client_file(Message& message, nb::handle file_token) = 0;

    // The same cursor as the requests read it, or nullptr when it offers no such side.
    // Every request asks: a virtual call costs far less than a cross-cast.
    virtual StatementCursor* statement_side() { return nullptr; }
    virtual BindCursor* bind_side() { return nullptr; }
};

// The connection and the cursor behind the objects that Python code sets as a request's
// conn_impl and cursor_impl; each gives nullptr for an object of another class. The
// connection and cursor families provide them and the module root hands them to the
// message classes.
struct MessageLinkResolvers {
    MessageConnection* (*connection_of)(nb::handle obj) = nullptr;
    ReplyCursor* (*cursor_of)(nb::handle obj) = nullptr;
};

class DecodedRows;

// Decodes and stores the rows of a fetch reply for the cursor that offers it.
class ReplyRowSink {
public:
    ReplyRowSink() = default;
    virtual ~ReplyRowSink() = default;
    ReplyRowSink(const ReplyRowSink&) = delete;
    ReplyRowSink& operator=(const ReplyRowSink&) = delete;

    // Values per decoded row.
    virtual std::size_t row_width() const = 0;
    // Rows the reply is expected to bring (those asked for): sizes the storage once.
    virtual std::size_t expected_rows() const = 0;
    // The storage that the sink keeps for the decoded rows of its replies.
    virtual DecodedRows& decoded_rows() = 0;
    // Decodes one row image into out[0 .. row_width()), slots that are empty on entry.
    // Runs while the reply is being read, so it runs no application code and starts no
    // exchange; the image is valid during the call only.
    virtual void decode_row(ByteView image, nb::object* out) = 0;
    // Stores `count` decoded rows, row_width() values each, taken from `values`, in order,
    // each as ReplyCursor::take_row stores the row of an SQ_TUPLE token.
    virtual void store_rows(Message& message, nb::object* values, std::size_t count) = 0;
};

// The rows of one reply that a ReplyRowSink decoded while the reply was read: their values
// row after row. A sink keeps one for all its replies, so that the storage is sized once
// rather than grown row by row and freed with every reply; between replies every slot is
// empty. A reply handled while another one of the same sink is (application code that
// fetches from the cursor whose rows it converts) gets storage of its own.
class DecodedRows {
public:
    DecodedRows() = default;
    DecodedRows(const DecodedRows&) = delete;
    DecodedRows& operator=(const DecodedRows&) = delete;

    // Whether a reply's rows are held here now.
    bool in_use() const noexcept { return in_use_; }
    // Begins a reply of rows `width` values wide, `expected_rows` of them as a rule.
    void begin(std::size_t width, std::size_t expected_rows);
    // The empty slots of the next row, growing the storage when the reply brings more
    // rows than it was sized for.
    nb::object* add_row() {
        const std::size_t end = (count + 1) * width;
        if (end > values_.size()) grow(end);
        return values_.data() + count++ * width;
    }
    // The values of row `row`.
    nb::object* row(std::size_t row) noexcept { return values_.data() + row * width; }
    // Ends the reply: the values of rows that were not stored (an error came first) are
    // dropped, and storage far beyond a usual reply's is given back.
    void end() noexcept;

    std::size_t width = 0;
    std::size_t count = 0;  // rows read
    // The first row whose decoding failed, and its error: the rows after it are read but
    // not decoded, since the handling never gets past it.
    std::size_t failed_row = 0;
    std::unique_ptr<nb::python_error> error;
    bool all_stored = false;  // the handling stored every row: no slot holds a value

private:
    void grow(std::size_t slots);
    void drop_unstored() noexcept;

    std::vector<nb::object> values_;
    bool in_use_ = false;
};

// A reply as read: its tokens in order, and the rows decoded without tokens, each placed
// before the token that followed it on the wire.
struct ReadReply {
    ReadReply() = default;
    ReadReply(const ReadReply&) = delete;
    ReadReply& operator=(const ReadReply&) = delete;
    ~ReadReply() {
        if (rows) rows->end();
    }

    // Takes the rows of `sink`'s reply into its storage, or into storage of the reply's own
    // while that one is in use.
    DecodedRows& begin_rows(ReplyRowSink& sink);

    nb::list tokens;
    std::vector<std::size_t> rows_before;  // per token: rows read before it
    // The BYTE or TEXT value that a request which prepared recv_data collects: its SQ_BLOB
    // pieces are joined here as they are read and become no tokens.
    std::optional<BytesBuilder> blob;
    DecodedRows* rows = nullptr;  // the decoded rows, with a sink
    std::unique_ptr<DecodedRows> own_rows;
    // The reply ended with SQ_EXIT: the server closed the session rather than end its
    // answer with SQ_EOT.
    bool ended_by_exit = false;
};

class Message {
public:
    Message() = default;
    virtual ~Message() = default;
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;

    // ---- Request ----
    // Writes the request's tokens into `buf` (write_sqlis_to_buffer); the base writes nothing.
    virtual void build_packet_data(SendBuffer& buf);
    // Sends what `buf` holds as one packet; an empty buffer sends nothing.
    virtual void send(SendBuffer& buf);

    // ---- Reply ----
    // Hands each token of the reply, in order, to its handler, and the rows decoded by
    // `sink` (null when the reply was read without one) to it in their places between the
    // tokens; the first failure ends it.
    void process(ReadReply& reply, ReplyRowSink* sink);
    // Raises the last recorded server error, if any (after the cursor dropped its statement).
    virtual void check_and_raise_exception();
    // Bytes of reply that this request may bring beyond the budget every reply has, for
    // what it asked the server for (the outcome of each row of a batch).
    virtual std::uint64_t reply_allowance() const { return 0; }
    // The most data bytes a large-object read can bring; nullopt for a request that reads
    // none.
    virtual std::optional<std::uint64_t> lob_bytes_asked() const { return std::nullopt; }
    // Whether the request asks the server to end the session, so that a reply closed by
    // SQ_EXIT is its answer. Any other request that gets such a reply was cut short by the
    // server (an operator's kill, a shutdown): the exchange fails.
    virtual bool ends_session() const { return false; }

    // Handlers, one per reply token class, in the order `process` tests the classes.
    virtual void process_sq_protocols(nb::handle token);
    virtual void process_output_describe(nb::handle token);
    virtual void process_input_describe(nb::handle token);
    virtual void process_row_data(nb::handle token);
    virtual void process_puterror_info(nb::handle token);
    virtual void process_error_info(nb::handle token);
    virtual void process_get_routine(nb::handle token);
    virtual void process_fp_routine(nb::handle token);
    virtual void process_get_lobdata(nb::handle token);
    virtual void process_sq_file(nb::handle token);
    virtual void process_sq_done(nb::handle token);
    virtual void process_sq_insertdone(nb::handle token);
    virtual void process_sq_blob(nb::handle token);
    virtual void process_tx_state(nb::handle token);
    virtual void process_sq_exit(nb::handle token);
    virtual void process_sq_xactstat(nb::handle token);
    virtual void process_newbatch_done(nb::handle token);

    // ---- Links ----
    // The connection that runs the exchange; ERR_NOT_CONNECTED when none is set.
    MessageConnection& connection() const;
    // The request's cursor, or nullptr for a request of the connection.
    ReplyCursor* reply_cursor() const { return cursor_link_; }
    // The cursor a reply token needs; ERR_INVALID_REPLY naming the token when there is none.
    ReplyCursor& required_cursor(const char* token_name) const;

    nb::object conn_impl() const { return conn_impl_; }
    // Sets the connection object (or None) and the connection behind it (nullptr for None).
    void set_conn_impl(nb::handle conn, MessageConnection* link);
    nb::object cursor_impl() const { return cursor_impl_; }
    // Sets the cursor object (or None) and the cursor behind it (nullptr for None).
    void set_cursor_impl(nb::handle cursor, ReplyCursor* link);

    // ---- Outcome and inputs ----
    bool error_occurred = false;
    nb::object error_info = nb::none();  // the package's errors.ErrorWrapper
    std::uint64_t rowid = 0;
    std::uint64_t rowcount = 0;
    nb::object packet_data = nb::none();   // bytes or None; not used by any request
    nb::object routine_name = nb::none();  // bytes or None
    nb::object data = nb::none();          // the reply's result value
    nb::object dbname = nb::none();        // bytes or None: database of a resolved routine
    std::int32_t handle = 0;
    std::int32_t lo_fd = 0;
    std::uint64_t new_size = 0;
    std::int32_t lob_open_type = 0;
    nb::object blob_locator = nb::none();  // bytes or None
    std::int32_t optype = 0;
    std::uint64_t total_size = 0;
    std::uint32_t chunk_size = 0;
    nb::object send_data = nb::none();      // bytes or None
    nb::object recv_data = nb::none();      // bytes or None
    nb::object cursor = nb::none();         // the package's cursor object of cursor_impl
    nb::object out_var_impls = nb::none();  // list or None; not used by any request
    std::uint32_t row_index = 0;
    nb::object filename = nb::none();  // text or None
    std::uint32_t buffer_size = 0;
    std::int32_t row_num = 0;
    std::int32_t offset = 0;
    bool find_newbatch_done = false;

private:
    // Hands one token to the handler of its class; not a token: no handler.
    void dispatch(nb::handle token);

    nb::object conn_impl_ = nb::none();
    nb::object cursor_impl_ = nb::none();
    MessageConnection* conn_link_ = nullptr;
    ReplyCursor* cursor_link_ = nullptr;
};

// The Message behind a Python object, or TypeError "Cannot convert X to
// nivradb.driver.Message".
Message& as_message(nb::handle obj);

// Records a server error (an SQ_ERR or the error body of an SQ_PUTERR) in `message`.
void record_server_error(Message& message, nb::handle err_token);

}  // namespace nivradb
