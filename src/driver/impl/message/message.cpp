#include "impl/message/message.hpp"

#include <algorithm>
#include <typeinfo>
#include <utility>
#include <vector>

#include "impl/message/statement_requests.hpp"
#include "impl/module/exceptions.hpp"
#include "impl/module_state.hpp"
#include "impl/sqli/batch.hpp"
#include "impl/sqli/bind.hpp"
#include "impl/sqli/control_tokens.hpp"
#include "impl/sqli/describe.hpp"
#include "impl/sqli/lob.hpp"
#include "impl/sqli/reply.hpp"
#include "impl/sqli/routine.hpp"
#include "impl/sqli/sqli.hpp"
#include "impl/utils.hpp"
#include "impl/wire/packet.hpp"
#include "impl/wire/protocol_header.hpp"

namespace nivradb {

namespace {

// A server error text in the connection's codec. Bytes that the codec rejects become
// replacement characters: the error is still raised and the rest of the reply handled.
nb::object decode_server_text(const nb::object& text, const nb::object& locale) {
    if (text.is_none()) return nb::str("");
    const ByteView bytes = field_bytes(text);
    std::string codec;
    if (!locale.is_none()) codec = nb::cast<std::string>(nb::str(locale));
    nb::object decoded = nb::steal(decoded_or_null(
        reinterpret_cast<const char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size()),
        codec.empty() ? nullptr : codec.c_str(), "replace"));
    if (!decoded.is_valid()) throw nb::python_error();
    return decoded;
}

}  // namespace

// ---- Request ----

void Message::build_packet_data(SendBuffer&) {}

void Message::send(SendBuffer& buf) {
    buf.send_packet();
}

// ---- Links ----

void MessageConnection::raise_not_connected() const {
    switch (session_end) {
        case SessionEnd::closed:
            raise_error("ERR_NOT_CONNECTED", {{"state", nb::str("closed")}});
        case SessionEnd::lost:
            raise_error("ERR_NOT_CONNECTED", {{"state", nb::str("lost")}});
        case SessionEnd::not_logged_in:
            break;
    }
    raise_error("ERR_NOT_CONNECTED");
}

MessageConnection& Message::connection() const {
    if (!conn_link_) raise_error("ERR_NOT_CONNECTED");
    return *conn_link_;
}

ReplyCursor& Message::required_cursor(const char* token_name) const {
    if (!cursor_link_)
        invalid_reply(std::string(token_name) +
                      " in the reply to a request "
                      "without a cursor");
    return *cursor_link_;
}

void Message::set_conn_impl(nb::handle conn, MessageConnection* link) {
    conn_impl_ = nb::borrow(conn);
    conn_link_ = link;
}

void Message::set_cursor_impl(nb::handle cursor_obj, ReplyCursor* link) {
    cursor_impl_ = nb::borrow(cursor_obj);
    cursor_link_ = link;
}

Message& as_message(nb::handle obj) {
    Message* message = nullptr;
    if (!nb::try_cast<Message*>(obj, message) || !message)
        raise_cannot_convert(obj, "nivradb.driver.Message");
    return *message;
}

// ---- Decoded rows ----

namespace {

// Slots of decoded values that a sink keeps between replies (512 KiB): a reply of rows
// asked for fits as a rule; storage that an outsized reply needed is given back after it.
constexpr std::size_t kKeptSlots = std::size_t{1} << 16;

}  // namespace

void DecodedRows::begin(std::size_t row_width, std::size_t expected_rows) {
    width = row_width;
    count = 0;
    failed_row = 0;
    error.reset();
    all_stored = false;
    in_use_ = true;
    const std::size_t wanted =
        expected_rows > kKeptSlots / (width ? width : 1) ? kKeptSlots : expected_rows * width;
    if (values_.size() < wanted) values_.resize(wanted);
}

void DecodedRows::grow(std::size_t slots) {
    values_.resize(std::max(slots, values_.size() * 2));
}

void DecodedRows::drop_unstored() noexcept {
    const std::size_t used = std::min(count * width, values_.size());
    for (std::size_t i = 0; i < used; ++i) values_[i].reset();
}

void DecodedRows::end() noexcept {
    // Stored rows left their slots empty: only a reply cut short leaves values to drop.
    if (!all_stored) drop_unstored();
    error.reset();
    count = 0;
    in_use_ = false;
    if (values_.size() > kKeptSlots) std::vector<nb::object>().swap(values_);
}

DecodedRows& ReadReply::begin_rows(ReplyRowSink& sink) {
    DecodedRows* storage = &sink.decoded_rows();
    if (storage->in_use()) {
        own_rows = std::make_unique<DecodedRows>();
        storage = own_rows.get();
    }
    storage->begin(sink.row_width(), sink.expected_rows());
    rows = storage;
    return *storage;
}

// ---- Dispatch ----

void Message::process(ReadReply& reply, ReplyRowSink* sink) {
    // The pieces of a collected value were joined while the reply was read; no handler
    // reads recv_data, so it takes the value before the first token is handled.
    if (reply.blob) recv_data = reply.blob->take();
    DecodedRows* rows = reply.rows;
    std::size_t stored = 0;
    // Stores the rows up to `end` in one run, and raises the decode error of the first row
    // that failed when it is among them.
    const auto store_until = [&](std::size_t end) {
        const bool fails = rows->error && rows->failed_row < end;
        const std::size_t stop = fails ? rows->failed_row : end;
        if (stop > stored) {
            sink->store_rows(*this, rows->row(stored), stop - stored);
            stored = stop;
        }
        if (fails) {
            std::unique_ptr<nb::python_error> error = std::move(rows->error);
            error->restore();
            throw nb::python_error();
        }
    };
    // The reader builds the list and nothing else holds it: no handler can change it.
    const Py_ssize_t count = PyList_GET_SIZE(reply.tokens.ptr());
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (rows) store_until(reply.rows_before[static_cast<std::size_t>(i)]);
        dispatch(PyList_GET_ITEM(reply.tokens.ptr(), i));
    }
    if (rows) {
        store_until(rows->count);
        rows->all_stored = true;
    }
}

namespace {

using TokenHandler = void (Message::*)(nb::handle);

// The handler of the first matching token class; SQ_PUTERR is tested before its base SQ_ERR.
TokenHandler find_handler(Sqli* sqli) {
    if (dynamic_cast<SQ_PROTOCOLS*>(sqli)) return &Message::process_sq_protocols;
    if (dynamic_cast<SQ_DESCRIBE*>(sqli)) return &Message::process_output_describe;
    if (dynamic_cast<SQ_IDESCRIBE*>(sqli)) return &Message::process_input_describe;
    if (dynamic_cast<SQ_TUPLE*>(sqli)) return &Message::process_row_data;
    if (dynamic_cast<SQ_PUTERR*>(sqli)) return &Message::process_puterror_info;
    if (dynamic_cast<SQ_ERR*>(sqli)) return &Message::process_error_info;
    if (dynamic_cast<SQ_GETROUTINE*>(sqli)) return &Message::process_get_routine;
    if (dynamic_cast<SQ_FPROUTINE*>(sqli)) return &Message::process_fp_routine;
    if (dynamic_cast<SQ_LODATA*>(sqli)) return &Message::process_get_lobdata;
    if (dynamic_cast<SQ_FILE*>(sqli)) return &Message::process_sq_file;
    if (dynamic_cast<SQ_DONE*>(sqli)) return &Message::process_sq_done;
    if (dynamic_cast<SQ_INSERTDONE*>(sqli)) return &Message::process_sq_insertdone;
    if (dynamic_cast<SQ_BLOB*>(sqli)) return &Message::process_sq_blob;
    if (dynamic_cast<SQ_TXSTATE*>(sqli)) return &Message::process_tx_state;
    if (dynamic_cast<SQ_EXIT*>(sqli)) return &Message::process_sq_exit;
    if (dynamic_cast<SQ_XACTSTAT*>(sqli)) return &Message::process_sq_xactstat;
    if (dynamic_cast<SQ_NEWBATCH_DONE*>(sqli)) return &Message::process_newbatch_done;
    return nullptr;
}

// The handler depends on the token's C++ class alone: it is found once per class and then
// looked up by the class's type_info (every reply token passes here). Guarded by the GIL.
TokenHandler handler_of(Sqli* sqli) {
    static std::vector<std::pair<const std::type_info*, TokenHandler>> known;
    const std::type_info* type = &typeid(*sqli);
    for (const auto& [seen, handler] : known)
        if (seen == type) return handler;
    const TokenHandler handler = find_handler(sqli);
    known.emplace_back(type, handler);
    return handler;
}

}  // namespace

void Message::dispatch(nb::handle token) {
    Sqli* sqli = nullptr;
    if (!nb::try_cast<Sqli*>(token, sqli) || !sqli) return;  // not a token: no handler
    if (const TokenHandler handler = handler_of(sqli)) (this->*handler)(token);
}

void Message::check_and_raise_exception() {
    if (!error_occurred) return;
    if (cursor_link_) cursor_link_->clear_statement();
    nb::object exc = call_foreign_method(error_info, "exc_type", {error_info}, ExitWait::none);
    if (!PyExceptionInstance_Check(exc.ptr())) {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
        throw nb::python_error();
    }
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw nb::python_error();
}

// ---- Handlers ----

void Message::process_sq_protocols(nb::handle token) {
    const nb::object& offered = token_as<SQ_PROTOCOLS>(token).protocols;
    const ByteView client = bytes_view(nb::borrow<nb::bytes>(state().protocol_header));
    const ByteView server = offered.is_none() ? ByteView{} : field_bytes(offered);
    const std::size_t n = std::min(client.size(), server.size());
    nb::object agreed =
        nb::steal(PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n)));
    if (!agreed.is_valid()) throw nb::python_error();
    char* out = PyByteArray_AS_STRING(agreed.ptr());
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(client[i] & server[i]);
    // The module keeps the last negotiation for anyone who asks; the connection keeps its
    // own, which is what its later exchanges test.
    state().final_protocol_header = agreed;
    if (conn_link_) {
        nb::object own = nb::steal(PyByteArray_FromObject(agreed.ptr()));
        if (!own.is_valid()) throw nb::python_error();
        conn_link_->set_negotiated_features(std::move(own));
    }
}

void Message::process_output_describe(nb::handle token) {
    auto& describe = token_as<SQ_DESCRIBE>(token);
    required_cursor("SQ_DESCRIBE")
        .set_output_description(describe.stmt_type, describe.stmt_id, token);
}

void Message::process_input_describe(nb::handle token) {
    auto& describe = token_as<SQ_IDESCRIBE>(token);
    ReplyCursor& cursor_state = required_cursor("SQ_IDESCRIBE");
    nb::object positions = nb::none();
    // Parameter directions exist only when this connection agreed on them.
    if (feature_agreed(connection().negotiated_features, Feature::outpar)) {
        nb::list indexes;
        std::size_t position = 0;
        for (nb::handle field : describe.input_fields) {
            InputField* input = nullptr;
            if (!field.is_none()) {
                if (!nb::try_cast<InputField*>(field, input) || !input)
                    raise_cannot_convert(field, "nivradb.driver.InputField");
                if (input->direction != 0) indexes.append(nb::int_(position));
            }
            ++position;
        }
        positions = indexes;
    }
    cursor_state.set_input_description(describe.input_fields, positions);
}

void Message::process_row_data(nb::handle token) {
    required_cursor("SQ_TUPLE").take_row(*this, token);
}

void Message::process_puterror_info(nb::handle token) {
    auto& err = token_as<SQ_PUTERR>(token);
    required_cursor("SQ_PUTERR").set_rowcount(err.rows_inserted);
    record_server_error(*this, token);
}

void Message::process_error_info(nb::handle token) {
    record_server_error(*this, token);
}

void Message::process_get_routine(nb::handle token) {
    auto& routine = token_as<SQ_GETROUTINE>(token);
    data = nb::make_tuple(routine.dbname, nb::int_(routine.handle));
}

void Message::process_fp_routine(nb::handle token) {
    auto& routine = token_as<SQ_FPROUTINE>(token);
    nb::list values;
    for (nb::handle item : routine.return_values) {
        ReturnValue* value = nullptr;
        if (!nb::try_cast<ReturnValue*>(item, value) || !value)
            raise_cannot_convert(item, "nivradb.driver.ReturnValue");
        values.append(value->data);
    }
    data = values;
}

void Message::process_get_lobdata(nb::handle token) {
    auto& lodata = token_as<SQ_LODATA>(token);
    if (lodata.optype == 0 || lodata.optype == 1) data = lodata.data;
}

void Message::process_sq_file(nb::handle token) {
    required_cursor("SQ_FILE").answer_client_file(*this, token);
}

void Message::process_sq_done(nb::handle token) {
    auto& done = token_as<SQ_DONE>(token);
    if (rowid == 0) rowid = done.serial_id;
    if (!find_newbatch_done) rowcount += done.rows;
}

void Message::process_sq_insertdone(nb::handle token) {
    auto& done = token_as<SQ_INSERTDONE>(token);
    rowid = done.serial8 != 0 ? done.serial8 : done.bigserial;
}

void Message::process_sq_blob(nb::handle) {
    // The pieces of a value that the request collects are joined while the reply is read
    // and reach no handler: a piece here is one the client never asked for.
    raise_error("ERR_INVALID_REPLY",
                {{"detail", nb::str("SQ_BLOB in the reply to a request that reads no value")}});
}

void Message::process_tx_state(nb::handle token) {
    data = nb::int_(token_as<SQ_TXSTATE>(token).tx_state);
}

void Message::process_sq_exit(nb::handle) {
    // The server ended the session; a close that asked for it marks the connection closed
    // once it is done.
    connection().end_session(SessionEnd::lost);
}

void Message::process_sq_xactstat(nb::handle token) {
    connection().in_transaction = token_as<SQ_XACTSTAT>(token).new_level;
}

void Message::process_newbatch_done(nb::handle token) {
    auto& done = token_as<SQ_NEWBATCH_DONE>(token);
    required_cursor("SQ_NEWBATCH_DONE").set_rowcount(static_cast<std::int64_t>(done.rowcount));
    find_newbatch_done = true;
}

// ---- Server errors ----

void record_server_error(Message& message, nb::handle err_token) {
    auto& err = token_as<SQ_ERR>(err_token);
    nb::object locale = message.connection().client_locale;
    nb::object code = nb::int_(err.code);
    nb::object msg = decode_server_text(err.error_info, locale);
    nb::object exc =
        call_foreign(module_attr("SQLException"),
                     {code, msg, nb::int_(err.isam_code), nb::int_(err.offset)}, ExitWait::none);
    // The error's text with the message, the server's words in the catalogue's, shown as
    // every text of a server is: escaped and cut, so that it cannot write control
    // sequences to a terminal or a log, nor run to any length.
    nb::str text = server_error_line(code, shown_text(server_error_message(code, msg)));
    nb::dict kwargs;
    kwargs["message"] = text;
    kwargs["offset"] = exc.attr("offset");
    // The statement that the offset points into, for the message to show the place. Its
    // text holds markers only, never the bound values.
    if (err.offset != 0) {
        if (ReplyCursor* cursor = message.reply_cursor()) {
            if (StatementCursor* statement = cursor->statement_side()) {
                nb::object statement_text = statement->statement_text();
                if (PyUnicode_Check(statement_text.ptr())) kwargs["statement"] = statement_text;
            }
        }
    }
    nb::object wrapper_class = module_attr("errors").attr("ErrorWrapper");
    nb::object wrapper = call_foreign(wrapper_class, nb::tuple(), kwargs, ExitWait::none);
    message.error_info = std::move(wrapper);
    message.error_occurred = true;
}

}  // namespace nivradb
