// Requests that send parameter values: one row, a NEW-BATCH batch, or a PUT batch.
//
// Each reads the rows from its cursor through BindCursor: one bind variable per parameter
// position, paired by index with the parameter descriptions the server gave. A cursor
// without a list of bind variables has none. The number of bind variables must equal the
// number of described parameters (ERR_VAR_COUNT before anything is written).
//
// Every value goes from its variable straight into the send buffer as it is typed, through
// the codec worked out once for its parameter; values that may go through a temporary large
// object are typed first, since making one takes exchanges of its own. Nothing of the
// values leaves, and the protocol trace shows nothing of them, before the last one is
// typed: a value that fails to type costs the request, not the session. The trace shows
// codec objects made from the values as they were written.
//
// BYTE and TEXT values follow the bind token as SQ_BBIND and SQ_BLOB pieces of at most
// 1024 bytes, each value closed by an empty piece, read from their files or sliced from
// their byte strings as they are written. A file announces the bytes from its current
// position to its end; a file that yields fewer bytes than announced fails before the
// short piece is written (ERR_BLOB_FILE_CHANGED). Once pieces have left, such a failure
// leaves the request half sent, which ends the session.
#pragma once

#include <cstdint>
#include <string>

#include "impl/message/message.hpp"
#include "impl/message/param_codec.hpp"

namespace nivradb {

// One parameter position as the bind requests read it.
struct BoundParameter {
    nb::object dbtype = nb::none();  // the DbType of the position's variable, or None
    nb::object values = nb::none();  // the variable's value list, or None without one
};

// What the bind requests read of their cursor (its statement id comes through
// StatementCursor). The cursor class implements it next to ReplyCursor.
class BindCursor {
public:
    BindCursor() = default;
    virtual ~BindCursor() = default;
    BindCursor(const BindCursor&) = delete;
    BindCursor& operator=(const BindCursor&) = delete;

    // The number of bind variables; 0 when the cursor has no list.
    virtual std::size_t bind_variable_count() const = 0;
    virtual BoundParameter bound_parameter(std::size_t pos) const = 0;
    // A parameter that receives values: its variable's value list starts again (every
    // element None), ready for the lists of returned values of each row.
    virtual void restart_returned_values(std::size_t pos) = 0;
    virtual nb::handle parameter_fields() const = 0;  // list of InputField
    // How values are typed: the connection's locale, the maker of temporary large objects
    // and the list that collects them until the cursor closes them.
    virtual BindTypingContext typing_context() = 0;
};

// SQ_ID, SQ_BIND with row `row_num` of every bind variable, the blob pieces of BYTE and
// TEXT values, SQ_EOT. Sends its own packet.
class BindOneMessage final : public Message {
public:
    void build_packet_data(SendBuffer& buf) override;

    bool batch_row = false;  // a row of a batch run row by row: an error names its row
};

// What the reply to a batch reported of its rows, as its handlers saw it. The counts are
// checked against the rows sent once the reply was handled (check_and_raise_exception):
// a count the batch cannot have (more counts than rows, a negative count, more rows than
// were sent) is ERR_INVALID_REPLY and leaves none of the batch's rows counted; a reply
// that answers fewer rows than were sent without a server error is ERR_INVALID_REPLY too,
// and cursor.rowcount keeps the rows that its counts reported.
struct BatchReplyCounts {
    std::uint64_t done_tokens = 0;   // SQ_DONE tokens
    bool batch_counted = false;      // an SQ_NEWBATCH_DONE came
    std::uint64_t batch_counts = 0;  // how many counts it carried
    std::uint64_t cursor_rows = 0;   // what the handlers gave cursor.rowcount
    std::string fault;               // the first count that cannot be, or empty
};

// A request that sends a batch of rows: what its reply reports of them is kept in counts_.
// An SQ_DONE is counted; a describe or a row in the reply is ERR_INVALID_REPLY (noted as the
// fault, raised once the reply was handled), and the cursor takes nothing of it.
class BatchReplyMessage : public Message {
public:
    void process_sq_done(nb::handle token) override;
    void process_output_describe(nb::handle token) override;
    void process_input_describe(nb::handle token) override;
    void process_row_data(nb::handle token) override;

protected:
    BatchReplyCounts counts_;
};

// SQ_ID, SQ_NEWBATCH (row_num rows), then per row SQ_BIND with its blob pieces and
// SQ_EXECUTE, last SQ_EOT: every row bound and executed in one request. Every row is typed
// before the first byte leaves; the request is then streamed, a send per MAX_BUFFER_SIZE
// bytes, so its memory does not grow with its rows or its files. Sends its own packet.
class BindBatchWithBindMessage final : public BatchReplyMessage {
public:
    // Reply bytes each row of the batch may bring beyond the budget of every reply: room
    // for its outcome tokens (an SQ_DONE per row, as the servers send it, and its count in
    // SQ_NEWBATCH_DONE), counted as tokens held.
    static constexpr std::uint64_t kReplyBytesPerRow = 512;

    void build_packet_data(SendBuffer& buf) override;
    std::uint64_t reply_allowance() const override {
        return row_num > 0 ? static_cast<std::uint64_t>(row_num) * kReplyBytesPerRow : 0;
    }

    // Every row is answered by its count in SQ_NEWBATCH_DONE (none negative), by an
    // SQ_DONE of its own, or by both; counts for every row in SQ_NEWBATCH_DONE answer the
    // batch whatever the number of SQ_DONE tokens.
    void process_newbatch_done(nb::handle token) override;
    void check_and_raise_exception() override;
};

// SQ_ID, SQ_OPEN of an insert cursor, SQ_RET_TYPE for UDT parameters, SQ_NEWBATCH when
// the connection has new batches, the rows first_row .. first_row + count - 1 in SQ_PUT
// tokens, SQ_EOT. At most kMaxRows rows go in one request.
class BindBatchWithPutMessage final : public BatchReplyMessage {
public:
    static constexpr std::uint32_t kMaxRows = 0xFFFF;  // the row count of SQ_PUT is 16 bits

    void build_packet_data(SendBuffer& buf) override;

    // An insert cursor inserts each row once at most: neither SQ_PUTERR, SQ_NEWBATCH_DONE
    // nor SQ_DONE counts more rows than were sent, or fewer than none; a reply without a
    // server error counts the rows. With SQ_NEWBATCH_DONE its counts are the batch's,
    // wherever the SQ_DONE and SQ_PUTERR tokens stand.
    void process_puterror_info(nb::handle token) override;
    void process_newbatch_done(nb::handle token) override;
    void check_and_raise_exception() override;

    std::uint32_t count = 0;      // parameter rows the batch sends
    std::uint32_t first_row = 0;  // the bind variables' element of the first of them
};

}  // namespace nivradb
