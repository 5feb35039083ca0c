// Bulk data outside rows: large-object transfer (SQ_LODATA, both directions), the server's
// requests to work on a client file (SQ_FILE) and the client's file answers (SQ_FILE_READ).
#pragma once

#include <cstdint>

#include "impl/sqli/sqli.hpp"

namespace nivradb {

// Operation types of a large-object transfer request.
enum class LoDataOp : std::uint16_t { read = 1, write = 2, write_stream = 3 };
// Operation types of a client-file request.
enum class FileOp : std::uint16_t { open = 0, read = 2 };

class SQ_LODATA : public Sqli {
public:
    SQ_LODATA() : Sqli(MsgType::lodata) {}
    void pack() override;
    void unpack() override;
    nb::str text(nb::handle self) const override;

    bool is_request = true;  // chooses the text form
    std::uint32_t offset = 0;
    std::uint16_t optype = 0;
    std::uint16_t lo_fd = 0;
    std::uint32_t total_size = 0;
    std::uint16_t chunk_size = 0;
    nb::object send_data = nb::bytes("", 0);  // carried inside an operation-2 request
    nb::object data = nb::none();             // the bytes of a read reply
    // Set by the reply reader before unpack, not part of the token's state: the most data
    // bytes the client takes from this reply (what its read can bring: the amount asked
    // for, no more than the object held of the range; or what is left of the reply's
    // budget), and the most bytes the pieces' length words and pad bytes may take. Data
    // beyond the first or beyond total_size, or framing beyond the second, is a malformed
    // reply.
    std::uint64_t data_limit = UINT64_MAX;
    std::uint64_t framing_limit = UINT64_MAX;
    bool limit_is_asked = false;  // data_limit is what the client's read can bring

private:
    void read_pieces(RecvBuffer& buf);
};

class SQ_FILE : public Sqli {
public:
    SQ_FILE() : Sqli(MsgType::file) {}
    void unpack() override;
    nb::str text(nb::handle self) const override;

    std::uint16_t optype = 0;
    nb::object file_name = nb::none();
    std::int32_t mode = 0;
    std::int32_t flags = 0;
    std::int32_t offset = 0;
    std::uint16_t buffer_size = 0;
    std::int32_t read_amount = 0;
};

// One answer to a client-file read: the file size (buffer_size 0) or one chunk.
class SQ_FILE_READ : public Sqli {
public:
    SQ_FILE_READ() : Sqli(MsgType::file_read) {}
    void pack() override;
    nb::str text(nb::handle self) const override;

    std::uint32_t total_size = 0;
    std::uint16_t buffer_size = 0;
    nb::object data = nb::none();
};

}  // namespace nivradb
