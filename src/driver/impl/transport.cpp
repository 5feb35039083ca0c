/*
 * Moves wire bytes through a Python socket object held in `sock`, where None means closed: reads
 * and writes then raise ERR_CONNECTION_CLOSED.
 */
#include "impl/transport.hpp"

#include "impl/packet.hpp"
#include "impl/utils.hpp"

namespace nivradb {

void Transport::write_packet(Buffer& buf) {
    if (sock.is_none()) raise_error("ERR_CONNECTION_CLOSED");
    sock.attr("sendall")(buf.get_data());
}

void Transport::read_packet(RecvBuffer& buf) {
    if (sock.is_none()) raise_error("ERR_CONNECTION_CLOSED");
    // One recv may return fewer bytes than max_packet_size, so a single call need not deliver a
    // whole reply.
    nb::bytes data = nb::cast<nb::bytes>(sock.attr("recv")(max_packet_size));
    // An empty result means the peer ended the stream.
    if (data.size() == 0) raise_error("ERR_CONNECTION_CLOSED");
    buf.write_bytes(bytes_view(data), false);
}

void Transport::close() {
    if (!sock.is_none()) sock.attr("close")();
    // Makes a repeated close a no-op.
    sock = nb::none();
}

}  // namespace nivradb

#include "impl/bindings.hpp"

namespace nivradb {

void bind_transport_class(nb::module_& m) {
    nb::class_<Transport>(m, "Transport")
        .def(nb::init<>())
        .def(nb::init<nb::object, std::uint64_t>(), nb::arg("sock"),
             nb::arg("max_packet_size") = 8192);
}

}  // namespace nivradb
