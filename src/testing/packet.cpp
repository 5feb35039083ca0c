#include "impl/packet.hpp"
#include "testing/bindings.hpp"

namespace nivradb::testing {

namespace {

ByteOrder order(int code) { return code == 1 ? ByteOrder::little : ByteOrder::big; }

}  // namespace

void bind_packet(nb::module_& m) {
    m.def("buffer_data", [](Buffer& b) { return b.get_data(); });
    m.def("buffer_state", [](Buffer& b) {
        return nb::make_tuple(b.capacity(), b.length(), b.pos());
    });
    m.def("write_uint16", [](Buffer& b, std::uint16_t v, int o) { b.write_uint16(v, order(o)); },
          nb::arg("buf"), nb::arg("value"), nb::arg("byte_order") = 2);
    m.def("write_bytes_with_length16",
          [](Buffer& b, nb::bytes d, bool pad) { b.write_bytes_with_length16(bytes_view(d), pad); },
          nb::arg("buf"), nb::arg("data"), nb::arg("pad") = true);
    m.def("read_uint16", [](RecvBuffer& b, int o) { return b.read_uint16(order(o)); },
          nb::arg("buf"), nb::arg("byte_order") = 2);
    m.def("feed", [](RecvBuffer& b, nb::bytes d) { b.write_bytes(bytes_view(d), false); });
}

}  // namespace nivradb::testing
