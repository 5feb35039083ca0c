#include "impl/sqli/lob.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "impl/sqli/instance.hpp"
#include "impl/utils.hpp"
#include "impl/wire/bytes_builder.hpp"

namespace nivradb {

namespace {

// A positioned request (read, streamed write) ends with the word 1, the offset and six
// zero bytes.
constexpr std::uint16_t kPositionMarker = 1;
constexpr std::array<std::byte, 6> kPositionTail{};

bool is_positioned(std::uint16_t optype) {
    return optype == static_cast<std::uint16_t>(LoDataOp::read) ||
           optype == static_cast<std::uint16_t>(LoDataOp::write_stream);
}

// Reply operation types: 0 and 1 carry data pieces, 2 and 3 nothing.
constexpr std::uint16_t kLastDataReplyOp = 1;
constexpr std::uint16_t kLastKnownReplyOp = 3;

bool is_closing_code(std::uint16_t word) {
    return word == static_cast<std::uint16_t>(MsgType::eot) ||
           word == static_cast<std::uint16_t>(MsgType::exit);
}

std::uint16_t peek_uint16(RecvBuffer& buf) {
    buf.check_and_recv(2);
    std::uint16_t word;
    std::memcpy(&word, buf.raw() + buf.pos(), sizeof word);
    return kHostByteOrder == ByteOrder::big ? word : byteswap(word);
}

}  // namespace

// ---- SQ_LODATA ----

void SQ_LODATA::pack() {
    is_request = true;
    SendBuffer& buf = out();
    buf.write_uint16(msg_type);
    buf.write_uint16(optype);
    buf.write_uint16(lo_fd);
    buf.write_uint32(total_size);
    buf.write_uint16(chunk_size);
    if (is_positioned(optype)) {
        buf.write_uint16(kPositionMarker);
        buf.write_uint32(offset);
        buf.write_bytes(kPositionTail, false);
    } else if (optype == static_cast<std::uint16_t>(LoDataOp::write)) {
        const ByteView bytes = field_bytes(send_data);
        // The word states the low half of the amount, not the length of the bytes.
        buf.write_uint16(static_cast<std::uint16_t>(total_size & 0xFFFF));
        buf.write_bytes(bytes, true);
    }
}

// The pieces are length-prefixed and end where the reply's closing token (SQ_EOT or
// SQ_EXIT) begins; that token stays unread for the reading loop. Bytes are pulled from the
// transport whenever the next word or piece is not complete yet, so a reply split across
// receives reads like one that arrived whole. A length equal to a closing code is decided
// on whole tokens, never on where a receive happened to end: it is a piece when bytes were
// already received behind it (nothing follows a closing token) or when it fits in what the
// pieces may still carry (its bytes are then received); only a word that cannot be a piece
// is the closing token.
// What the pieces may still carry is bounded by data_limit as well as by the amount the
// answer states: an answer near the object's end that repeats the amount asked for has its
// closing token read as such, never as a piece's length.
// The pieces never carry more than the amount the server reported, nor more than
// data_limit, and their framing takes no more than framing_limit: a piece beyond them is a
// malformed reply, refused before its bytes are read (so endless pieces, empty ones
// included, end). The data is joined as it comes: memory follows the bytes received.
void SQ_LODATA::read_pieces(RecvBuffer& buf) {
    const std::uint64_t bound = std::min<std::uint64_t>(total_size, data_limit);
    BytesBuilder collected(bound);
    std::uint64_t framing = 0;
    for (;;) {
        const std::uint16_t word = peek_uint16(buf);
        if (is_closing_code(word)) {
            const bool bytes_follow = buf.available() > 2;
            const bool fits = word <= bound - collected.size();
            if (!bytes_follow && !fits) break;
        }
        const std::uint16_t size = buf.read_uint16();
        framing += 2 + (size & 1);
        if (framing > framing_limit)
            raise_error("ERR_INVALID_REPLY",
                        {{"detail", nb::str("large-object pieces beyond the reply's budget")}});
        if (size > bound - collected.size()) {
            const std::string what =
                data_limit >= total_size ? std::to_string(total_size) + " bytes reported"
                : limit_is_asked ? std::to_string(data_limit) + " bytes the read can bring"
                                 : std::to_string(data_limit) + " bytes the reply may still bring";
            raise_error("ERR_INVALID_REPLY",
                        {{"detail", make_str("large-object data beyond the " + what)}});
        }
        collected.append(buf.read_view(size));
    }
    data = collected.take();
}

void SQ_LODATA::unpack() {
    is_request = false;
    RecvBuffer& buf = in();
    optype = buf.read_uint16();
    total_size = buf.read_uint32();
    if (optype <= kLastDataReplyOp) {
        read_pieces(buf);
    } else if (optype > kLastKnownReplyOp) {
        invalid_reply("a large-object answer of operation type " + std::to_string(optype) +
                      ", where only types 0 to " + std::to_string(kLastKnownReplyOp) + " exist");
    }
}

nb::str SQ_LODATA::text(nb::handle) const {
    TextForm form("SQ_LODATA", msg_type);
    form.line("optype", optype);
    if (is_request) {
        form.line("lo_fd", lo_fd).line("total_size", total_size).line("chunk_size", chunk_size);
    } else {
        form.line("total_size", total_size);
        if (optype == 0) form.line("read size", total_size);
    }
    return form.str();
}

// ---- SQ_FILE ----

void SQ_FILE::unpack() {
    RecvBuffer& buf = in();
    optype = buf.read_uint16();
    if (optype == static_cast<std::uint16_t>(FileOp::open)) {
        file_name = buf.read_bytes_with_length16();
        mode = buf.read_int32();
        flags = buf.read_int32();
        offset = buf.read_int32();
    } else if (optype == static_cast<std::uint16_t>(FileOp::read)) {
        buffer_size = buf.read_uint16();
        read_amount = buf.read_int32();
    }
}

nb::str SQ_FILE::text(nb::handle) const {
    TextForm form("SQ_FILE", msg_type);
    form.line("optype", optype);
    if (optype == static_cast<std::uint16_t>(FileOp::open)) {
        form.line_repr("file name", file_name)
            .line_signed("mode", mode)
            .line_signed("flags", flags)
            .line_signed("offset", offset);
    } else if (optype == static_cast<std::uint16_t>(FileOp::read)) {
        form.line("buffer size", buffer_size).line_signed("read amount", read_amount);
    }
    return form.str();
}

// ---- SQ_FILE_READ ----

void SQ_FILE_READ::pack() {
    SendBuffer& buf = out();
    if (buffer_size == 0) {
        buf.write_uint16(msg_type);
        buf.write_uint32(total_size);
    } else {
        const ByteView chunk = field_bytes(data);
        buf.write_uint16(msg_type);
        buf.write_bytes_with_length16(chunk);
    }
}

nb::str SQ_FILE_READ::text(nb::handle) const {
    TextForm form("SQ_FILE_READ", msg_type);
    if (total_size != 0) form.line("total_size", total_size);
    if (buffer_size != 0) form.line("buffer_size", buffer_size);
    return form.str();
}

// ---- Registration ----

void register_lob_tokens(ClassRegistry& reg) {
    register_token<SQ_FILE>(reg, "SQ_FILE");
    register_token<SQ_LODATA>(reg, "SQ_LODATA");
    register_token<SQ_FILE_READ>(reg, "SQ_FILE_READ");
}

}  // namespace nivradb
