// Requests that prepare, describe, execute, open, fetch, close and release statements and
// cursors. Each is made by its cursor's factory and reads the cursor's state through
// StatementCursor.
#pragma once

#include <cstdint>
#include <optional>

#include "impl/message/message.hpp"

namespace nivradb {

// What the statement requests read of their cursor, and the one thing a fetch changes
// before it is sent. The cursor class implements it next to ReplyCursor.
class StatementCursor {
public:
    StatementCursor() = default;
    virtual ~StatementCursor() = default;
    StatementCursor(const StatementCursor&) = delete;
    StatementCursor& operator=(const StatementCursor&) = delete;

    virtual nb::object statement_text() const = 0;  // text or None
    virtual std::int32_t parameter_count() const = 0;
    virtual std::int32_t statement_id() const = 0;
    virtual std::uint64_t server_cursor_id() const = 0;
    virtual nb::object cursor_name() const = 0;  // text
    virtual bool is_scrollable() const = 0;
    virtual std::int32_t next_scroll_position() const = 0;
    virtual std::uint32_t rows_per_fetch() const = 0;
    virtual nb::handle result_fields() const = 0;  // list of OutputField
    // Every fetch variable holds at least `n` elements from now on.
    virtual void set_fetch_array_size(std::uint32_t n) = 0;
};

// The statement cursor of a request. A request made without a cursor cannot be built:
// TypeError naming the request.
StatementCursor& statement_cursor_of(const Message& message, const char* request);

// The cursor's statement id as SQ_ID carries it: an id that 16 bits cannot hold is an
// OverflowError, never cut.
std::uint16_t wire_statement_id(const StatementCursor& cursor);

// SQ_PREPARE of the statement text in the connection's codec with the parameter count,
// SQ_NDESCRIBE, SQ_WANTDONE, SQ_EOT.
class PrepareMessage final : public Message {
public:
    void build_packet_data(SendBuffer& buf) override;
};

// SQ_ID, SQ_CIDESCRIBE, SQ_EOT: the reply's SQ_IDESCRIBE describes the parameters.
class InputDescMessage final : public Message {
public:
    void build_packet_data(SendBuffer& buf) override;
};

// SQ_ID, SQ_EXECUTE, SQ_EOT: runs a prepared statement that is not a query.
class ExecuteMessage final : public Message {
public:
    void build_packet_data(SendBuffer& buf) override;
};

// SQ_ID, SQ_CURNAME, SQ_SCROLL (scrollable cursors only), SQ_OPEN, SQ_EOT.
class OpenCursorMessage final : public Message {
public:
    void build_packet_data(SendBuffer& buf) override;
};

// SQ_ID, SQ_CLOSE, SQ_EOT.
class CloseCursorMessage final : public Message {
public:
    void build_packet_data(SendBuffer& buf) override;
};

// SQ_ID, SQ_RELEASE, SQ_EOT.
class ReleaseMessage final : public Message {
public:
    void build_packet_data(SendBuffer& buf) override;
};

// A statement that a collected cursor left on the server: its id, whether a cursor is open
// on it and whether it is still prepared. Its ending waits for the connection's next
// request, since a destructor waits for nothing.
struct StatementEnd {
    std::uint16_t statement_id = 0;
    bool close_cursor = false;
    bool release = false;
};

// SQ_ID, then SQ_RELEASE (`release`) or SQ_CLOSE, SQ_EOT for a statement id of its own: the
// close or release of a statement whose cursor is gone.
class StatementEndMessage final : public Message {
public:
    StatementEndMessage(std::uint16_t statement_id, bool release)
        : statement_id_(statement_id), release_(release) {}
    void build_packet_data(SendBuffer& buf) override;

private:
    std::uint16_t statement_id_;
    bool release_;
};

// SQ_CURID, SQ_NDESCRIBE, SQ_WANTDONE, SQ_EOT: describes a cursor returned as a column value.
class RefCursorMessage final : public Message {
public:
    void build_packet_data(SendBuffer& buf) override;
};

// SQ_ID, SQ_RET_TYPE when a result column is a UDT, then SQ_SFETCH from the scroll
// position (scrollable cursors) or SQ_NFETCH of arraysize rows, SQ_EOT. Sending first
// grows the fetch variables to arraysize elements.
//
// Its reply may bring, beyond the budget of every reply, what the request asked for: the
// connection's TUPLE_SIZE bytes of rows, and what holding each row costs for as many rows
// as it asked for (SQ_NFETCH) and as can fill TUPLE_SIZE at a byte per value, one more for
// the row a server sends however large it is.
class FetchMessage final : public Message {
public:
    void build_packet_data(SendBuffer& buf) override;
    void send(SendBuffer& buf) override;
    std::uint64_t reply_allowance() const override { return reply_allowance_; }

private:
    std::uint64_t reply_allowance_ = 0;  // set when the request is built
};

// The reply allowance of a fetch of rows `width` values wide with a tuple buffer of
// `tuple_size` bytes, asking for `rows` rows (nullopt: as many as fill the buffer).
std::uint64_t fetch_reply_allowance(std::uint32_t tuple_size, std::uint64_t width,
                                    std::optional<std::uint32_t> rows);

}  // namespace nivradb
