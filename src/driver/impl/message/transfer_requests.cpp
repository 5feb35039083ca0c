#include "impl/message/transfer_requests.hpp"

#include <utility>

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

// The whole file, read through the handle it was opened with.
nb::bytes read_client_file(const nb::object& filename) {
    nb::object file = module_attr("io").attr("open")(filename, "rb");
    nb::object data;
    try {
        data = file.attr("read")();
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    if (!PyBytes_Check(data.ptr())) {
        PyErr_SetString(PyExc_TypeError, "a client file must read as bytes");
        throw nb::python_error();
    }
    return nb::borrow<nb::bytes>(data);
}

}  // namespace

void FetchBlobMessage::build_packet_data(SendBuffer& buf) {
    const StatementCursor& cursor = statement_cursor_of(*this, "FetchBlobMessage");
    const ByteView descriptor = field_bytes(send_data);
    if (descriptor.size() > kDescriptorSize)
        raise_error("ERR_INVALID_REPLY",
                    {{"detail", nb::str("a blob descriptor longer than 64 bytes")}});
    const std::uint16_t stmt_id = wire_statement_id(cursor);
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
    const nb::bytes content = read_client_file(filename);
    const ByteView all = bytes_view(content);
    if (all.size() > 0xFFFFFFFFu) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to uint32_t");
        throw nb::python_error();
    }
    const std::size_t piece = buffer_size & 0xFFFF;
    if (piece == 0 && !all.empty())
        raise_error("ERR_INVALID_REPLY",
                    {{"detail", nb::str("a client file read in pieces of 0 bytes")}});

    nb::object size_token = token<SQ_FILE_READ>();
    auto& read = nb::cast<SQ_FILE_READ&>(size_token);
    read.total_size = static_cast<std::uint32_t>(all.size());
    write_one(buf, size_token);
    for (std::size_t pos = 0; pos < all.size(); pos += piece) {
        const ByteView chunk = all.subspan(pos, std::min(piece, all.size() - pos));
        nb::object data_token = token<SQ_FILE_READ>();
        auto& data = nb::cast<SQ_FILE_READ&>(data_token);
        data.buffer_size = static_cast<std::uint16_t>(chunk.size());
        data.data = make_bytes(chunk);
        write_one(buf, data_token);
        buf.send_packet();
    }
    write_one(buf, token<SQ_EOT>());
    buf.send_packet();
}

}  // namespace nivradb
