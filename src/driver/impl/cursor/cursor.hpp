// CyCursor: the native half of a database cursor. It holds the one statement prepared on
// it (text, the server's statement type and id, parameter count), the bind variables, the
// result description with its fetch variables and row buffer (FetchState), and whether a
// server cursor is open. Every request it makes goes through its own message factory and
// the connection's Protocol.
//
// One execution is prepare_for_execute followed by execute, one batch
// prepare_for_executemany followed by executemany; each of these is one operation with
// its own turn on the cursor. The package runs a DB-API call as one operation instead:
// execute_statement and executemany_statement prepare, begin, bind, run and commit under
// one turn, so that no other thread's operation comes between the steps. Rows are read
// with fetch_next_row (one) or fetch_rows (many, for fetchmany and fetchall); scroll moves
// a scrollable cursor; close ends the statement on the server.
//
// Hooks of the parameter work: prepare_for_execute calls bind_one for the values of one
// execution and execute sends a BindOneMessage while `bind_vars` is a non-empty list;
// both are implemented with the bind variables. resolve() turns the locators of BLOB,
// CLOB, NCLOB and LONG columns into values with the large-object handles
// (lob_column_value).
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "impl/common.hpp"
#include "impl/message/bind_requests.hpp"
#include "impl/message/message.hpp"
#include "impl/message/statement_requests.hpp"
#include "impl/module/gc_slots.hpp"
#include "impl/process_watch.hpp"
#include "impl/protocol/turns.hpp"
#include "impl/var/column_value.hpp"
#include "impl/var/fetch_state.hpp"

namespace nivradb {

struct BindPass;

class CyConnection;
class Protocol;
class ValueCheck;

class CyCursor final : public ReplyCursor,
                       public ReplyRowSink,
                       public StatementCursor,
                       public BindCursor,
                       public ColumnValueResolver {
public:
    // Python-visible settings.
    std::uint32_t arraysize = 0;
    nb::object inputtypehandler = nb::none();
    nb::object outputtypehandler = nb::none();
    std::uint32_t prefetchrows = 0;
    nb::object rowfactory = nb::none();

    // The statement.
    nb::object statement = nb::none();  // text or None
    nb::object bind_vars = nb::none();  // list of BindVar or None
    std::uint64_t rowcount = 0;
    bool scrollable = false;
    std::int32_t scroll_position = 1;
    bool input_sizes_set = false;
    FetchState fetch;  // fetch_vars, column_metadata_impls, fetch_var_impls, the row buffer
    nb::object conn_impl = nb::none();  // _conn_impl
    std::int32_t stmt_type = 0;
    std::int32_t stmt_id = 0;
    std::int32_t bind_count = 0;
    nb::list input_fields;
    nb::object out_param_indexes = nb::none();
    bool is_open = false;
    bool is_released = true;  // no statement id is held on the server
    std::uint64_t last_rowid = 0;
    std::uint64_t cur_id = 0;
    nb::object describe_info = nb::none();
    // Temporary large objects made for the values bound since the last execution; closed
    // once the exchanges that send them have ended.
    nb::list temp_lobs;
    bool inputs_described = false;  // input_fields describe the statement prepared now
    // Whether an operation of this cursor is under way: operations never nest (see
    // CursorUse).
    bool in_use = false;

    // __init__(conn_impl): a CyConnection or None.
    void init(nb::handle conn);
    // The value check of the cursor's connection, handed to the variables the cursor
    // makes; nullptr without a connection.
    ValueCheck* value_check() const;

    // Whether the last execute or executemany ran: execute once it succeeded, executemany
    // once its rows started to run (its row count then says how many ran, also when a row
    // failed). A call that fails before sets it false; a batch refused before anything of
    // it is sent keeps the row count the cursor had.
    bool executed = false;

    // ---- Statement life cycle ----
    // Makes the cursor ready for one execute: an open server cursor is closed, a changed
    // text prepared (None or an empty text keeps the statement prepared), an implicit
    // BEGIN sent where the transaction mode asks for one, and the values bound as row 0.
    void prepare_for_execute(nb::handle cursor, nb::handle statement_text, nb::handle parameters);
    // Runs the statement that prepare_for_execute left ready: binds, executes (a query's
    // server cursor is opened) and sends an implicit COMMIT where the mode asks for it.
    void execute(nb::handle cursor);
    // One DB-API execute, whole: prepare_for_execute and execute under one turn on the
    // cursor (the caller's CursorUse), and a failure at any step ends a transaction that
    // the driver began for this statement alone. A text that is empty or only white space
    // is refused before anything is sent.
    void execute_statement(nb::handle cursor, nb::handle statement_text, nb::handle parameters);
    // Ends the statement on the server (when the connection is still open) and drops the
    // variables.
    void close();
    // close on behalf of a destructor: a failure is reported as unraisable, never raised.
    void close_from_destructor() noexcept;
    bool is_query() const { return stmt_type == kStmtTypeQuery; }

    // Cycle collection (module/gc_slots.hpp): the type handlers, the row factory, the bind
    // and fetch variables, rows and errors kept for later fetch calls, the temporary large
    // objects and the connection, all of which may lead back to the cursor. Clearing leaves
    // a cursor without statement or result that a close or destructor handles as closed.
    int traverse(const GcVisit& visit) const;
    void clear_references() noexcept;
    nb::object get_lastrowid() const;
    nb::str name() const;

    // _create_message(cls, cursor): a request of `cls` bound to this cursor and its
    // connection; ERR_NOT_CONNECTED when the connection is not logged in.
    nb::object create_message(nb::handle cls, nb::handle cursor);

    // ---- Rows ----
    // The next row, or None at the end. A fetch request asks for arraysize rows (fetchone),
    // or with `fill_replies` (iteration) for as many as fill the server's reply when that is
    // more.
    nb::object fetch_next_row(nb::handle cursor, bool fill_replies = false);
    // The next row as a new reference when it waits in the buffer as a row tuple and the
    // thread is inside no operation of this cursor or any connection (so no guard is
    // needed: nothing here lets another thread run or calls application code); nullptr
    // (nothing taken) otherwise, and fetch_next_row then serves under its guard.
    PyObject* take_waiting_row() noexcept {
        if (in_use || ConnectionUse::in_any_operation() || !pending_rows_.is_none()) return nullptr;
        // In a forked child the guard of fetch_next_row raises: the rows are the parent's.
        if (process_generation_ != process_generation()) return nullptr;
        return take_buffered_tuple();
    }
    // Up to `max_rows` rows in one list (fetchmany, fetchall): each fetch request asks for
    // `max_rows`, as many as fill the server's reply at most, and never fewer than arraysize.
    nb::list fetch_rows(nb::handle cursor, std::uint64_t max_rows);
    // A forward-only query whose rows have all been handed out.
    bool all_rows_fetched() const;
    // Moves a scroll cursor: the next fetch returns the row at the target, "relative"
    // counting from the row after the last one handed out.
    void scroll(std::int64_t offset, nb::handle mode);
    // The result description of the statement prepared: column metadata and fetch
    // variables (also run on a cursor returned as a column value).
    void handle_describe(nb::handle cursor);

    // ---- Parameters and batches (parameter_binding.cpp) ----
    // Stores `parameters` as row 0 of the bind variables, one value per parameter.
    void bind_one(nb::handle cursor, nb::handle parameters);
    // Checks the rows (or a row count), closes an open server cursor, prepares a changed
    // text, sends the implicit BEGIN where the mode asks for it and binds the rows; returns
    // the number of executions. With a row count the values already held in the bind
    // variables run: a changed text is prepared and described, and those values must fit
    // its parameters (ERR_WRONG_PARAMETER_COUNT) and the count (ERR_INCORRECT_VAR_ARRAYSIZE).
    nb::object prepare_for_executemany(nb::handle cursor, nb::handle statement_text,
                                       nb::handle parameters);
    // Sends the rows that prepare_for_executemany bound `num_execs` times, as a PUT batch,
    // a NEW-BATCH batch or row by row, then commits where the mode asks for it. A count
    // outside 0..2**32-1 is ERR_INVALID_ROW_COUNT. Leaves the last row id 0 on every path.
    void executemany(nb::handle cursor, nb::handle num_execs);
    // One DB-API executemany, whole, as execute_statement is: prepare_for_executemany and
    // executemany under one turn on the cursor.
    void executemany_statement(nb::handle cursor, nb::handle statement_text, nb::handle parameters);
    // Whether the cursor holds a query's result for the fetch calls: a query ran (or the
    // cursor arrived as a column value), and no call came after it, or one that ran no
    // query: an empty batch, or a call that failed at any step.
    bool has_result() const { return is_query() && !result_withdrawn_; }
    // Drops the rows of the result held and withdraws it (has_result is false until a query
    // runs again). The server cursor, if open, stays open until the next execution or
    // close ends it.
    void withdraw_result() noexcept;
    nb::list setinputsizes(nb::handle conn, nb::handle args);
    nb::list get_bind_vars();
    // Closes the temporary large objects made for the values just sent (the list is
    // emptied); `failing` drops their errors while another error propagates.
    void close_temp_lobs(bool failing);

    // ---- ReplyCursor ----
    void clear_statement() override { statement = nb::none(); }
    void set_output_description(std::uint16_t type, std::uint16_t id,
                                nb::handle describe_token) override;
    void set_input_description(nb::handle fields, nb::handle out_params) override;
    void set_rowcount(std::int64_t count) override;
    void take_row(Message& message, nb::handle tuple_token) override;
    // The rows of a fetch reply skip their tokens once the result is described.
    ReplyRowSink* row_sink(Message& message) override;
    void answer_client_file(Message& message, nb::handle file_token) override;
    StatementCursor* statement_side() override { return this; }
    BindCursor* bind_side() override { return this; }

    // ---- ReplyRowSink ----
    std::size_t row_width() const override { return fetch.row_width(); }
    std::size_t expected_rows() const override { return fetch.fetch_array_size; }
    DecodedRows& decoded_rows() override { return decoded_rows_; }
    void decode_row(ByteView image, nb::object* out) override;
    void store_rows(Message& message, nb::object* values, std::size_t count) override;

    // ---- StatementCursor ----
    nb::object statement_text() const override { return statement; }
    std::int32_t parameter_count() const override { return bind_count; }
    std::int32_t statement_id() const override { return stmt_id; }
    std::uint64_t server_cursor_id() const override { return cur_id; }
    nb::object cursor_name() const override { return name(); }
    bool is_scrollable() const override { return scrollable; }
    std::int32_t next_scroll_position() const override { return scroll_position; }
    std::uint32_t rows_per_fetch() const override;
    nb::handle result_fields() const override { return fetch.output_fields; }
    void set_fetch_array_size(std::uint32_t n) override { fetch.set_fetch_array_size(n); }

    // ---- BindCursor ----
    std::size_t bind_variable_count() const override;
    BoundParameter bound_parameter(std::size_t pos) const override;
    void restart_returned_values(std::size_t pos) override;
    nb::handle parameter_fields() const override { return input_fields; }
    BindTypingContext typing_context() override;

    // ---- ColumnValueResolver ----
    nb::object resolve(ColumnValueKind kind, nb::handle column_type, nb::object reference,
                       CyVar& var) override;

    static constexpr std::int32_t kStmtTypeQuery = 2;

    // ERR_OPENED_IN_OTHER_PROCESS in a forked child of the process that made the cursor
    // or its connection.
    void check_own_process() const;

private:
    std::uint64_t process_generation_ = process_generation();
    // The open transaction is one that send_begin_message began under autocommit.
    bool own_transaction_ = false;
    // The result the cursor held is no longer its own: a call began after the query (a
    // failed one, or an empty batch) or the cursor was closed. The fetch calls find no
    // result (has_result) until a query runs again.
    bool result_withdrawn_ = false;

    CyConnection& connection() const;
    void run(const nb::object& message);
    // Runs a request of class Request made on the stack: the statement's own requests
    // need no Python object, which would cost more than the request itself.
    template <typename Request>
    void run_request(nb::handle cursor, Request& message) {
        bind_message(message, cursor);
        run(static_cast<Message&>(message));
    }
    template <typename Request>
    void run_request(nb::handle cursor) {
        Request message;
        run_request(cursor, message);
    }
    void run(Message& message);
    // Binds `message` to this cursor and its connection as create_message does.
    void bind_message(Message& message, nb::handle cursor);

    // Stores the statement and sends the prepare request. The bind variables stay when
    // setinputsizes declared them or `keep_bind_vars` asks for it (the row-count form of a
    // batch, whose values they hold), and their number is then the parameter count.
    void prepare_stmt(nb::handle statement_text, std::int32_t parameter_count, nb::handle cursor,
                      bool keep_bind_vars = false);
    // The common start of an execution: temporary large objects of an unfinished binding
    // are closed, an open server cursor is closed, and a new, non-empty statement text is
    // prepared after the statement held on the server is given back.
    // Returns whether the text was prepared anew.
    bool prepare_if_changed(nb::handle statement_text, std::int32_t parameter_count,
                            nb::handle cursor, bool keep_bind_vars = false);
    BindPass bind_pass(nb::handle cursor) const;
    void get_input_fields(nb::handle cursor);
    void open_cursor(nb::handle cursor);
    void close_cursor();
    void release();
    void close_on_server();
    // Marks the cursor as holding no statement or cursor on the server, without telling it,
    // and drops the rows waiting in the buffer.
    void forget_server_state() noexcept;
    // The next buffered row when it waits as its tuple (FetchState::take_plain_row), counted
    // as handed out; nullptr (nothing taken) otherwise.
    PyObject* take_buffered_tuple() noexcept {
        PyObject* row = fetch.take_plain_row(rowfactory);
        if (row) ++rowcount;
        return row;
    }
    // What a BEGIN is sent for: a statement gets one where the transaction mode asks for
    // it; a PUT batch's insert cursor needs a transaction also under autocommit.
    enum class BeginFor : std::uint8_t { statement, put_batch };
    // Sends an implicit BEGIN when no transaction is open and `purpose` asks for one; a
    // transaction begun so under autocommit is the driver's own (own_transaction_).
    void send_begin_message(BeginFor purpose = BeginFor::statement);
    void send_commit_message();
    // Ends a transaction that the driver opened for its own work under autocommit, after
    // that work failed: committed, so that what the server kept of the work stays as it
    // would without the transaction; rolled back when the server cannot commit it. Returns
    // whether it was committed. Raises nothing: the work's error is the one the caller
    // gets.
    bool end_own_transaction() noexcept;
    // Runs `bind`, the describing and binding between an implicit BEGIN and the statement's
    // execution: when it fails the statement never ran, and a transaction begun for it
    // alone ends with it.
    template <typename Bind>
    void bind_after_begin(Bind&& bind) {
        try {
            bind();
        } catch (const std::exception&) {
            if (own_transaction_) end_own_transaction();
            throw;
        }
    }
    void fetch_more(nb::handle cursor);
    void bind_rows(nb::handle cursor, nb::handle rows);
    // An execution without values. The server's input description counts the statement's
    // parameters: it is asked for when not at hand and the text holds a '?' (a text without
    // one has no parameters, and costs no exchange). Unless setinputsizes declared the
    // variables (`declared`), a statement with parameters is refused before it runs
    // (ERR_WRONG_PARAMETER_COUNT), as one given too few values is; otherwise the bind
    // variables are dropped, so that no value of an earlier execution is sent.
    void bind_no_values(nb::handle cursor, bool declared);
    // The start of every execution: nothing has run yet and no row id is kept; a statement
    // that is neither a str nor None is refused (TypeError), so is a text holding a NUL
    // (ERR_STATEMENT_HOLDS_NUL: the server would end the statement there), and with
    // `refuse_blank` a text that is empty or only white space (ERR_EMPTY_STATEMENT).
    void start_call(nb::handle statement_text, bool refuse_blank);
    // Guards one call (an execution or a batch, or a step of one): when the call ends by an
    // exception, at whatever step, the cursor's result is withdrawn, so that the fetch
    // calls after it find none rather than the rows of the query before. While the call
    // runs the result stays, and code that the call runs (a type handler, a converter)
    // finds the cursor in use, not without a result.
    class FailedCallGuard {
    public:
        explicit FailedCallGuard(CyCursor& cursor) noexcept
            : cursor_(cursor), exceptions_(std::uncaught_exceptions()) {}
        ~FailedCallGuard() {
            if (std::uncaught_exceptions() > exceptions_) cursor_.withdraw_result();
        }
        FailedCallGuard(const FailedCallGuard&) = delete;
        FailedCallGuard& operator=(const FailedCallGuard&) = delete;

    private:
        CyCursor& cursor_;
        const int exceptions_;
    };
    // The steps of execute: binds, runs and commits the statement that prepare_for_execute
    // left ready.
    void run_prepared(nb::handle cursor);
    // The steps of prepare_for_execute after its start.
    void prepare_execution(nb::handle cursor, nb::handle statement_text, nb::handle parameters);
    // The steps of prepare_for_executemany after its start.
    nb::object prepare_batch(nb::handle cursor, nb::handle statement_text, nb::handle parameters);
    // The row-count form of prepare_batch.
    std::uint32_t prepare_counted_batch(nb::handle cursor, nb::handle statement_text,
                                        nb::handle parameters);
    // Refuses (ERR_INCORRECT_VAR_ARRAYSIZE) a count of executions that a bind variable
    // holds fewer values for.
    void check_binds(std::uint32_t num_execs) const;
    // Sends the rows bound `num_execs` times and commits where the mode asks.
    void run_batch(nb::handle cursor, std::uint32_t num_execs);
    bool stmt_support_put() const;
    void execute_put_batch(nb::handle cursor, std::uint32_t num_execs);
    void execute_row_by_row(nb::handle cursor, std::uint32_t num_execs);
    void store_returning_row(Message& message, nb::handle tuple_token);
    // A BYTE value, or a TEXT value (`text_column`: the column's metadata, which the
    // error for text that does not decode names), fetched by its descriptor.
    nb::object fetch_blob(nb::object descriptor, nb::handle text_column = nb::handle());
    nb::object describe_returned_cursor(nb::object cursor_id);
    const std::string& row_encoding();
    void raise_deferred_fetch_error();
    // The 1-based row of the result that the next fetch call returns.
    std::int64_t next_row_position() const;
    // Makes row `target` the next one handed out: within the buffer when it lies ahead
    // there, else by dropping what was received and fetching from it.
    void move_to_row(std::int64_t target);
    // The rows whose largest image fills the connection's tuple buffer.
    std::uint32_t rows_filling_reply() const;
    // Empties the buffer and sends a fetch request; an error of its reply is deferred
    // behind the rows that the reply brought before it.
    void refill_buffer(nb::handle cursor);
    // Up to `max_rows` of the pending rows, removed from them.
    nb::list take_pending_rows(std::uint64_t max_rows);
    // Puts `rows` (taken by a fetch call that raises) in front of the pending rows.
    void keep_pending_rows(const nb::list& rows);

    // The rows that the fetch call under way wants (0 for fetchone): fetch requests ask for
    // that many, up to what fills a reply, so that arraysize 1 does not cost one round trip
    // per row of a fetchmany, fetchall or iteration.
    std::uint64_t rows_wanted_ = 0;

    // A fetch error that stands behind the rows in the buffer: raised by the fetch call
    // that finds the buffer empty after them; a new execution drops it.
    std::unique_ptr<nb::python_error> deferred_fetch_error_;
    // Rows that a fetch call had taken when it raised: the next fetch call hands them out
    // first (a list, or None); a new execution drops them.
    nb::object pending_rows_ = nb::none();
    Message* current_message_ = nullptr;  // the request whose reply rows are being stored
    // The decoded rows of fetch replies, kept from one reply to the next.
    DecodedRows decoded_rows_;
    nb::object encoding_source_ = nb::none();
    std::string encoding_ = "utf-8";

    // What the last complete describe handling of a query was made from. Another execution
    // of the same prepared statement under the same settings keeps its column metadata and
    // fetch variables (see reuse_described_columns).
    struct DescribedFrom {
        nb::object describe_info = nb::none();  // None: nothing to reuse
        std::string encoding;
        bool fetch_decimals = false;
        bool fetch_lobs = false;
    };
    DescribedFrom described_from_;
    bool reuse_described_columns(const std::string& encoding);
};

// The cursor behind a CyCursor object as its requests see it; nullptr for any other object.
ReplyCursor* reply_cursor_of(nb::handle obj);

// The CyCursor behind a Python object, or TypeError "Cannot convert X to
// nivradb.driver.CyCursor".
CyCursor& as_cursor(nb::handle obj);

}  // namespace nivradb
