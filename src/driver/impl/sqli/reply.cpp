/*
 * Decodes the server's statement-outcome messages into token fields and renders most of them as
 * labelled text. Each unpack starts behind the message-type word, which pack writes but unpack
 * does not read, so that word must already be consumed. The reads advance one receive buffer, so
 * their order and widths are the wire layout: a wrong one shifts every later field and the token
 * that follows.
 */
#include "impl/sqli/reply.hpp"

#include "impl/sqli/instance.hpp"

namespace nivradb {

namespace {

// Server error codes whose error body also carries an SQL state and a routine message:
// 0 and the user-defined-routine error.
constexpr std::int16_t kRoutineErrorCode = -937;
constexpr std::uint64_t kSqlStateWidth = 5;

}  // namespace

// ---- SQ_TUPLE ----

void SQ_TUPLE::unpack() {
    RecvBuffer& buf = in();
    warning = buf.read_uint16();
    tuple_size = buf.read_uint32();
    // The size is a 32-bit number chosen by the server, so it is checked, at one byte per unit,
    // before that many bytes are requested.
    check_reply_count(tuple_size, 1, "row size");
    tuple_data = buf.read_bytes(tuple_size);
}

nb::object tuple_token(RecvBuffer& buf, std::uint16_t warning, ByteView image) {
    nb::object token = new_reply_token(static_cast<std::uint16_t>(MsgType::tuple));
    // A reference to the C++ object inside `token`, so the assignments below fill the token that
    // is returned. Nothing is read from `buf` here; it is only attached.
    auto& tuple = nb::cast<SQ_TUPLE&>(token);
    tuple.set_read_buf(buf);
    tuple.warning = warning;
    // The size is taken from the image itself, so the two fields agree as long as the image's
    // length fits in 32 bits.
    tuple.tuple_size = static_cast<std::uint32_t>(image.size());
    tuple.tuple_data = make_bytes(image);
    return token;
}

nb::str SQ_TUPLE::text(nb::handle) const {
    TextForm form("SQ_TUPLE", msg_type);
    form.line("Warning", warning).line("tuple size", tuple_size);
    form.raw("\n        tuple data: \n").raw(hex_dump_text(tuple_data));
    return form.str();
}

// ---- SQ_DONE ----

void SQ_DONE::pack() {
    // Writes the fields in the order unpack reads them, behind the type word: 2 + 2 + 4 + 4 + 4 =
    // 16 bytes. Change both methods together.
    SendBuffer& buf = out();
    buf.write_uint16(msg_type);
    buf.write_uint16(warning_code);
    buf.write_uint32(rows);
    buf.write_uint32(row_id);
    buf.write_uint32(serial_id);
}

void SQ_DONE::unpack() {
    RecvBuffer& buf = in();
    warning_code = buf.read_uint16();
    rows = buf.read_uint32();
    row_id = buf.read_uint32();
    serial_id = buf.read_uint32();
}

nb::str SQ_DONE::text(nb::handle) const {
    return TextForm("SQ_DONE", msg_type)
        .line("warning code", warning_code)
        .line("rows", rows)
        .line("row id", row_id)
        .line("serial id", serial_id)
        .str();
}

// ---- SQ_INSERTDONE ----

void SQ_INSERTDONE::unpack() {
    RecvBuffer& buf = in();
    rowcount = buf.read_uint16();
    // The two serial values are read by different readers, so these lines cannot be swapped or
    // share one call.
    serial8 = static_cast<std::uint64_t>(buf.read_serial8());
    bigserial = buf.read_uint64();
}

nb::str SQ_INSERTDONE::text(nb::handle) const {
    return TextForm("SQ_INSERTDONE", msg_type)
        .line("rowcount", rowcount)
        .line("serial8", serial8)
        .line("bigserial", bigserial)
        .str();
}

// ---- SQ_ERR ----

void SQ_ERR::read_error_body() {
    RecvBuffer& buf = in();
    // The code must be known first, since it decides whether the body goes on after error_info.
    code = buf.read_int16();
    isam_code = buf.read_int16();
    offset = buf.read_uint32();
    error_info = buf.read_bytes_with_length16();
    // Reading the tail for the wrong codes, or leaving it unread, would put the buffer out of step
    // with the next token. Code -937 reads on, while -201 stops here and leaves both fields as
    // they were, None in a fresh token.
    if (code == 0 || code == kRoutineErrorCode) {
        // The state has a fixed width and no length word, unlike the message after it.
        sql_state = buf.read_bytes(kSqlStateWidth);
        mi_error_msg = buf.read_bytes_with_length16();
    }
}

void SQ_ERR::unpack() {
    read_error_body();
}

// Takes the caller's form, so a token that embeds this error body can print its own lines first
// and then add these.
void SQ_ERR::append_error_lines(TextForm& form) const {
    form.line_signed("code", code)
        .line_signed("isam code", isam_code)
        .line("offset", offset)
        .line_repr("error info", error_info)
        .line_repr("sql state", sql_state)
        .line_repr("mi error msg", mi_error_msg);
}

nb::str SQ_ERR::text(nb::handle) const {
    TextForm form("SQ_ERR", msg_type);
    append_error_lines(form);
    return form.str();
}

// ---- SQ_XACTSTAT ----

void SQ_XACTSTAT::unpack() {
    RecvBuffer& buf = in();
    event = buf.read_uint16();
    // The new level precedes the old one on the wire.
    new_level = buf.read_uint16();
    old_level = buf.read_uint16();
}

nb::str SQ_XACTSTAT::text(nb::handle) const {
    return TextForm("SQ_XACTSTAT", msg_type)
        .line("event", event)
        .line("new level", new_level)
        .line("old level", old_level)
        .str();
}

// ---- SQ_COST ----

void SQ_COST::pack() {
    // Mirrors unpack behind the type word, 2 + 4 + 4 = 10 bytes in all.
    SendBuffer& buf = out();
    buf.write_uint16(msg_type);
    buf.write_uint32(cost_1);
    buf.write_uint32(cost_2);
}

void SQ_COST::unpack() {
    RecvBuffer& buf = in();
    cost_1 = buf.read_uint32();
    cost_2 = buf.read_uint32();
}

// ---- SQ_TUPID ----

void SQ_TUPID::unpack() {
    first_rowid = in().read_uint32();
}

nb::str SQ_TUPID::text(nb::handle) const {
    return TextForm("SQ_TUPID", msg_type).line("first rowid", first_rowid).str();
}

// ---- Registration ----

void register_reply_tokens(ClassRegistry& reg) {
    // register_token captures the name as a bare pointer and uses it when the class is bound, so a
    // name must outlive this call. String literals do; a temporary string's c_str() would not.
    register_token<SQ_DONE>(reg, "SQ_DONE");
    register_token<SQ_COST>(reg, "SQ_COST");
    register_token<SQ_INSERTDONE>(reg, "SQ_INSERTDONE");
    register_token<SQ_TUPID>(reg, "SQ_TUPID");
    register_token<SQ_TUPLE>(reg, "SQ_TUPLE");
    register_token<SQ_ERR>(reg, "SQ_ERR");
    register_token<SQ_XACTSTAT>(reg, "SQ_XACTSTAT");
}

}  // namespace nivradb
