// CyCursor: the native half of a database cursor. It holds the one statement prepared on
// it (text, the server's statement type and id, parameter count), the bind variables, the
// result description with its fetch variables and row buffer (FetchState), and whether a
// server cursor is open. Every request it makes goes through its own message factory and
// the connection's Protocol.
//
// One execution is prepare_for_execute followed by execute; rows are read with
// fetch_next_row (one) or fetch_rows (many, for fetchmany and fetchall); scroll moves a
// scrollable cursor; close ends the statement on the server.
//
// Hooks of the parameter work: prepare_for_execute calls bind_one for the values of one
// execution and execute sends a BindOneMessage while `bind_vars` is a non-empty list;
// both are implemented with the bind variables. Hooks of the large-object work:
// resolve() turns the locators of BLOB, CLOB, NCLOB and LONG columns into values through
// make_lob_value.
#pragma once

#include <cstdint>
#include <string>

#include "impl/common.hpp"
#include "impl/message/message.hpp"
#include "impl/message/statement_requests.hpp"
#include "impl/var/column_value.hpp"
#include "impl/var/fetch_state.hpp"

namespace nivradb {

class CyConnection;
class Protocol;

class CyCursor final : public ReplyCursor, public StatementCursor, public ColumnValueResolver {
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

    // __init__(conn_impl): a CyConnection or None.
    void init(nb::handle conn);

    // ---- Statement life cycle ----
    void prepare_for_execute(nb::handle cursor, nb::handle statement_text, nb::handle parameters);
    void execute(nb::handle cursor);
    // Ends the statement on the server (when the connection is still open) and drops the
    // variables.
    void close(bool in_del);
    // close on behalf of a destructor: a failure is reported as unraisable, never raised.
    void close_from_destructor() noexcept;
    bool is_query() const { return stmt_type == kStmtTypeQuery; }
    nb::object get_lastrowid() const;
    nb::str name() const;

    // _create_message(cls, cursor): a request of `cls` bound to this cursor and its
    // connection; ERR_NOT_CONNECTED when the connection is not logged in.
    nb::object create_message(nb::handle cls, nb::handle cursor);

    // ---- Rows ----
    nb::object fetch_next_row(nb::handle cursor);
    // Up to `max_rows` rows in one list, asking the server for arraysize rows per request.
    nb::list fetch_rows(nb::handle cursor, std::uint64_t max_rows);
    void scroll(std::int64_t offset, nb::handle mode);
    // The result description of the statement prepared: column metadata and fetch
    // variables (also run on a cursor returned as a column value).
    void handle_describe(nb::handle cursor);

    // ---- Parameter hook ----
    // Stores `parameters` as row 0 of the bind variables. Implemented with the bind
    // variables; until then a statement with parameters is refused.
    void bind_one(nb::handle cursor, nb::handle parameters);

    // ---- ReplyCursor ----
    void clear_statement() override { statement = nb::none(); }
    void set_output_description(std::uint16_t type, std::uint16_t id,
                                nb::handle describe_token) override;
    void set_input_description(nb::handle fields, nb::handle out_params) override;
    void set_rowcount(std::int64_t count) override;
    void take_row(Message& message, nb::handle tuple_token) override;
    void answer_client_file(Message& message, nb::handle file_token) override;

    // ---- StatementCursor ----
    nb::object statement_text() const override { return statement; }
    std::int32_t parameter_count() const override { return bind_count; }
    std::int32_t statement_id() const override { return stmt_id; }
    std::uint64_t server_cursor_id() const override { return cur_id; }
    nb::object cursor_name() const override { return name(); }
    bool is_scrollable() const override { return scrollable; }
    std::int32_t next_scroll_position() const override { return scroll_position; }
    std::uint32_t rows_per_fetch() const override { return arraysize; }
    nb::handle result_fields() const override { return fetch.output_fields; }
    void set_fetch_array_size(std::uint32_t n) override { fetch.set_fetch_array_size(n); }

    // ---- ColumnValueResolver ----
    nb::object resolve(ColumnValueKind kind, nb::handle column_type, nb::object reference,
                       CyVar& var) override;

    static constexpr std::int32_t kStmtTypeQuery = 2;

private:
    CyConnection& connection() const;
    Protocol& protocol() const;
    void run(const nb::object& message);

    void prepare_stmt(nb::handle statement_text, std::int32_t parameter_count, nb::handle cursor);
    void get_input_fields(nb::handle cursor);
    void open_cursor(nb::handle cursor);
    void close_cursor();
    void release();
    void close_on_server();
    void send_begin_message();
    void send_commit_message();
    void fetch_more(nb::handle cursor);
    void store_returning_row(Message& message, nb::handle tuple_token);
    nb::object fetch_blob(nb::object descriptor, bool as_text);
    nb::object describe_returned_cursor(nb::object cursor_id);
    const std::string& row_encoding();

    Message* current_message_ = nullptr;  // the request whose reply rows are being stored
    nb::object encoding_source_ = nb::none();
    std::string encoding_ = "utf-8";
};

// The CyCursor behind a Python object, or TypeError "Cannot convert X to
// nivradb.driver.CyCursor".
CyCursor& as_cursor(nb::handle obj);

}  // namespace nivradb
