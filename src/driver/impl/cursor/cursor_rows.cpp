// The result side of CyCursor: describe handling, row delivery, scrolling, the rows that
// fetch replies and RETURNING statements carry, and the exchanges a reply asks for while it
// is handled (BYTE and TEXT values, cursors returned as column values, client files).
#include <algorithm>
#include <climits>
#include <memory>
#include <utility>

#include "impl/connection/connection.hpp"
#include "impl/cursor/cursor.hpp"
#include "impl/cursor/statement_literals.hpp"
#include "impl/lob/lob.hpp"
#include "impl/message/session_requests.hpp"
#include "impl/message/transfer_requests.hpp"
#include "impl/module/defaults.hpp"
#include "impl/protocol/protocol.hpp"
#include "impl/sqli/describe.hpp"
#include "impl/sqli/lob.hpp"
#include "impl/sqli/reply.hpp"
#include "impl/sqli/sqli.hpp"
#include "impl/sqltype/db_type.hpp"
#include "impl/sqltype/sqltype.hpp"  // decode_text
#include "impl/utils.hpp"
#include "impl/var/bind_var.hpp"
#include "impl/var/column_metadata.hpp"
#include "impl/var/conversions.hpp"
#include "impl/var/var.hpp"
#include "impl/wire/protocol_header.hpp"
#include "impl/wire/transport.hpp"

namespace nivradb {

namespace {

// Requests that a reply's handling starts may themselves get replies that start requests
// (a client file's open, read and close answer one another). A server that keeps asking
// is cut off at this depth.
constexpr int kMaxNestedExchanges = 8;
thread_local int g_nested_depth = 0;

class NestedExchange {
public:
    NestedExchange() {
        if (g_nested_depth >= kMaxNestedExchanges)
            raise_error("ERR_INVALID_REPLY",
                        {{"detail", nb::str("requests nested in replies more than 8 deep")}});
        ++g_nested_depth;
    }
    NestedExchange(const NestedExchange&) = delete;
    NestedExchange& operator=(const NestedExchange&) = delete;
    ~NestedExchange() { --g_nested_depth; }
};

// Restores the cursor's current reply message when a row's handling ends.
class CurrentMessage {
public:
    CurrentMessage(Message*& slot, Message* message) : slot_(slot), saved_(slot) {
        slot_ = message;
    }
    CurrentMessage(const CurrentMessage&) = delete;
    CurrentMessage& operator=(const CurrentMessage&) = delete;
    ~CurrentMessage() { slot_ = saved_; }

private:
    Message*& slot_;
    Message* saved_;
};

// Sets a field for the length of one call.
template <typename T>
class ValueScope {
public:
    ValueScope(T& field, T value) : field_(field), saved_(field) { field_ = value; }
    ValueScope(const ValueScope&) = delete;
    ValueScope& operator=(const ValueScope&) = delete;
    ~ValueScope() { field_ = saved_; }

private:
    T& field_;
    T saved_;
};

// The most rows one fetch request asks for: the request carries the count in 16 bits.
constexpr std::uint32_t kMaxRowsPerFetch = 0xFFFF;

// The rows that fetchall and iteration want: all that are left.
constexpr std::uint64_t kAllRows = UINT64_MAX;

[[noreturn]] void raise_invalid_reply(const char* detail) {
    raise_error("ERR_INVALID_REPLY", {{"detail", nb::str(detail)}});
}

void require_exact_bytes(nb::handle value) {
    if (PyBytes_CheckExact(value.ptr())) return;
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "bytes",
                 Py_TYPE(value.ptr())->tp_name);
    throw nb::python_error();
}

}  // namespace

const std::string& CyCursor::row_encoding() {
    const nb::object& locale = connection().client_locale;
    if (!locale.is(encoding_source_)) {
        encoding_ = locale.is_none() ? std::string("utf-8") : nb::cast<std::string>(locale);
        encoding_source_ = locale;
    }
    return encoding_;
}

// ---- Describe handling ----

namespace {

nb::object list_copy(nb::handle list) {
    PyObject* copy = PyList_GetSlice(list.ptr(), 0, PY_SSIZE_T_MAX);
    if (!copy) throw nb::python_error();
    return nb::steal(copy);
}

}  // namespace

void CyCursor::handle_describe(nb::handle cursor) {
    if (describe_info.is_none())
        raise_invalid_reply("a result without a description from the server");
    CyConnection& conn = connection();
    DescribeContext context;
    context.cursor = cursor;
    context.conn_impl = conn_impl;
    context.value_check = &conn;
    context.cursor_handler = outputtypehandler;
    context.conn_handler = conn.outputtypehandler;
    context.arraysize = arraysize;
    context.is_query = is_query();
    context.encoding = row_encoding();
    if (context.is_query && reuse_described_columns(context.encoding)) return;
    described_from_.describe_info = nb::none();
    try {
        fetch.handle_describe(describe_info, context);
    } catch (const std::exception&) {
        // A description or a type handler that failed left columns without metadata or
        // variables: the cursor shows no description rather than one with columns missing.
        fetch.column_count = 0;
        fetch.column_metadata_impls = nb::list();
        fetch.fetch_vars = nb::list();
        fetch.fetch_var_impls = nb::list();
        throw;
    }
    if (!context.is_query || !context.cursor_handler.is_none() || !context.conn_handler.is_none())
        return;
    const CyDefaults& defaults = driver_defaults();
    described_from_ = {describe_info, context.encoding, defaults.fetch_decimals,
                       defaults.fetch_lobs};
}

bool CyCursor::reuse_described_columns(const std::string& encoding) {
    // Only when nothing could tell the difference: the very description handled last time
    // (no statement was prepared since), no output type handler to call, the same defaults
    // and locale, and no package Var of the columns handed out (fetch_vars holds None only).
    const DescribedFrom& from = described_from_;
    const CyDefaults& defaults = driver_defaults();
    if (!describe_info.is(from.describe_info) || !outputtypehandler.is_none() ||
        !connection().outputtypehandler.is_none() || from.encoding != encoding ||
        from.fetch_decimals != defaults.fetch_decimals || from.fetch_lobs != defaults.fetch_lobs)
        return false;
    if (!PyList_Check(fetch.fetch_vars.ptr()) || !PyList_Check(fetch.fetch_var_impls.ptr()) ||
        !PyList_Check(fetch.column_metadata_impls.ptr()))
        return false;
    for (nb::handle var : fetch.fetch_vars)
        if (!var.is_none()) return false;
    // The values of the last result go now, as they would with new variables.
    fetch.clear_row_values();
    for (nb::handle entry : fetch.fetch_var_impls) {
        if (entry.is_none()) return false;
        CyVar& var = nb::cast<CyVar&>(entry);
        if (!PyList_Check(var.values.ptr())) return false;
        // Only the rows stored since the last clear: a variable holds arraysize elements,
        // of which a short result uses a few.
        var.clear_stored_values();
    }
    // Fresh per-result lists, as a full describe handling makes them.
    fetch.fetch_vars = list_copy(fetch.fetch_vars);
    fetch.fetch_var_impls = list_copy(fetch.fetch_var_impls);
    fetch.column_metadata_impls = list_copy(fetch.column_metadata_impls);
    fetch.has_more_rows = true;
    return true;
}

// ---- Row delivery ----

void CyCursor::fetch_more(nb::handle cursor) {
    run_request<FetchMessage>(cursor);
    // A forward-only cursor whose fetch brought nothing has reached the end of its result:
    // it asks no more. A scroll cursor may be moved back, so it keeps asking.
    if (fetch.rows_in_buffer == 0 && !scrollable) fetch.has_more_rows = false;
}

void CyCursor::raise_deferred_fetch_error() {
    if (!deferred_fetch_error_) return;
    std::unique_ptr<nb::python_error> error = std::move(deferred_fetch_error_);
    error->restore();
    throw nb::python_error();
}

std::uint32_t CyCursor::rows_filling_reply() const {
    const auto* described = nb::isinstance<SQ_DESCRIBE>(describe_info)
                                ? &nb::cast<const SQ_DESCRIBE&>(describe_info)
                                : nullptr;
    if (!described || described->tuple_size == 0) return arraysize;
    // Every row is made ready for with a slot per column: a row counts at least a byte per
    // column, so that a described size the rows never bring cannot make rows x columns
    // slots far beyond the buffer's bytes.
    const std::uint64_t image_size =
        std::max<std::uint64_t>(described->tuple_size, described->column_count);
    const std::uint32_t buffer = connection().tuple_size;
    const std::uint64_t rows = (static_cast<std::uint64_t>(buffer) + image_size - 1) / image_size;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(rows, kMaxRowsPerFetch));
}

std::uint32_t CyCursor::rows_per_fetch() const {
    // fetchone asks for arraysize rows only: a row the caller has not taken is not fetched
    // ahead of an UPDATE ... WHERE CURRENT OF. The others ask for the rows they want, as
    // many as fill one reply at most, and never for fewer than arraysize.
    const std::uint64_t wanted = std::min<std::uint64_t>(rows_wanted_, rows_filling_reply());
    const std::uint64_t rows = std::max<std::uint64_t>(arraysize, wanted);
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(rows, kMaxRowsPerFetch));
}

bool CyCursor::all_rows_fetched() const {
    // A cursor open on the server: a failed execution has no result, so no count.
    return is_query() && is_open && !scrollable && !fetch.has_more_rows &&
           fetch.rows_in_buffer == 0 && pending_rows_.is_none() && !deferred_fetch_error_;
}

void CyCursor::refill_buffer(nb::handle cursor) {
    fetch.empty_buffer();
    try {
        fetch_more(cursor);
    } catch (nb::python_error& e) {
        // The rows that the failing reply brought before its error are handed out first;
        // the error comes when the buffer is empty after them.
        deferred_fetch_error_ = std::make_unique<nb::python_error>(std::move(e));
    }
}

nb::list CyCursor::take_pending_rows(std::uint64_t max_rows) {
    if (pending_rows_.is_none()) return nb::list();
    PyObject* pending = pending_rows_.ptr();
    const auto count = static_cast<std::uint64_t>(PyList_GET_SIZE(pending));
    if (count <= max_rows) {
        nb::list rows = nb::borrow<nb::list>(pending_rows_);
        pending_rows_ = nb::none();
        return rows;
    }
    const auto split = static_cast<Py_ssize_t>(max_rows);
    nb::object head = nb::steal(PyList_GetSlice(pending, 0, split));
    if (!head.is_valid()) throw nb::python_error();
    if (PyList_SetSlice(pending, 0, split, nullptr) != 0) throw nb::python_error();
    return nb::borrow<nb::list>(head);
}

void CyCursor::keep_pending_rows(const nb::list& rows) {
    if (PyList_GET_SIZE(rows.ptr()) == 0) return;
    if (!pending_rows_.is_none()) {
        const Py_ssize_t end = PyList_GET_SIZE(rows.ptr());
        if (PyList_SetSlice(rows.ptr(), end, end, pending_rows_.ptr()) != 0)
            throw nb::python_error();
    }
    pending_rows_ = rows;
}

nb::object CyCursor::fetch_next_row(nb::handle cursor, bool fill_replies) {
    if (!pending_rows_.is_none()) {
        nb::list rows = take_pending_rows(1);
        return nb::borrow(PyList_GET_ITEM(rows.ptr(), 0));
    }
    // A row of the buffer needs no refill: this runs once per row when iterating.
    if (PyObject* plain = take_buffered_tuple()) return nb::steal(plain);
    // Held for the call: the factory may replace the cursor's own reference to it.
    const nb::object factory = rowfactory;
    if (fetch.rows_in_buffer > 0) return fetch.fetch_one(factory, rowcount, nullptr);
    raise_deferred_fetch_error();
    if (!fetch.has_more_rows) return nb::none();
    ValueScope<std::uint64_t> wanted(rows_wanted_, fill_replies ? kAllRows : 0);
    refill_buffer(cursor);
    if (fetch.rows_in_buffer == 0) raise_deferred_fetch_error();
    return fetch.fetch_one(factory, rowcount, nullptr);
}

nb::list CyCursor::fetch_rows(nb::handle cursor, std::uint64_t max_rows) {
    ValueScope<std::uint64_t> wanted(rows_wanted_, max_rows);
    // A call returns the rows asked for, or the rows up to the end of the result, or
    // raises: a result cut short by an error is never returned as if whole. The rows taken
    // by a call that raises wait for the next call, so that none is lost.
    nb::list rows = take_pending_rows(max_rows);
    const auto missing = [&] {
        return max_rows - static_cast<std::uint64_t>(PyList_GET_SIZE(rows.ptr()));
    };
    // Held for the whole call: the factory may replace the cursor's own reference to it,
    // which then applies from the next call.
    const nb::object factory = rowfactory;
    try {
        fetch.append_rows(rows, missing(), factory, rowcount, nullptr);
        while (missing() > 0) {
            raise_deferred_fetch_error();
            if (!fetch.has_more_rows) break;
            refill_buffer(cursor);
            if (fetch.rows_in_buffer == 0 && !deferred_fetch_error_) break;
            fetch.append_rows(rows, missing(), factory, rowcount, nullptr);
        }
    } catch (const std::exception&) {
        keep_pending_rows(rows);
        throw;
    }
    return rows;
}

std::int64_t CyCursor::next_row_position() const {
    // The rows received and not handed out lie just before scroll_position: first those a
    // raising fetch call had taken, then those of the buffer.
    const std::int64_t pending = pending_rows_.is_none() ? 0 : PyList_GET_SIZE(pending_rows_.ptr());
    return static_cast<std::int64_t>(scroll_position) - fetch.rows_in_buffer - pending;
}

void CyCursor::scroll(std::int64_t offset, nb::handle mode) {
    std::int64_t target = 0;
    if (!mode.is_none() && nb::str(mode).equal(nb::str("relative"))) {
        target = next_row_position() + offset;
    } else if (!mode.is_none() && nb::str(mode).equal(nb::str("absolute"))) {
        target = offset + 1;
    } else {
        raise_error("ERR_WRONG_SCROLL_MODE", {{"scroll_mode", nb::borrow(mode)}});
    }
    if (!scrollable) return;
    if (target < 1 || target > INT32_MAX) {
        nb::object text = format_text("scroll target out of range: position {}", target);
        PyErr_SetObject(PyExc_IndexError, text.ptr());
        throw nb::python_error();
    }
    move_to_row(target);
}

void CyCursor::move_to_row(std::int64_t target) {
    const std::int64_t next = next_row_position();
    if (target == next) return;
    // A row further on in the buffer is reached there: the rows before it are skipped.
    if (pending_rows_.is_none() && target > next && target < scroll_position) {
        fetch.skip_rows(static_cast<std::uint32_t>(target - next));
        return;
    }
    // Anywhere else the next fetch asks the server from the target; the rows received
    // that are not it go, and so does an error that stood behind them.
    fetch.empty_buffer();
    pending_rows_ = nb::none();
    deferred_fetch_error_.reset();
    scroll_position = static_cast<std::int32_t>(target);
}

// ---- Rows of replies ----

void CyCursor::take_row(Message& message, nb::handle tuple_token) {
    if (dynamic_cast<FetchMessage*>(&message)) {
        const auto& tuple = nb::cast<const SQ_TUPLE&>(tuple_token);
        CurrentMessage current(current_message_, &message);
        fetch.store_row(field_bytes(tuple.tuple_data), message.row_index, row_encoding(), this);
        ++message.row_index;
        if (scroll_position < INT32_MAX) ++scroll_position;
        return;
    }
    const bool returning = feature_agreed(connection().negotiated_features, Feature::outpar);
    if (returning) store_returning_row(message, tuple_token);
}

ReplyRowSink* CyCursor::row_sink(Message& message) {
    // A result not described yet keeps the token path, whose handling refuses its rows.
    if (!dynamic_cast<FetchMessage*>(&message) || !fetch.can_decode_rows()) return nullptr;
    // The encoding is looked up once per reply: every row of it decodes with encoding_.
    row_encoding();
    return this;
}

void CyCursor::decode_row(ByteView image, nb::object* out) {
    fetch.decode_row(image, encoding_, out);
}

void CyCursor::store_rows(Message& message, nb::object* values, std::size_t count) {
    CurrentMessage current(current_message_, &message);
    const std::size_t width = fetch.row_width();
    for (std::size_t row = 0; row < count; ++row, values += width) {
        fetch.store_decoded_row(values, message.row_index, this);
        ++message.row_index;
        if (scroll_position < INT32_MAX) ++scroll_position;
    }
}

void CyCursor::store_returning_row(Message& message, nb::handle tuple_token) {
    // The returned columns are those of the statement's own description.
    const bool had_more_rows = fetch.has_more_rows;
    handle_describe(message.cursor);
    fetch.has_more_rows = had_more_rows;
    const nb::list& fields = fetch.output_fields;
    const std::size_t field_count = nb::len(fields);
    if (field_count == 0) raise_error("ERR_DML_RETURNING_NO_COLUMN");
    const RowDecoder* decoder = fetch.row_decoder();
    if (!decoder) raise_invalid_reply("returned values without a description");

    const auto& tuple = nb::cast<const SQ_TUPLE&>(tuple_token);
    nb::tuple row = decoder->decode(field_bytes(tuple.tuple_data), row_encoding());
    // Returned values belong to output parameters; a statement the server never described
    // with any is sent none by a sound server.
    if (out_param_indexes.is_none())
        raise_invalid_reply("returned values for a statement without output parameters");
    CurrentMessage current(current_message_, &message);
    std::size_t i = 0;
    for (nb::handle index_obj : out_param_indexes) {
        const Py_ssize_t index = PyLong_AsSsize_t(index_obj.ptr());
        if (index == -1 && PyErr_Occurred()) throw nb::python_error();
        if (i >= field_count || i >= nb::len(row))
            raise_invalid_reply("more returned parameters than returned columns");
        if (!PyList_Check(bind_vars.ptr()) || index < 0 ||
            index >= PyList_GET_SIZE(bind_vars.ptr()))
            raise_invalid_reply("a returned value for a parameter the statement does not have");
        nb::handle entry = PyList_GET_ITEM(bind_vars.ptr(), index);
        BindVar* bind_var = nullptr;
        nb::object var_obj = nb::try_cast<BindVar*>(entry, bind_var) && bind_var
                                 ? bind_var->var_impl
                                 : entry.attr("var_impl");
        CyVar& var = as_var(var_obj);
        nb::object metadata =
            make_column_metadata(nb::str("return_col"), nb::cast<const OutputField&>(fields[i]));
        var.column_metadata = metadata;
        const nb::object& column_type = as_column_metadata(metadata).dbtype;
        if (as_db_type(column_type).internal_type != as_db_type(var.dbtype).internal_type)
            conversion_helper(var.dbtype, var.conv_func, column_type);
        nb::object value = process_column_data(nb::borrow(row[i]), var, this);
        value = apply_outconverter(var, std::move(value), false);
        if (!PyList_Check(var.values.ptr()) ||
            message.row_index >= static_cast<std::size_t>(PyList_GET_SIZE(var.values.ptr())))
            raise_invalid_reply("more returned rows than rows executed");
        nb::handle element = PyList_GET_ITEM(var.values.ptr(), message.row_index);
        call_foreign_method(element, "append", {value}, ExitWait::none);
        ++i;
    }
    ++message.row_index;
}

// ---- Values kept on the server ----

nb::object CyCursor::resolve(ColumnValueKind kind, nb::handle column_type, nb::object reference,
                             CyVar& var) {
    switch (kind) {
        case ColumnValueKind::byte:
            return fetch_blob(std::move(reference));
        case ColumnValueKind::text:
            return fetch_blob(std::move(reference), var.column_metadata);
        case ColumnValueKind::cursor:
            return describe_returned_cursor(std::move(reference));
        case ColumnValueKind::lob:
        case ColumnValueKind::long_lob:
            return lob_column_value(conn_impl, column_type, std::move(reference), var.dbtype);
        case ColumnValueKind::plain:
            break;
    }
    return reference;
}

nb::object CyCursor::fetch_blob(nb::object descriptor, nb::handle text_column) {
    require_exact_bytes(descriptor);
    const ByteView bytes = field_bytes(descriptor);
    if (bytes.size() >= 2 && bytes[0] == std::byte{0} && bytes[1] == std::byte{0})
        return nb::none();  // a NULL value: nothing to fetch
    if (bytes.size() > FetchBlobMessage::kDescriptorSize)
        raise_invalid_reply("a blob descriptor longer than 64 bytes");
    NestedExchange nested;
    nb::object message = create_message(nb::type<FetchBlobMessage>(),
                                        current_message_ ? current_message_->cursor : nb::none());
    as_message(message).send_data = std::move(descriptor);
    run(message);
    nb::object data = as_message(message).recv_data;
    if (!text_column.is_valid()) return data;
    try {
        return decode_text(field_bytes(data), row_encoding());
    } catch (nb::python_error& e) {
        // The value arrived whole: the session goes on.
        if (!e.matches(PyExc_UnicodeDecodeError)) throw;
        nb::object what = nb::str("a TEXT value");
        if (!text_column.is_none()) {
            const nb::object& name = as_column_metadata(text_column).name;
            if (PyUnicode_Check(name.ptr()))
                what = format_text("a TEXT value in column {}", shown_text(name, true));
        }
        raise_undecodable_text(e, what, row_encoding());
    }
}

nb::object CyCursor::describe_returned_cursor(nb::object cursor_id) {
    nb::object owner = current_message_ ? current_message_->cursor : nb::none();
    nb::object returned = call_foreign_method(owner.attr("connection"), "cursor", ExitWait::none);
    CyCursor& impl = as_cursor(returned.attr("_cyobj"));
    impl.cur_id = arg_uint64(cursor_id);
    NestedExchange nested;
    impl.run(impl.create_message(nb::type<RefCursorMessage>(), returned));
    if (impl.is_query()) {
        impl.handle_describe(returned);
        impl.fetch.has_more_rows = true;
        // Its server cursor is open already: closing the new cursor closes it.
        impl.is_open = true;
        impl.is_released = false;
    }
    return returned;
}

// ---- Client files ----

namespace {

// The name of a client file the server asks for. A name that is not text in the
// connection's encoding is no name the statement gives: it is refused, naming the bytes
// (which the message shows with the undecodable ones escaped).
nb::object client_file_name(ByteView bytes, const std::string& encoding) {
    try {
        return decode_text(bytes, encoding);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_UnicodeDecodeError)) throw;
        raise_error_from(e, "ERR_CLIENT_FILE_REFUSED", {{"file_name", make_bytes(bytes)}});
    }
}

}  // namespace

void CyCursor::answer_client_file(Message& message, nb::handle file_token) {
    const auto& file = nb::cast<const SQ_FILE&>(file_token);
    const nb::object session = connection().protocol_ref();  // held for the nested exchange
    Protocol& proto = as_protocol(session);
    const std::uint64_t sent_before = proto.transport().bytes_sent();
    // The server waits for an answer to its request. Leaving here before an answer went out
    // (a refused file, one that cannot be read, requests nested too deep) leaves the session
    // out of step, so it ends the session; a server error in the answer's own reply does not.
    try {
        NestedExchange nested;
        nb::object answer;
        switch (file.optype) {
            case 0: {  // open
                nb::object name = client_file_name(field_bytes(file.file_name), row_encoding());
                // Only a file whose name the statement being run quotes is ever read.
                if (!statement_quotes_name(statement, name))
                    raise_error("ERR_CLIENT_FILE_REFUSED", {{"file_name", name}});
                answer = create_message(nb::type<EotMessage>(), message.cursor);
                as_message(answer).filename = name;
                break;
            }
            case 2:  // read
                if (message.filename.is_none())
                    raise_error("ERR_CLIENT_FILE_REFUSED", {{"file_name", nb::str("")}});
                answer = create_message(nb::type<FileReadMessage>(), message.cursor);
                as_message(answer).filename = message.filename;
                as_message(answer).buffer_size = file.buffer_size;
                break;
            case 1:  // close
                answer = create_message(nb::type<EotMessage>(), message.cursor);
                break;
            default:
                raise_invalid_reply("a client-file request of an unknown kind");
        }
        proto.process_message(answer);
        message.rowid = as_message(answer).rowid;
        message.rowcount = as_message(answer).rowcount;
    } catch (const std::exception&) {
        if (proto.transport().bytes_sent() == sent_before) proto.break_session(&message);
        throw;
    }
}

}  // namespace nivradb
