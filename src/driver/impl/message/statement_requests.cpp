#include "impl/message/statement_requests.hpp"

#include <algorithm>
#include <utility>

#include "impl/sqli/batch.hpp"
#include "impl/sqli/control_tokens.hpp"
#include "impl/sqli/describe.hpp"
#include "impl/sqli/sqli_writer.hpp"
#include "impl/sqli/statement.hpp"
#include "impl/sqltype/sqltype.hpp"
#include "impl/utils.hpp"
#include "impl/wire/field_limit.hpp"
#include "impl/wire/packet.hpp"
#include "impl/wire/reply_charge.hpp"

namespace nivradb {

namespace {

// The tokens are all made before the first is written: a failure writes nothing.
void write_tokens(SendBuffer& buf, RequestTokens& tokens) {
    tokens.add<SQ_EOT>();
    tokens.write(buf);
}

// `text` in the connection's codec. A character the codec cannot carry raises the DataError
// ERR_UNENCODABLE_TEXT; the codec's other errors pass through.
nb::object encode_text(const MessageConnection& conn, const nb::object& text) {
    if (text.is_none()) return text;
    const nb::object& locale = conn.client_locale;
    if (PyUnicode_CheckExact(text.ptr())) {
        // What str.encode does, without the method call.
        PyObject* encoded = nullptr;
        const char* codec = "utf-8";
        if (locale.is_none()) {
            encoded = PyUnicode_AsUTF8String(text.ptr());
        } else if (PyUnicode_CheckExact(locale.ptr())) {
            codec = PyUnicode_AsUTF8(locale.ptr());
            if (!codec) throw nb::python_error();
            encoded = encoded_or_null(text.ptr(), codec, nullptr);
        } else {
            return call_foreign_method(text, "encode", {locale},
                                       ExitWait::none);  // the method's own TypeError
        }
        if (!encoded) raise_unencodable_text(codec);
        return nb::steal(encoded);
    }
    return locale.is_none() ? call_foreign_method(text, "encode", ExitWait::none)
                            : call_foreign_method(text, "encode", {locale}, ExitWait::none);
}

// SQ_ID of the cursor's statement, then the one token T of the request.
template <typename T>
void id_request(const Message& message, const char* name, SendBuffer& buf) {
    const StatementCursor& cursor = statement_cursor_of(message, name);
    RequestTokens tokens;
    tokens.add<SQ_ID>(wire_statement_id(cursor));
    tokens.add<T>();
    write_tokens(buf, tokens);
}

}  // namespace

std::uint16_t wire_statement_id(const StatementCursor& cursor) {
    const std::int32_t id = cursor.statement_id();
    if (id < 0) {
        PyErr_SetString(PyExc_OverflowError, "can't convert negative value to uint16_t");
        throw nb::python_error();
    }
    if (id > 0xFFFF) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to uint16_t");
        throw nb::python_error();
    }
    return static_cast<std::uint16_t>(id);
}

StatementCursor& statement_cursor_of(const Message& message, const char* request) {
    ReplyCursor* reply_side = message.reply_cursor();
    StatementCursor* cursor = reply_side ? reply_side->statement_side() : nullptr;
    if (!cursor) {
        PyErr_Format(PyExc_TypeError, "%s needs a cursor", request);
        throw nb::python_error();
    }
    return *cursor;
}

void PrepareMessage::build_packet_data(SendBuffer& buf) {
    const StatementCursor& statement_cursor = statement_cursor_of(*this, "PrepareMessage");
    const MessageConnection& conn = connection();
    RequestTokens tokens;
    // The number of values given is the statement's parameter count, which the prepare
    // carries in 16 bits and the statement's text (in its codec) in 32.
    const auto inputs_count =
        checked_field<std::uint16_t>("parameter count", statement_cursor.parameter_count());
    nb::object text = encode_text(conn, statement_cursor.statement_text());
    if (PyBytes_Check(text.ptr()))
        checked_field<std::uint32_t>("statement length", PyBytes_GET_SIZE(text.ptr()),
                                     FieldKind::length);
    auto& sq = tokens.add<SQ_PREPARE>(std::move(text));
    sq.inputs_count = inputs_count;
    if (!conn.client_locale.is_none()) sq.encoding = conn.client_locale;
    tokens.add<SQ_NDESCRIBE>();
    tokens.add<SQ_WANTDONE>();
    write_tokens(buf, tokens);
}

void InputDescMessage::build_packet_data(SendBuffer& buf) {
    id_request<SQ_CIDESCRIBE>(*this, "InputDescMessage", buf);
}

void ExecuteMessage::build_packet_data(SendBuffer& buf) {
    id_request<SQ_EXECUTE>(*this, "ExecuteMessage", buf);
}

void CloseCursorMessage::build_packet_data(SendBuffer& buf) {
    id_request<SQ_CLOSE>(*this, "CloseCursorMessage", buf);
}

void ReleaseMessage::build_packet_data(SendBuffer& buf) {
    id_request<SQ_RELEASE>(*this, "ReleaseMessage", buf);
}

void StatementEndMessage::build_packet_data(SendBuffer& buf) {
    RequestTokens tokens;
    tokens.add<SQ_ID>(statement_id_);
    if (release_) {
        tokens.add<SQ_RELEASE>();
    } else {
        tokens.add<SQ_CLOSE>();
    }
    write_tokens(buf, tokens);
}

void OpenCursorMessage::build_packet_data(SendBuffer& buf) {
    const StatementCursor& statement_cursor = statement_cursor_of(*this, "OpenCursorMessage");
    RequestTokens tokens;
    tokens.add<SQ_ID>(wire_statement_id(statement_cursor));
    // The cursor's own name, of a few characters: far inside its 16-bit length.
    tokens.add<SQ_CURNAME>(encode_text(connection(), statement_cursor.cursor_name()));
    if (statement_cursor.is_scrollable()) tokens.add<SQ_SCROLL>();
    tokens.add<SQ_OPEN>();
    write_tokens(buf, tokens);
}

void RefCursorMessage::build_packet_data(SendBuffer& buf) {
    const StatementCursor& statement_cursor = statement_cursor_of(*this, "RefCursorMessage");
    RequestTokens tokens;
    tokens.add<SQ_CURID>(statement_cursor.server_cursor_id());
    tokens.add<SQ_NDESCRIBE>();
    tokens.add<SQ_WANTDONE>();
    write_tokens(buf, tokens);
}

void FetchMessage::build_packet_data(SendBuffer& buf) {
    const StatementCursor& statement_cursor = statement_cursor_of(*this, "FetchMessage");
    const MessageConnection& conn = connection();
    RequestTokens tokens;
    tokens.add<SQ_ID>(wire_statement_id(statement_cursor));

    // A result with a UDT column describes every column, in order, so that the server
    // sends the UDT values in the forms the row decoder reads. Most results have none: the
    // descriptions are made only then.
    const nb::list fields = nb::borrow<nb::list>(statement_cursor.result_fields());
    bool has_udt = false;
    for (nb::handle item : fields) {
        const auto& field = nb::cast<const OutputField&>(item);
        if (field.col_extended_builtin_id > 0xFFFF) {
            PyErr_SetString(PyExc_OverflowError, "value too large to convert to uint16_t");
            throw nb::python_error();
        }
        has_udt =
            has_udt || field.col_type == SQL_TYPE_UDTVAR || field.col_type == SQL_TYPE_UDTFIXED;
    }
    if (has_udt) {
        nb::list descs;
        for (nb::handle item : fields) {
            const auto& field = nb::cast<const OutputField&>(item);
            descs.append(
                nb::cast(new ColDesc(field.col_type,
                                     static_cast<std::uint16_t>(field.col_extended_builtin_id),
                                     field.owner_name, field.extended_name, field.length),
                         nb::rv_policy::take_ownership));
        }
        tokens.add<SQ_RET_TYPE>(std::move(descs));
    }

    std::optional<std::uint32_t> rows_asked;
    if (statement_cursor.is_scrollable()) {
        // The position's 32 bits as they are: scroll checked the target against the rows.
        tokens.add<SQ_SFETCH>(conn.tuple_size, SQ_SFETCH::kScrollAbsolute,
                              static_cast<std::uint32_t>(statement_cursor.next_scroll_position()));
    } else {
        // The cursor asks for no more rows than the 16-bit field holds.
        const std::uint32_t rows = statement_cursor.rows_per_fetch();
        tokens.add<SQ_NFETCH>(conn.tuple_size,
                              checked_field<std::uint16_t>("fetch row count", rows));
        rows_asked = rows;
    }
    write_tokens(buf, tokens);
    reply_allowance_ = fetch_reply_allowance(conn.tuple_size, nb::len(fields), rows_asked);
}

std::uint64_t fetch_reply_allowance(std::uint32_t tuple_size, std::uint64_t width,
                                    std::optional<std::uint32_t> rows) {
    // A row of a sound reply takes at least a byte per value, and the first row comes
    // however large it is: no more rows can fill the buffer.
    const std::uint64_t filling = tuple_size / std::max<std::uint64_t>(width, 1) + 1;
    const std::uint64_t count = rows ? std::min<std::uint64_t>(*rows, filling) : filling;
    return tuple_size + count * held_row_cost(width);
}

void FetchMessage::send(SendBuffer& buf) {
    StatementCursor& statement_cursor = statement_cursor_of(*this, "FetchMessage");
    statement_cursor.set_fetch_array_size(statement_cursor.rows_per_fetch());
    buf.send_packet();
}

}  // namespace nivradb
