// Requests started while a reply is handled: a BYTE or TEXT value fetched by its
// descriptor, and a client file read at the server's request.
#pragma once

#include <cstdint>

#include "impl/message/message.hpp"

namespace nivradb {

// SQ_ID, SQ_FETCHBLOB with the descriptor in `send_data`, SQ_EOT. Sending empties
// `recv_data`, which the reply's SQ_BLOB pieces then extend in order.
class FetchBlobMessage final : public Message {
public:
    // The descriptor field of the request is this long; a longer descriptor is refused.
    static constexpr std::size_t kDescriptorSize = 64;

    void build_packet_data(SendBuffer& buf) override;
    void send(SendBuffer& buf) override;
};

// Streams the client file `filename` in pieces of `buffer_size` bytes: the file's size
// and the first piece in one packet, each further piece in its own, then SQ_EOT. Only a
// regular file is read, one piece at a time from the handle whose size was announced;
// exactly that many bytes follow, or the transfer fails (ERR_CLIENT_FILE_CHANGED).
class FileReadMessage final : public Message {
public:
    void send(SendBuffer& buf) override;
};

}  // namespace nivradb
