#include "impl/message/statement_requests.hpp"

#include <utility>

#include "impl/packet.hpp"
#include "impl/sqli/batch.hpp"
#include "impl/sqli/describe.hpp"
#include "impl/sqli/session.hpp"
#include "impl/sqli/statement.hpp"
#include "impl/sqli_writer.hpp"
#include "impl/sqltype/sqltype.hpp"

namespace nivradb {

namespace {

template <typename T, typename... Args>
nb::object token(Args&&... args) {
    return nb::cast(new T(std::forward<Args>(args)...), nb::rv_policy::take_ownership);
}

// The tokens are all made before the first is written: a failure writes nothing.
void write_tokens(SendBuffer& buf, nb::list tokens) {
    tokens.append(token<SQ_EOT>());
    write_sqlis_to_buffer(tokens, buf);
}

// `text` in the connection's codec (the codec's errors pass through).
nb::object encode_text(const MessageConnection& conn, const nb::object& text) {
    if (text.is_none()) return text;
    nb::object locale = conn.client_locale;
    return locale.is_none() ? text.attr("encode")() : text.attr("encode")(locale);
}

void id_request(const Message& message, const char* name, SendBuffer& buf, nb::object request) {
    const StatementCursor& cursor = statement_cursor_of(message, name);
    nb::list tokens;
    tokens.append(token<SQ_ID>(wire_statement_id(cursor)));
    tokens.append(std::move(request));
    write_tokens(buf, std::move(tokens));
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
    auto* cursor = dynamic_cast<StatementCursor*>(message.reply_cursor());
    if (!cursor) {
        PyErr_Format(PyExc_TypeError, "%s needs a cursor", request);
        throw nb::python_error();
    }
    return *cursor;
}

void PrepareMessage::build_packet_data(SendBuffer& buf) {
    const StatementCursor& cursor = statement_cursor_of(*this, "PrepareMessage");
    const MessageConnection& conn = connection();
    nb::object prepare = token<SQ_PREPARE>(encode_text(conn, cursor.statement_text()));
    auto& sq = nb::cast<SQ_PREPARE&>(prepare);
    sq.inputs_count = static_cast<std::uint16_t>(cursor.parameter_count());
    if (!conn.client_locale.is_none()) sq.encoding = conn.client_locale;
    nb::list tokens;
    tokens.append(prepare);
    tokens.append(token<SQ_NDESCRIBE>());
    tokens.append(token<SQ_WANTDONE>());
    write_tokens(buf, std::move(tokens));
}

void InputDescMessage::build_packet_data(SendBuffer& buf) {
    id_request(*this, "InputDescMessage", buf, token<SQ_CIDESCRIBE>());
}

void ExecuteMessage::build_packet_data(SendBuffer& buf) {
    id_request(*this, "ExecuteMessage", buf, token<SQ_EXECUTE>());
}

void CloseCursorMessage::build_packet_data(SendBuffer& buf) {
    id_request(*this, "CloseCursorMessage", buf, token<SQ_CLOSE>());
}

void ReleaseMessage::build_packet_data(SendBuffer& buf) {
    id_request(*this, "ReleaseMessage", buf, token<SQ_RELEASE>());
}

void OpenCursorMessage::build_packet_data(SendBuffer& buf) {
    const StatementCursor& cursor = statement_cursor_of(*this, "OpenCursorMessage");
    nb::list tokens;
    tokens.append(token<SQ_ID>(wire_statement_id(cursor)));
    tokens.append(token<SQ_CURNAME>(encode_text(connection(), cursor.cursor_name())));
    if (cursor.is_scrollable()) tokens.append(token<SQ_SCROLL>());
    tokens.append(token<SQ_OPEN>());
    write_tokens(buf, std::move(tokens));
}

void RefCursorMessage::build_packet_data(SendBuffer& buf) {
    const StatementCursor& cursor = statement_cursor_of(*this, "RefCursorMessage");
    nb::list tokens;
    tokens.append(token<SQ_CURID>(cursor.server_cursor_id()));
    tokens.append(token<SQ_NDESCRIBE>());
    tokens.append(token<SQ_WANTDONE>());
    write_tokens(buf, std::move(tokens));
}

void FetchMessage::build_packet_data(SendBuffer& buf) {
    const StatementCursor& cursor = statement_cursor_of(*this, "FetchMessage");
    const MessageConnection& conn = connection();
    nb::list tokens;
    tokens.append(token<SQ_ID>(wire_statement_id(cursor)));

    // A result with a UDT column describes every column, in order, so that the server
    // sends the UDT values in the forms the row decoder reads.
    nb::list descs;
    bool has_udt = false;
    for (nb::handle item : nb::borrow<nb::list>(cursor.result_fields())) {
        const auto& field = nb::cast<const OutputField&>(item);
        if (field.col_extended_builtin_id > 0xFFFF) {
            PyErr_SetString(PyExc_OverflowError, "value too large to convert to uint16_t");
            throw nb::python_error();
        }
        has_udt = has_udt || field.col_type == SQL_TYPE_UDTVAR ||
                  field.col_type == SQL_TYPE_UDTFIXED;
        descs.append(nb::cast(new ColDesc(field.col_type,
                                          static_cast<std::uint16_t>(field.col_extended_builtin_id),
                                          field.owner_name, field.extended_name, field.length),
                              nb::rv_policy::take_ownership));
    }
    if (has_udt) tokens.append(token<SQ_RET_TYPE>(std::move(descs)));

    if (cursor.is_scrollable()) {
        tokens.append(token<SQ_SFETCH>(conn.tuple_size, SQ_SFETCH::kScrollAbsolute,
                                       static_cast<std::uint32_t>(cursor.next_scroll_position())));
    } else {
        const std::uint32_t rows = cursor.rows_per_fetch();
        if (rows > 0xFFFF) {
            PyErr_SetString(PyExc_OverflowError, "value too large to convert to uint16_t");
            throw nb::python_error();
        }
        tokens.append(token<SQ_NFETCH>(conn.tuple_size, static_cast<std::uint16_t>(rows)));
    }
    write_tokens(buf, std::move(tokens));
}

void FetchMessage::send(SendBuffer& buf) {
    StatementCursor& cursor = statement_cursor_of(*this, "FetchMessage");
    cursor.set_fetch_array_size(cursor.rows_per_fetch());
    buf.send_packet();
}

}  // namespace nivradb
