#include "impl/message/transfer_requests.hpp"

#include <algorithm>
#include <utility>

#include "impl/message/client_file_source.hpp"
#include "impl/message/statement_requests.hpp"
#include "impl/sqli/bind.hpp"
#include "impl/sqli/control_tokens.hpp"
#include "impl/sqli/lob.hpp"
#include "impl/sqli/sqli_writer.hpp"
#include "impl/sqli/statement.hpp"
#include "impl/utils.hpp"
#include "impl/wire/packet.hpp"

namespace nivradb {

namespace {

template <typename T, typename... Args>
nb::object token(Args&&... args) {
    return nb::cast(new T(std::forward<Args>(args)...), nb::rv_policy::take_ownership);
}

void write_one(SendBuffer& buf, nb::handle sqli) {
    nb::list list;
    list.append(sqli);
    write_sqlis_to_buffer(list, buf);
}

// The largest client file a transfer can announce.
constexpr std::uint64_t kMaxClientFileSize = 0xFFFFFFFFu;

}  // namespace

void FetchBlobMessage::build_packet_data(SendBuffer& buf) {
    const StatementCursor& statement_cursor = statement_cursor_of(*this, "FetchBlobMessage");
    const ByteView descriptor = field_bytes(send_data);
    if (descriptor.size() > kDescriptorSize)
        raise_error("ERR_INVALID_REPLY",
                    {{"detail", nb::str("a blob descriptor longer than 64 bytes")}});
    const std::uint16_t stmt_id = wire_statement_id(statement_cursor);
    nb::object fetch = token<SQ_FETCHBLOB>();
    nb::cast<SQ_FETCHBLOB&>(fetch).blob_descriptor = send_data;
    nb::list tokens;
    tokens.append(token<SQ_ID>(stmt_id));
    tokens.append(fetch);
    tokens.append(token<SQ_EOT>());
    write_sqlis_to_buffer(tokens, buf);
}

void FetchBlobMessage::send(SendBuffer& buf) {
    recv_data = nb::bytes("", 0);
    buf.send_packet();
}

void FileReadMessage::send(SendBuffer& buf) {
    if (filename.is_none()) {
        PyErr_SetString(PyExc_TypeError, "a client file read needs the file's name");
        throw nb::python_error();
    }
    ClientFileSource file(filename);
    const std::uint64_t size = file.size();
    // The announcement carries the size in 32 bits: a larger file cannot be sent whole.
    if (size > kMaxClientFileSize)
        raise_error("ERR_CLIENT_FILE_TOO_LARGE", {{"file_name", filename},
                                                  {"size", nb::int_(size)},
                                                  {"limit", nb::int_(kMaxClientFileSize)}});
    const std::size_t piece = buffer_size & 0xFFFF;
    if (piece == 0 && size != 0)
        raise_error("ERR_INVALID_REPLY",
                    {{"detail", nb::str("a client file read in pieces of 0 bytes")}});

    // One token announces the size and then carries each piece; it keeps the size, which
    // the trace shows with every piece.
    nb::object read_token = token<SQ_FILE_READ>();
    auto& read = nb::cast<SQ_FILE_READ&>(read_token);
    read.total_size = static_cast<std::uint32_t>(size);  // checked against kMaxClientFileSize
    write_one(buf, read_token);
    if (size == 0) file.require_end();
    // Exactly the announced bytes follow; a file that changed size meanwhile fails the
    // transfer before its next packet leaves.
    for (std::uint64_t sent = 0; sent < size;) {
        const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(piece, size - sent));
        read.data = file.next_piece(length);
        read.buffer_size = static_cast<std::uint16_t>(length);  // at most the 16-bit piece
        write_one(buf, read_token);
        buf.send_packet();
        sent += length;
    }
    write_one(buf, token<SQ_EOT>());
    buf.send_packet();
}

}  // namespace nivradb
