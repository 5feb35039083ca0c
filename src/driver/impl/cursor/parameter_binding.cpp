// The parameter side of CyCursor: binding one row or a batch of rows into the bind
// variables, declared input sizes, and executemany with its three paths (a PUT batch
// through an insert cursor, one NEW-BATCH request, or a bind and an execute per row).
#include <algorithm>
#include <array>

#include "impl/connection/connection.hpp"
#include "impl/cursor/cursor.hpp"
#include "impl/lob/lob.hpp"
#include "impl/lob/temp_lob_scope.hpp"
#include "impl/message/bind_requests.hpp"
#include "impl/message/statement_requests.hpp"
#include "impl/module/attributes.hpp"
#include "impl/protocol/protocol.hpp"
#include "impl/sqli/describe.hpp"
#include "impl/sqltype/type_codes.hpp"
#include "impl/utils.hpp"
#include "impl/var/bind_var.hpp"
#include "impl/var/var.hpp"

namespace nivradb {

namespace {

// Statement types that executemany runs, and the one that may take the PUT path.
constexpr std::array<std::int32_t, 5> kExecutemanyStmts = {4, 5, 6, 32, 33};
constexpr std::int32_t kStmtTypeInsert = 6;

// Parameters that keep an insert off the PUT path: values the statement returns, BYTE and
// TEXT values, and large objects.
constexpr std::uint8_t kDirectionOut = 1;
constexpr std::array<std::uint16_t, 4> kLobExtendedIds = {XID_BLOB, XID_CLOB, XID_NCLOB, XID_LONG};

BindVar& bind_var_in(nb::handle list, std::size_t pos) {
    return nb::cast<BindVar&>(nb::handle(PyList_GET_ITEM(list.ptr(), pos)));
}

bool is_plain_int(nb::handle value) {
    return PyLong_CheckExact(value.ptr()) || PyBool_Check(value.ptr());
}

// The largest count of executions: bind variables and batch requests count rows in
// 32 bits.
constexpr std::uint64_t kMaxExecutions = 0xFFFFFFFFu;
// A NEW-BATCH request carries its count signed.
constexpr std::uint64_t kMaxBatchRequestRows = 0x7FFFFFFFu;

[[noreturn]] void raise_invalid_count(nb::handle value, std::uint64_t high) {
    raise_error("ERR_INVALID_ROW_COUNT", {{"name", nb::str("the row count")},
                                          {"low", nb::int_(0)},
                                          {"high", nb::int_(high)},
                                          {"value", nb::borrow(value)}});
}

// A count of executions: a plain int (a bool included) from 0 to 2**32-1; anything else is
// the package's ProgrammingError ERR_INVALID_ROW_COUNT, never a conversion error.
std::uint32_t execution_count(nb::handle value) {
    if (!is_plain_int(value)) raise_invalid_count(value, kMaxExecutions);
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow != 0 || n < 0 || static_cast<std::uint64_t>(n) > kMaxExecutions)
        raise_invalid_count(value, kMaxExecutions);
    return static_cast<std::uint32_t>(n);
}

// True for a statement text holding a '?', which a parameter marker is.
bool has_marker_character(nb::handle text) {
    if (!PyUnicode_Check(text.ptr())) return false;
    const Py_ssize_t at =
        PyUnicode_FindChar(text.ptr(), '?', 0, PyUnicode_GET_LENGTH(text.ptr()), 1);
    if (at == -2) throw nb::python_error();
    return at >= 0;
}

}  // namespace

// ---- BindCursor ----

std::size_t CyCursor::bind_variable_count() const {
    if (!PyList_Check(bind_vars.ptr())) return 0;
    return static_cast<std::size_t>(PyList_GET_SIZE(bind_vars.ptr()));
}

BoundParameter CyCursor::bound_parameter(std::size_t pos) const {
    BoundParameter bound;
    if (CyVar* var = bind_var_in(bind_vars, pos).var_ptr()) {
        bound.dbtype = var->dbtype;
        bound.values = var->values;
    }
    return bound;
}

void CyCursor::restart_returned_values(std::size_t pos) {
    if (CyVar* var = bind_var_in(bind_vars, pos).var_ptr()) var->finalize_init();
}

BindTypingContext CyCursor::typing_context() {
    const CyConnection& conn = connection();
    BindTypingContext ctx;
    if (!conn.client_locale.is_none())
        ctx.client_locale = nb::cast<std::string>(conn.client_locale);
    ctx.connection = conn_impl;
    ctx.make_temp_lob = &make_bind_temp_lob;
    ctx.lob_locator = &lob_locator;
    ctx.temp_lobs = temp_lobs;
    return ctx;
}

void CyCursor::close_temp_lobs(bool failing) {
    if (PyList_GET_SIZE(temp_lobs.ptr()) == 0) return;
    nb::list lobs = std::exchange(temp_lobs, nb::list());
    if (failing)
        discard_temp_lobs(lobs);
    else
        nivradb::close_temp_lobs(lobs);
}

// ---- Binding ----

BindPass CyCursor::bind_pass(nb::handle cursor) const {
    BindPass pass;
    pass.cursor = cursor;
    CyConnection& conn = connection();
    pass.conn_impl = conn_impl;
    pass.value_check = &conn;
    pass.type_handler = input_type_handler(inputtypehandler, conn.inputtypehandler);
    pass.param_count = static_cast<std::size_t>(PyList_GET_SIZE(input_fields.ptr()));
    pass.input_fields = input_fields;
    pass.statement = statement;
    return pass;
}

bool CyCursor::prepare_if_changed(nb::handle statement_text, std::int32_t parameter_count,
                                  nb::handle cursor, bool keep_bind_vars) {
    close_temp_lobs(true);  // left by a binding whose execution never came
    if (is_open) close_cursor();
    bool changed = false;
    if (!statement_text.is_none() && PyUnicode_GET_LENGTH(statement_text.ptr()) > 0) {
        if (statement.is_none()) {
            changed = true;
        } else {
            const int same = PyObject_RichCompareBool(statement_text.ptr(), statement.ptr(), Py_EQ);
            if (same < 0) throw nb::python_error();
            changed = same == 0;
        }
    }
    if (changed) {
        // A statement id held on the server is given back before a new one is asked for,
        // also when its statement was prepared and never ran.
        if (!is_released) release();
        prepare_stmt(statement_text, parameter_count, cursor, keep_bind_vars);
    }
    return changed;
}

void CyCursor::bind_one(nb::handle cursor, nb::handle parameters) {
    BindPass pass = bind_pass(cursor);
    TempLobScope scope(temp_lobs);
    try {
        nivradb::bind_one(bind_vars, pass, parameters);
    } catch (const std::exception&) {
        close_temp_lobs(true);
        throw;
    }
}

void CyCursor::bind_rows(nb::handle cursor, nb::handle rows) {
    BindPass pass = bind_pass(cursor);
    TempLobScope scope(temp_lobs);
    try {
        bind_many(bind_vars, pass, rows);
    } catch (const std::exception&) {
        close_temp_lobs(true);
        throw;
    }
}

void CyCursor::bind_no_values(nb::handle cursor, bool declared) {
    if (!inputs_described && has_marker_character(statement)) get_input_fields(cursor);
    if (declared) return;
    const Py_ssize_t expected = PyList_GET_SIZE(input_fields.ptr());
    if (inputs_described && expected > 0)
        raise_error("ERR_WRONG_PARAMETER_COUNT",
                    {{"expected", nb::int_(expected)}, {"given", nb::int_(0)}});
    bind_vars = nb::none();
}

nb::list CyCursor::setinputsizes(nb::handle, nb::handle args) {
    return nivradb::setinputsizes(bind_vars, input_sizes_set, conn_impl, value_check(), args);
}

nb::list CyCursor::get_bind_vars() {
    return nivradb::get_bind_vars(bind_vars);
}

// ---- executemany ----

nb::object CyCursor::prepare_for_executemany(nb::handle cursor, nb::handle statement_text,
                                             nb::handle parameters) {
    const FailedCallGuard guard(*this);
    start_call(statement_text, false);
    return prepare_batch(cursor, statement_text, parameters);
}

void CyCursor::executemany(nb::handle cursor, nb::handle num_execs) {
    const FailedCallGuard guard(*this);
    run_batch(cursor, execution_count(num_execs));
}

void CyCursor::executemany_statement(nb::handle cursor, nb::handle statement_text,
                                     nb::handle parameters) {
    const FailedCallGuard guard(*this);
    start_call(statement_text, true);
    const nb::object num_execs = prepare_batch(cursor, statement_text, parameters);
    run_batch(cursor, execution_count(num_execs));
}

void CyCursor::check_binds(std::uint32_t num_execs) const {
    const std::size_t n = bind_variable_count();
    for (std::size_t i = 0; i < n; ++i) {
        const CyVar* var = bind_var_in(bind_vars, i).var_ptr();
        if (var && var->num_elements < num_execs)
            raise_error("ERR_INCORRECT_VAR_ARRAYSIZE",
                        {{"var_arraysize", nb::int_(var->num_elements)},
                         {"required_arraysize", nb::int_(num_execs)}});
    }
}

nb::object CyCursor::prepare_batch(nb::handle cursor, nb::handle statement_text,
                                   nb::handle parameters) {
    if (statement_text.is_none() && statement.is_none()) raise_error("ERR_NO_STATEMENT");
    if (is_plain_int(parameters)) {
        prepare_counted_batch(cursor, statement_text, parameters);
        return nb::borrow(parameters);
    }
    if (!PyList_Check(parameters.ptr()) && !PyTuple_Check(parameters.ptr()))
        raise_error("ERR_WRONG_EXECUTEMANY_PARAMETERS_TYPE");

    nb::object rows = nb::steal(PySequence_List(parameters.ptr()));
    if (!rows.is_valid()) throw nb::python_error();
    const Py_ssize_t num_execs = PyList_GET_SIZE(rows.ptr());
    if (num_execs == 0) return nb::int_(0);

    // Every row is checked before anything is sent. Each row's length is asked once: the
    // first row's answer is the one the statement is prepared with.
    Py_ssize_t row_length = -1;
    for (Py_ssize_t i = 0; i < num_execs; ++i) {
        PyObject* row = PyList_GET_ITEM(rows.ptr(), i);
        // Tuples and lists have a length; any other row is asked.
        const bool sized = PyTuple_CheckExact(row) || PyList_CheckExact(row) ||
                           PyObject_HasAttrString(row, "__len__");
        if (!sized) raise_error("ERR_WRONG_EXECUTEMANY_PARAMETERS_TYPE");
        const Py_ssize_t length = PyObject_Length(row);
        if (length < 0) throw nb::python_error();
        if (row_length >= 0 && length != row_length)
            raise_error("ERR_WRONG_EXECUTEMANY_PARAMETERS_COUNT");
        row_length = length;
    }

    prepare_if_changed(statement_text, static_cast<std::int32_t>(row_length), cursor);
    send_begin_message();
    const bool declared = input_sizes_set;
    input_sizes_set = false;
    bind_after_begin([&] {
        if (row_length > 0) {
            get_input_fields(cursor);
            bind_rows(cursor, rows);
        } else {
            // Rows without values: no value of an earlier execution may be sent.
            bind_no_values(cursor, declared);
        }
    });
    return nb::int_(num_execs);
}

std::uint32_t CyCursor::prepare_counted_batch(nb::handle cursor, nb::handle statement_text,
                                              nb::handle parameters) {
    // A row count runs the values already held in the bind variables (declared with
    // setinputsizes and set, or left by an earlier batch) with the statement given, under
    // the transaction rules of a batch of rows.
    const std::uint32_t num_execs = execution_count(parameters);
    check_binds(num_execs);
    const std::size_t held = bind_variable_count();
    const bool changed = prepare_if_changed(statement_text, static_cast<std::int32_t>(held), cursor,
                                            /*keep_bind_vars=*/true);
    if (changed) {
        // The values were bound for the markers of another statement, or none are held:
        // they must fit this one's markers, or nothing is sent.
        get_input_fields(cursor);
        const Py_ssize_t expected = PyList_GET_SIZE(input_fields.ptr());
        if (static_cast<std::size_t>(expected) != held)
            raise_wrong_parameter_count(static_cast<std::size_t>(expected), held, statement);
    }
    input_sizes_set = false;
    send_begin_message();
    return num_execs;
}

bool CyCursor::stmt_support_put() const {
    if (stmt_type != kStmtTypeInsert) return false;
    const Py_ssize_t n = PyList_GET_SIZE(input_fields.ptr());
    if (n == 0) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const auto& f =
            nb::cast<const InputField&>(nb::handle(PyList_GET_ITEM(input_fields.ptr(), i)));
        if (f.direction == kDirectionOut) return false;
        if (f.data_type == SQL_TYPE_BYTE || f.data_type == SQL_TYPE_TEXT) return false;
        if (f.data_type == SQL_TYPE_UDTFIXED &&
            std::find(kLobExtendedIds.begin(), kLobExtendedIds.end(), f.extended_id) !=
                kLobExtendedIds.end())
            return false;
    }
    return true;
}

void CyCursor::run_batch(nb::handle cursor, std::uint32_t num_execs) {
    CyConnection& conn = connection();
    conn.protocol();  // ERR_CONNECTION_CLOSED once the connection is closed
    // The row id is that of the last exchange that completed (start_call left it 0): row by
    // row the last row's, for a NEW-BATCH or PUT request the one its reply reports.
    if (num_execs == 0) {
        // No rows: nothing is sent, whatever the statement, and no row was changed. The
        // result of a query run before is no longer the cursor's: its rows are dropped and
        // the fetch calls find no result, as after any statement without rows.
        withdraw_result();
        executed = true;
        rowcount = 0;
        return;
    }
    // From the start of the batch's rows, the row count says how many rows ran, also when
    // a row fails; a batch refused before (nothing of it sent) keeps the cursor's count.
    bool started = false;
    try {
        if (std::find(kExecutemanyStmts.begin(), kExecutemanyStmts.end(), stmt_type) ==
            kExecutemanyStmts.end())
            raise_error("ERR_EXECUTEMANY_NOT_SUPPORTED");
        const bool put = conn.use_put && stmt_support_put();
        if (!put && conn.support_newbatch && num_execs > kMaxBatchRequestRows)
            raise_invalid_count(nb::int_(num_execs), kMaxBatchRequestRows);
        started = executed = true;
        rowcount = 0;
        if (put) {
            execute_put_batch(cursor, num_execs);
        } else if (conn.support_newbatch) {
            nb::object message = create_message(nb::type<BindBatchWithBindMessage>(), cursor);
            as_message(message).row_num = static_cast<std::int32_t>(num_execs);
            run(message);
            // The row count is what the reply's SQ_NEWBATCH_DONE reported.
            last_rowid = as_message(message).rowid;
            is_released = false;
        } else {
            execute_row_by_row(cursor, num_execs);
        }
        send_commit_message();
    } catch (const std::exception&) {
        close_temp_lobs(true);
        // A transaction begun for this batch alone (by prepare_for_executemany, or for the
        // PUT path's insert cursor) ends with it: committed, the rows before the failing
        // one stay, as they do without a transaction; a server that cannot commit them
        // rolls them back, and none count.
        if (own_transaction_ && !end_own_transaction() && started) rowcount = 0;
        throw;
    }
    close_temp_lobs(false);
}

void CyCursor::execute_put_batch(nb::handle cursor, std::uint32_t num_execs) {
    // The insert cursor needs a transaction: one begun here under autocommit is the
    // batch's own, which run_batch commits, or ends when a row fails.
    send_begin_message(BeginFor::put_batch);
    // One insert cursor per request holds at most kMaxRows rows: a larger batch goes as
    // several requests inside the same statement and transaction.
    std::uint64_t total = 0;
    std::uint32_t sent = 0;
    do {
        const std::uint32_t chunk = std::min(num_execs - sent, BindBatchWithPutMessage::kMaxRows);
        nb::object message = create_message(nb::type<BindBatchWithPutMessage>(), cursor);
        auto& put = static_cast<BindBatchWithPutMessage&>(as_message(message));
        put.count = chunk;
        put.first_row = sent;
        rowcount = 0;  // what the reply handlers store belongs to this request
        try {
            run(message);
        } catch (const std::exception&) {
            rowcount += total;  // the rows of the earlier requests stay counted
            throw;
        }
        total += rowcount + put.rowcount;
        rowcount = total;
        last_rowid = put.rowid;
        is_released = false;
        sent += chunk;
    } while (sent < num_execs);
}

void CyCursor::execute_row_by_row(nb::handle cursor, std::uint32_t num_execs) {
    std::uint32_t row_index = 0;
    for (std::uint32_t i = 0; i < num_execs; ++i) {
        if (bind_variable_count() > 0) {
            nb::object bind = create_message(nb::type<BindOneMessage>(), cursor);
            as_message(bind).row_num = static_cast<std::int32_t>(i);
            nb::cast<BindOneMessage&>(bind).batch_row = true;
            run(bind);
        }
        nb::object message = create_message(nb::type<ExecuteMessage>(), cursor);
        Message& exec = as_message(message);
        exec.row_index = row_index;
        run(message);
        rowcount += exec.rowcount;
        last_rowid = exec.rowid;
        is_released = false;
        row_index = exec.row_index;
    }
}

}  // namespace nivradb
