#include "impl/cursor/cursor.hpp"

#include <cstdio>
#include <utility>

#include "impl/connection/connection.hpp"
#include "impl/message/bind_requests.hpp"
#include "impl/message/session_requests.hpp"
#include "impl/module_state.hpp"
#include "impl/process_watch.hpp"
#include "impl/protocol/protocol.hpp"
#include "impl/protocol/turns.hpp"
#include "impl/sqli/sqli.hpp"
#include "impl/utils.hpp"

namespace nivradb {

namespace {

// `in` of a module-level tuple of statement types.
bool stmt_type_in(nb::handle types, std::int32_t stmt_type) {
    nb::int_ code(stmt_type);
    const int found = PySequence_Contains(types.ptr(), code.ptr());
    if (found < 0) throw nb::python_error();
    return found != 0;
}

bool is_list_or_tuple(nb::handle value) {
    return PyList_Check(value.ptr()) || PyTuple_Check(value.ptr());
}

// A str that is empty or only white space (the characters str.strip() removes).
bool is_blank_text(nb::handle text) {
    PyObject* str = text.ptr();
    if (!PyUnicode_Check(str)) return false;
    const int kind = PyUnicode_KIND(str);
    const void* data = PyUnicode_DATA(str);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(str);
    for (Py_ssize_t i = 0; i < length; ++i)
        if (!Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, i))) return false;
    return true;
}

// Whether `error` is the package's error of the driver's code `code`.
bool is_error_code(const nb::python_error& error, const char* code) noexcept {
    PyObject* found = PyObject_GetAttrString(error.value().ptr(), "code");
    if (!found) {
        PyErr_Clear();
        return false;
    }
    const bool same = PyUnicode_Check(found) && PyUnicode_CompareWithASCIIString(found, code) == 0;
    Py_DECREF(found);
    return same;
}

}  // namespace

void CyCursor::init(nb::handle conn) {
    if (!conn.is_none()) as_connection(conn);  // TypeError for anything but a connection
    conn_impl = nb::borrow(conn);
}

ValueCheck* CyCursor::value_check() const {
    if (conn_impl.is_none()) return nullptr;
    return &as_connection(conn_impl);
}

CyConnection& CyCursor::connection() const {
    if (conn_impl.is_none()) raise_error("ERR_NOT_CONNECTED");
    return as_connection(conn_impl);
}

void CyCursor::check_own_process() const {
    if (process_generation_ != process_generation()) raise_error("ERR_OPENED_IN_OTHER_PROCESS");
    if (!conn_impl.is_none()) as_connection(conn_impl).check_own_process();
}

void CyCursor::run(const nb::object& message) {
    // The Protocol is held for the exchange, which may wait for its turn while another
    // thread closes the connection.
    const nb::object session = connection().protocol_ref();
    as_protocol(session).process_message(message);
}

void CyCursor::run(Message& message) {
    const nb::object session = connection().protocol_ref();
    as_protocol(session).process_message(message);
}

nb::str CyCursor::name() const {
    char text[32];
    std::snprintf(text, sizeof text, "_nvry%013d", stmt_id);
    return nb::str(text);
}

nb::object CyCursor::get_lastrowid() const {
    if (stmt_type == 4 || stmt_type == 5 || stmt_type == 6)
        return nb::steal(PyLong_FromUnsignedLongLong(last_rowid));
    return nb::none();
}

nb::object CyCursor::create_message(nb::handle cls, nb::handle cursor) {
    nb::object message = connection().create_message(cls);
    Message& m = as_message(message);
    m.set_cursor_impl(nb::find(this), this);
    m.cursor = nb::borrow(cursor);
    m.row_index = 0;
    m.find_newbatch_done = false;
    return message;
}

void CyCursor::bind_message(Message& message, nb::handle cursor) {
    connection().bind_message(message);
    message.set_cursor_impl(nb::find(this), this);
    message.cursor = nb::borrow(cursor);
}

// ---- Statement life cycle ----

void CyCursor::start_call(nb::handle statement_text, bool refuse_blank) {
    executed = false;
    // A row id belongs to the call that made it: one that fails, at whatever step, shows
    // none of an earlier call's.
    last_rowid = 0;
    if (!statement_text.is_none() && !PyUnicode_CheckExact(statement_text.ptr())) {
        PyErr_Format(PyExc_TypeError,
                     "Argument 'statement' has incorrect type (expected str, got %.200s)",
                     Py_TYPE(statement_text.ptr())->tp_name);
        throw nb::python_error();
    }
    if (!statement_text.is_none()) {
        // The server reads a statement up to its first NUL: what follows would never run,
        // a WHERE clause among it.
        const Py_ssize_t nul = PyUnicode_FindChar(statement_text.ptr(), 0, 0,
                                                  PyUnicode_GET_LENGTH(statement_text.ptr()), 1);
        if (nul == -2) throw nb::python_error();
        if (nul >= 0) raise_error("ERR_STATEMENT_HOLDS_NUL", {{"position", nb::int_(nul)}});
    }
    if (refuse_blank && is_blank_text(statement_text)) raise_error("ERR_EMPTY_STATEMENT");
}

void CyCursor::withdraw_result() noexcept {
    fetch.empty_buffer();
    fetch.has_more_rows = false;
    deferred_fetch_error_.reset();
    pending_rows_ = nb::none();
    result_withdrawn_ = true;
}

void CyCursor::prepare_for_execute(nb::handle cursor, nb::handle statement_text,
                                   nb::handle parameters) {
    const FailedCallGuard guard(*this);
    start_call(statement_text, false);
    prepare_execution(cursor, statement_text, parameters);
}

void CyCursor::execute(nb::handle cursor) {
    const FailedCallGuard guard(*this);
    run_prepared(cursor);
    executed = true;
}

void CyCursor::execute_statement(nb::handle cursor, nb::handle statement_text,
                                 nb::handle parameters) {
    const FailedCallGuard guard(*this);
    start_call(statement_text, true);
    prepare_execution(cursor, statement_text, parameters);
    run_prepared(cursor);
    executed = true;
}

void CyCursor::prepare_execution(nb::handle cursor, nb::handle statement_text,
                                 nb::handle parameters) {
    if (statement_text.is_none() && statement.is_none()) raise_error("ERR_NO_STATEMENT");
    if (!parameters.is_none() && !is_list_or_tuple(parameters))
        raise_error("ERR_WRONG_EXECUTE_PARAMETERS_TYPE");
    const Py_ssize_t count = parameters.is_none() ? 0 : PyObject_Length(parameters.ptr());
    if (count < 0) throw nb::python_error();

    const bool changed =
        prepare_if_changed(statement_text, static_cast<std::int32_t>(count), cursor);
    const bool declared = input_sizes_set;
    input_sizes_set = false;
    send_begin_message();
    bind_after_begin([&] {
        if (count > 0) {
            if (changed || !inputs_described) get_input_fields(cursor);
            bind_one(cursor, parameters);
        } else {
            bind_no_values(cursor, declared);
        }
    });
}

void CyCursor::prepare_stmt(nb::handle statement_text, std::int32_t parameter_count,
                            nb::handle cursor, bool keep_bind_vars) {
    statement = nb::borrow(statement_text);
    input_fields = nb::list();
    inputs_described = false;
    rowfactory = nb::none();
    fetch.fetch_vars = nb::none();
    if ((input_sizes_set || keep_bind_vars) && PyList_Check(bind_vars.ptr())) {
        bind_count = static_cast<std::int32_t>(PyList_GET_SIZE(bind_vars.ptr()));
    } else {
        bind_vars = nb::none();
        bind_count = parameter_count;
    }
    run(create_message(nb::type<PrepareMessage>(), cursor));
    // The server now holds a statement id for this cursor until it is released.
    is_released = false;
}

void CyCursor::get_input_fields(nb::handle cursor) {
    run(create_message(nb::type<InputDescMessage>(), cursor));
    inputs_described = true;
}

void CyCursor::open_cursor(nb::handle cursor) {
    run_request<OpenCursorMessage>(cursor);
    is_open = true;
}

void CyCursor::close_cursor() {
    run_request<CloseCursorMessage>(nb::none());
    is_open = false;
}

void CyCursor::release() {
    run_request<ReleaseMessage>(nb::none());
    is_released = true;
    fetch.empty_buffer();
}

void CyCursor::run_prepared(nb::handle cursor) {
    rowcount = 0;
    // A new execution never delivers rows of an earlier result, and a scroll cursor starts
    // again at the first row.
    fetch.empty_buffer();
    fetch.has_more_rows = false;
    scroll_position = 1;
    deferred_fetch_error_.reset();
    pending_rows_ = nb::none();

    try {
        if (PyList_Check(bind_vars.ptr()) && PyList_GET_SIZE(bind_vars.ptr()) > 0) {
            BindOneMessage bind;
            bind.row_num = 0;
            run_request(cursor, bind);
        }
        if (is_query()) {
            handle_describe(cursor);
            open_cursor(cursor);
            // The query's rows are the cursor's result from here.
            result_withdrawn_ = false;
        } else {
            ExecuteMessage done;
            run_request(cursor, done);
            last_rowid = done.rowid;
            rowcount = done.rowcount;
            send_commit_message();
        }
    } catch (const std::exception&) {
        // No cursor was opened on the server: a fetch has no rows to ask it for.
        fetch.has_more_rows = false;
        close_temp_lobs(true);
        if (own_transaction_) end_own_transaction();
        throw;
    }
    is_released = false;
    close_temp_lobs(false);
}

void CyCursor::close() {
    bind_vars = nb::none();
    fetch.fetch_vars = nb::none();
    // The package takes the cursor as closed once this returns or fails for any reason but
    // a refused turn (the connection in use, before anything was sent): it then holds no
    // result for the iteration slot either, which asks only the core cursor.
    try {
        close_on_server();
    } catch (nb::python_error& e) {
        if (!is_error_code(e, "ERR_CONNECTION_IN_USE")) withdraw_result();
        throw;
    } catch (const std::exception&) {
        withdraw_result();
        throw;
    }
    withdraw_result();
}

void CyCursor::close_from_destructor() noexcept {
    // A destructor has no caller to raise to, and waits for nothing: the collection goes
    // on, wherever it runs (inside an exchange of this thread, while another thread's
    // exchange waits on a slow server). The server's cursor and statement are ended ahead
    // of the connection's next request; a session that is over, or one of another process
    // (a forked child), took them with it or keeps them: nothing is said.
    // An operation under way holds the cursor and ends its own work.
    if (in_use) return;
    try {
        bind_vars = nb::none();
        fetch.fetch_vars = nb::none();
        const bool holds_server_state = is_open || !is_released;
        if (holds_server_state && !conn_impl.is_none() && !interpreter_finalizing() &&
            process_generation_ == process_generation()) {
            CyConnection& conn = connection();
            if (!conn.opened_in_other_process() && conn.has_protocol() && conn.server_connected) {
                StatementEnd end;
                end.statement_id = wire_statement_id(*this);
                end.close_cursor = is_open;
                end.release = !is_released;
                conn.protocol().defer_statement_end(end);
            }
        }
        forget_server_state();
    } catch (nb::python_error& e) {
        if (!is_lost_session_error(e)) report_unraisable(e, nb::find(this));
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        nb::python_error error;
        report_unraisable(error, nb::find(this));
    }
}

void CyCursor::close_on_server() {
    const bool holds_server_state = stmt_type != 0 || is_open || !is_released;
    if (holds_server_state && !conn_impl.is_none()) {
        CyConnection& conn = connection();
        // A closed or broken session took the server's cursors and statements with it.
        if (conn.has_protocol() && conn.server_connected) {
            if (is_open) close_cursor();
            if (!is_released) release();
        }
    }
    forget_server_state();
}

void CyCursor::forget_server_state() noexcept {
    is_open = false;
    is_released = true;
    stmt_type = 0;
    // Rows wait in the buffer only while the cursor holds a result, which the iteration
    // slot relies on.
    fetch.empty_buffer();
}

// ---- Implicit transactions ----

void CyCursor::send_begin_message(BeginFor purpose) {
    CyConnection& conn = connection();
    // Held across the wait for the turn: a close meanwhile drops only the connection's
    // reference, and the request then finds the session over.
    const nb::object session = conn.protocol_ref();
    Protocol& proto = as_protocol(session);
    LockHold hold(*conn.request_lock);
    if (conn.in_transaction != 0) {
        // Whether a statement's transaction is the driver's own is decided afresh each
        // time; a batch inside its statement's transaction keeps what was decided for it.
        if (purpose == BeginFor::statement) own_transaction_ = false;
        return;
    }
    own_transaction_ = false;
    const bool begin =
        purpose == BeginFor::put_batch || stmt_type_in(state().autobegin_stmts, stmt_type) ||
        (!conn.autocommit && stmt_type_in(state().not_autocommit_autobegin_stmts, stmt_type));
    if (!begin) return;
    proto.process_message(conn.create_message(nb::type<BeginMessage>()));
    own_transaction_ = conn.autocommit && conn.in_transaction != 0;
}

void CyCursor::send_commit_message() {
    CyConnection& conn = connection();
    // Held across the wait for the turn: a close meanwhile drops only the connection's
    // reference, and the request then finds the session over.
    const nb::object session = conn.protocol_ref();
    Protocol& proto = as_protocol(session);
    LockHold hold(*conn.request_lock);
    if (conn.in_transaction == 0) {
        own_transaction_ = false;  // the server ended it already
        return;
    }
    const bool commit = conn.autocommit || stmt_type_in(state().autocommit_stmts, stmt_type);
    if (!commit) return;
    own_transaction_ = false;
    proto.process_message(conn.create_message(nb::type<CommitMessage>()));
}

bool CyCursor::end_own_transaction() noexcept {
    own_transaction_ = false;
    // The work's error is on its way out: whatever fails here is dropped, and the state
    // the connection reports afterwards is what the server said.
    const auto end_with = [this](nb::handle request) noexcept {
        try {
            CyConnection& conn = connection();
            if (conn.in_transaction == 0 || !conn.server_connected) return true;
            run(conn.create_message(request));
            return conn.in_transaction == 0;
        } catch (nb::python_error&) {
            return false;
        } catch (const std::exception&) {
            return false;
        }
    };
    try {
        CyConnection& conn = connection();
        if (!conn.autocommit || conn.in_transaction == 0 || !conn.server_connected) return false;
    } catch (nb::python_error&) {
        return false;
    }
    bool committed = end_with(nb::type<CommitMessage>());
    if (!committed) end_with(nb::type<RollbackMessage>());
    return committed;
}

// ---- Replies ----

void CyCursor::set_output_description(std::uint16_t type, std::uint16_t id,
                                      nb::handle describe_token) {
    stmt_type = type;
    stmt_id = id;
    describe_info = nb::borrow(describe_token);
}

void CyCursor::set_input_description(nb::handle fields, nb::handle out_params) {
    input_fields = nb::borrow<nb::list>(fields);
    if (!out_params.is_none()) out_param_indexes = nb::borrow(out_params);
}

void CyCursor::set_rowcount(std::int64_t count) {
    rowcount = static_cast<std::uint64_t>(count);
}

CyCursor& as_cursor(nb::handle obj) {
    CyCursor* cursor = nullptr;
    if (!nb::try_cast<CyCursor*>(obj, cursor) || !cursor)
        raise_cannot_convert(obj, "nivradb.driver.CyCursor");
    return *cursor;
}

int CyCursor::traverse(const GcVisit& visit) const {
    if (int result = visit(inputtypehandler, outputtypehandler, rowfactory, bind_vars, conn_impl,
                           pending_rows_, temp_lobs))
        return result;
    if (deferred_fetch_error_)
        if (int result = visit(deferred_fetch_error_->value())) return result;
    if (decoded_rows_.error)
        if (int result = visit(decoded_rows_.error->value())) return result;
    return fetch.traverse(visit);
}

void CyCursor::clear_references() noexcept {
    // Without its connection the cursor holds no statement or cursor on the server: a
    // close afterwards has nothing to end. The temporary large objects' list clears itself.
    forget_server_state();
    described_from_.describe_info = nb::none();
    fetch.clear_references();
    std::unique_ptr<nb::python_error> deferred = std::move(deferred_fetch_error_);
    std::unique_ptr<nb::python_error> decode_error = std::move(decoded_rows_.error);
    inputtypehandler = nb::none();
    outputtypehandler = nb::none();
    rowfactory = nb::none();
    bind_vars = nb::none();
    pending_rows_ = nb::none();
    conn_impl = nb::none();
}

}  // namespace nivradb
