// The connection's hold on its socket: sends whole buffers, appends receives.
#pragma once

#include "impl/common.hpp"

namespace nivradb {

class Buffer;
class RecvBuffer;

class Transport {
public:
    Transport() = default;
    explicit Transport(nb::object sock, std::uint64_t max_packet_size = 8192)
        : sock(std::move(sock)), max_packet_size(max_packet_size) {}

    // Sends all bytes held by the buffer.
    void write_packet(Buffer& buf);
    // Appends the bytes of one socket receive to the buffer (at least one byte, or raises).
    void read_packet(RecvBuffer& buf);
    void close();

    nb::object sock = nb::none();
    std::uint64_t max_packet_size = 8192;
};

}  // namespace nivradb
