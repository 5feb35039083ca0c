// Requests of the server's large objects: routine look-up by signature, routine calls by
// handle, and the transfer of large-object contents.
//
// A routine call is two exchanges: GetRoutineMessage sends the routine's signature text
// (routine_name) and its reply leaves (database name, routine handle) in `data`; a call
// request then sends that name and handle (dbname, handle) with the routine's arguments as
// bind values, and its reply leaves the list of the routine's results in `data`.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "impl/message/message.hpp"

namespace nivradb {

// Open mode of the open routine; the create routine takes the same number.
inline constexpr std::int32_t kDefaultLobOpenType = 8;

// Operation types of a large-object transfer.
inline constexpr std::int32_t kLoDataOpRead = 1;
inline constexpr std::int32_t kLoDataOpWrite = 2;        // bytes inside the header token
inline constexpr std::int32_t kLoDataOpWriteStream = 3;  // bytes in pieces after the header

class GetRoutineMessage final : public Message {
public:
    // SQ_GETROUTINE with routine_name, sent as it stands; SQ_EOT.
    void build_packet_data(SendBuffer& buf) override;
};

// The call frame shared by the routine calls: SQ_EXFPROUTINE (dbname, handle, argument
// count), SQ_BIND with the arguments, SQ_EOT.
class ExfpRoutineOpenMessage final : public Message {
public:
    // Arguments: blob_locator as a "blob" value, lob_open_type as an integer.
    void build_packet_data(SendBuffer& buf) override;
};

class ExfpRoutineCloseMessage final : public Message {
public:
    // Argument: lo_fd as an integer.
    void build_packet_data(SendBuffer& buf) override;
};

class ExfpRoutineStatMessage final : public Message {
public:
    // Arguments: lo_fd as an integer, an empty status structure as a "qzx_lo_stat" value.
    void build_packet_data(SendBuffer& buf) override;
};

class ExfpRoutineCreateMessage final : public Message {
public:
    // Arguments: a default creation specification ("qzx_lo_spec"), the open mode, and an
    // empty locator ("blob") for the server to fill in.
    void build_packet_data(SendBuffer& buf) override;
};

class ExfpRoutineTruncateMessage final : public Message {
public:
    // Arguments: lo_fd as an integer, new_size as an 8-byte integer.
    void build_packet_data(SendBuffer& buf) override;
};

// A member of the family that no operation sends; it writes nothing.
class ExfpRoutineSbinfoMessage final : public Message {};

// Moves large-object contents; writes its tokens in send(), one packet each:
//   - the SQ_LODATA header (optype, lo_fd, total_size, chunk_size, offset);
//   - for a streamed write, one packet per piece: a 16-bit length and the bytes, taken from
//     send_file (one read(chunk_size) per piece) or sliced from send_data;
//   - SQ_EOT.
// Values that do not fit the header's fields (lo_fd and chunk_size 16 bits, total_size and
// offset 32 bits; a chunk size of 0 for a streamed write) are refused before anything is
// sent. A piece that the file cannot fill, or that is not bytes, fails before it is sent;
// the first piece is read before the header goes out, so a file that yields nothing fails
// with nothing sent. A read's bytes arrive in `data` (reply handler).
class LargeObjectTransferMessage final : public Message {
public:
    void send(SendBuffer& buf) override;
    // A read takes no more data than its total_size, nor more than the object held of
    // the range when its size was asked (object_size): a read near the end brings less
    // than it asks for, whatever amount its answer repeats.
    std::optional<std::uint64_t> lob_bytes_asked() const override {
        if (optype != kLoDataOpRead) return std::nullopt;
        return std::min<std::uint64_t>(total_size, held_of_range());
    }

    // The reply handlers note what answered a read besides setting `data`.
    void process_get_lobdata(nb::handle token) override;
    void process_sq_done(nb::handle token) override;
    void process_sq_xactstat(nb::handle token) override;

    // The bytes a read brought, once its reply was handled without a server error: its
    // read answer (SQ_LODATA of operation type 0 or 1, with no write's answer beside it),
    // which announces the bytes its pieces carry or repeats the amount asked for. Its
    // pieces carry the part of the range that the object holds from `offset` (0-based) on,
    // or less when the object was trimmed since its size was asked: the shorter value is
    // what it holds now. A read from the object's end on brings b"". Anything else is
    // ERR_INVALID_REPLY saying what the server sent.
    nb::object read_data() const;

    // The file whose contents a write streams; None: send_data is sliced instead.
    nb::object send_file = nb::none();
    // A read: the object's size as asked just before; unset, the object bounds nothing.
    std::optional<std::uint64_t> object_size;

private:
    // The bytes the object holds from `offset` on, by object_size.
    std::uint64_t held_of_range() const;

    // What answered the read: its read answer (the amount it announced and the bytes it
    // carried), a write's answer, and the names of the other tokens that were handled.
    bool has_read_answer_ = false;
    std::uint64_t announced_ = 0;
    std::uint64_t carried_ = 0;
    std::optional<std::uint16_t> write_answer_;
    std::string other_answers_;
};

}  // namespace nivradb
